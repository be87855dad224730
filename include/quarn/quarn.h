/*
 * quarn.h - public C interface of the Quarn transfer engine (libquarn.so.1).
 *
 * The engine runs one current download on a thread of its own and keeps a
 * registry of files offered for sharing. Eight plain C functions make up the
 * whole interface; nothing else is exported.
 *
 * Conventions for every function below:
 *   - Strings passed in are NUL-terminated and only read during the call; the
 *     engine copies what it keeps. UTF-16 text is char16_t in host byte order.
 *     8-bit text (setShareFile3 only) is in code page 949.
 *   - Strings returned are owned by the engine, never NULL, and stay valid
 *     until the next call of the same function on the same thread. Do not
 *     free them.
 *   - Sizes are signed 64-bit byte counts.
 *   - Every function may be called from any thread at any time, also
 *     concurrently with the others. None blocks on the network; only
 *     stopDownload waits, for the transfer thread to close its file.
 *   - Local paths: "X:\dir\file" maps to $QUARN_DRIVE_ROOT/x/dir/file
 *     (default ${XDG_DATA_HOME:-~/.local/share}/quarn/drives); absolute POSIX
 *     paths are used as given. A path that would leave its root is rejected.
 *
 * HTTPS: certificates are always verified (chain, validity dates, host name)
 * and the connection is refused otherwise. The trust store is the system's
 * unless the environment names another: QUARN_CA_FILE, a PEM file that is
 * then the only trust store; else, after the OpenSSL convention,
 * SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (a directory of certificates
 * by subject hash), each replacing its half of the system store. Empty
 * variables count as unset. The engine reads them as a download sets up its
 * connections: set them before startDownload and leave them alone while a
 * download runs (setenv is not thread-safe).
 *
 * Sharing: the first successful registration starts the engine's share
 * server at QUARN_SHARE_LISTEN (default QUARN_SHARE_LISTEN_DEFAULT; "off"
 * disables it), which serves registered files, and the verified pieces of
 * the current download, to other engines. With QUARN_TRACKER set, files are
 * announced to that tracker and its peers are used. What travels on the
 * wire (paths, fields, limits, the tracker key, how peers share the origin)
 * is docs/peer-protocol.md. The server's thread stops when the process
 * exits; it never calls back into the caller.
 */
#ifndef QUARN_H
#define QUARN_H

#include <stdint.h>
#if !defined(__cplusplus)
#include <uchar.h>
#endif

#define QUARN_VERSION_MAJOR 1
#define QUARN_VERSION_MINOR 0
#define QUARN_VERSION_PATCH 0
#define QUARN_VERSION "1.0.0"
/* 0xMMmmpp, comparable with >= */
#define QUARN_VERSION_NUM 0x010000

/* Where the share server listens when QUARN_SHARE_LISTEN is unset or empty. */
#define QUARN_SHARE_LISTEN_DEFAULT "127.0.0.1:48081"

#if defined(QUARN_BUILDING_LIBRARY)
#define QUARN_API __attribute__((visibility("default")))
#else
#define QUARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Download states, the result of getDownloadState and the "state" member of
 * getDownloadStateJson. */
#define QUARN_STATE_PREPARING 0    /* accepted, not yet connecting */
#define QUARN_STATE_CONNECTING 1   /* request sent, waiting for the response */
#define QUARN_STATE_RECEIVING 2    /* body arriving */
#define QUARN_STATE_COMPLETE 3     /* all bytes written, file renamed into place */
#define QUARN_STATE_STOPPED 4      /* ended by stopDownload; .part kept */
#define QUARN_STATE_WRITE_ERROR 5  /* disk full, I/O error, rename failed */
#define QUARN_STATE_SERVER_ERROR 6 /* unreachable, HTTP error, stalled, wrong length */

/* Start errors, the negative results of startDownload and the "err" member
 * of the startDownloadJson reply. */
#define QUARN_ERR_FILE_EXISTS (-1) /* the final local file already exists */
#define QUARN_ERR_PARAMETER (-2)   /* empty or malformed parameter */
#define QUARN_ERR_FILE_CREATE (-3) /* the .part file cannot be created */
#define QUARN_ERR_DISK_FULL (-4)   /* free space below the bytes to fetch */
#define QUARN_ERR_DIRECTORY (-5)   /* the directory cannot be created */
#define QUARN_ERR_OPERATION (-6)   /* already downloading, or cannot start */

/*
 * setShareFile - register a local file for sharing, described by JSON.
 *
 * json: UTF-16 text of one object with the string members "site", "hash"
 *   (32 hex digits), "localfilename" and "filesize" (decimal, as a string or
 *   a number); other members are ignored. NULL is rejected.
 * Returns nonzero when the file is a readable regular file of exactly that
 *   size on a real file system and is now registered (replacing an entry
 *   with the same site and hash); 0 for bad JSON, missing or mistyped
 *   members, a bad path or a file that does not match. A registered file is served to peers at
 * /{site}/{hash} (see Sharing above) for as long as it stays the file that was registered.
 */
QUARN_API int32_t setShareFile(const char16_t* json);

/*
 * setShareFile2 - register a local file for sharing, by UTF-16 fields.
 *
 * sitename, hash, localfilename: UTF-16, none may be NULL or empty; hash is
 *   32 hex digits. size: the file's exact size in bytes, > 0.
 * Returns nonzero when registered, 0 otherwise (as setShareFile), and
 *   serves the file as setShareFile does.
 */
QUARN_API int32_t setShareFile2(const char16_t* sitename, const char16_t* hash,
                                const char16_t* localfilename, int64_t size);

/*
 * setShareFile3 - register a local file for sharing, by 8-bit fields.
 *
 * sitename, localfilename, hash: code page 949 text, in this order (the path
 *   before the hash, unlike setShareFile2). Otherwise as setShareFile2; the
 *   site in the URL is its UTF-8 form, percent-encoded.
 */
QUARN_API int32_t setShareFile3(const char* sitename, const char* localfilename, const char* hash,
                                int64_t size);

/*
 * startDownload - start the one current download.
 *
 * Fetches http://{server}/{site}/{serverfilename} ("https://" before server
 * selects TLS) into {localfilename}.part, resuming a .part left by an earlier
 * run, and renames it to localfilename once filesize bytes have arrived.
 * user_name non-empty sends Basic auth with user_pwd; user_params is sent as
 * the query string; index and hash are sent as request headers. Redirects
 * are followed (at most 5); credentials, index and hash go only to the
 * scheme, host and port that `server` names. No argument may be NULL; site,
 * server, serverfilename, localfilename must not be empty, hash must be 32
 * hex digits, filesize > 0, and no component of localfilename may be "." or
 * "..", or end in a dot or a space.
 *
 * What reaches the file: every byte is checked before it counts (against
 * the origin's Metalink document and Repr-Digest when it gives them), and
 * QUARN_STATE_COMPLETE is reported only once the data and the rename are
 * flushed to the disk. A drive path is reached without following any link
 * below the drive root: a link on the way is QUARN_ERR_DIRECTORY, a link as
 * the .part QUARN_ERR_FILE_CREATE, and a link at the final name counts as
 * an existing file. While a download runs its .part is locked: a start on a
 * file that another download, of this or another process, holds answers
 * QUARN_ERR_OPERATION and touches nothing. A download that fails before a
 * byte arrived removes the .part it created. The environment
 * (QUARN_CONNECTIONS, QUARN_PEERS, QUARN_TRUST_PEERS, QUARN_RETRY_FOR,
 * QUARN_TRACKER, the TLS variables) is read when the download starts.
 * Transient faults (a refused connection, 5xx, a stall) are waited out for
 * up to QUARN_RETRY_FOR seconds without a new byte (default 600), in
 * QUARN_STATE_CONNECTING; others end in QUARN_STATE_SERVER_ERROR. How the
 * origin is trusted, pieces are verified, peers are used and faults are
 * told apart: docs/peer-protocol.md, section 7.
 *
 * Over HTTPS the server's certificate must verify against the trust store
 * described at the top of this file; a certificate that does not (untrusted,
 * expired, for another host, or a CA file that cannot be read) ends in
 * QUARN_STATE_SERVER_ERROR before a byte is written. A redirect from
 * https:// to http:// is refused the same way, so credentials and the index
 * and hash headers never travel in clear.
 *
 * Returns 0 when the transfer thread has taken the download, or one of the
 * QUARN_ERR_ codes, checked in this order: -2; -6 while the previous download
 * is still running or finishing (and when the engine cannot start one); then
 * -1, -5, -3, -4. A refused start creates and changes nothing on disk.
 */
QUARN_API int32_t startDownload(const char16_t* site, const char16_t* server,
                                const char16_t* serverfilename, const char16_t* index,
                                const char16_t* localfilename, const char16_t* hash,
                                int64_t filesize, const char16_t* user_name,
                                const char16_t* user_pwd, const char16_t* user_params);

/*
 * startDownloadJson - startDownload with the request as a JSON object.
 *
 * request: UTF-16 JSON object with the string members of startDownload
 *   ("filesize" as a decimal string or a number). NULL or malformed JSON is a
 *   parameter error.
 * Returns the reply {"err":N}, N as startDownload's result. Engine-owned.
 */
QUARN_API const char16_t* startDownloadJson(const char16_t* request);

/*
 * getDownloadState - poll the current download.
 *
 * nSpeed: KiB/s, smoothed over about two seconds. nRemainTime: seconds, -1
 * while running and not yet known. nReceivedFileSize: bytes this download
 * added to the file (bytes fetched again only to be compared are not
 * counted, nor a bad piece's bytes: received never exceeds filesize).
 * nAbsFilesize: bytes of the file on disk now, resumed bytes included. Any
 * out pointer may be NULL. With no download yet every value is 0 and the
 * state is QUARN_STATE_PREPARING. Once a download has ended in any way its
 * last figures stay until the next start, with speed 0 and remaining time 0:
 * there is nothing left to wait for.
 *
 * Returns the QUARN_STATE_ code. Lock-free: cheap enough to call at any rate.
 */
QUARN_API int32_t getDownloadState(int32_t* nSpeed, int32_t* nRemainTime,
                                   int64_t* nReceivedFileSize, int64_t* nAbsFilesize);

/*
 * getDownloadStateJson - poll the current download as JSON.
 *
 * Returns {"state":S,"speed":N,"remain_time":N,"receive_size":N,
 * "current_file_size":N,"filesize":N}: integers, units as getDownloadState.
 * In states 5 and 6 a string member "cause" follows when the engine knows
 * why, in a few ASCII words, e.g. "HTTP 404 Not Found" (the status, and its
 * reason phrase when it is a common one), "connection refused", "stalled",
 * "length differs", "disk full"; in state 1 while a transient fault is waited
 * out it says so, e.g. "waiting for the server: connection refused; next try
 * in 8 s". It is meant for people: show it, do not
 * parse it. Readers ignore members they do not know; later versions may add
 * more. Engine-owned.
 */
QUARN_API const char16_t* getDownloadStateJson(void);

/*
 * stopDownload - stop the current download.
 *
 * Returns once the transfer has stopped and its file is closed; the state is
 * then QUARN_STATE_STOPPED and the .part file is kept for a later resume.
 * With nothing running, after completion, or when called again it does
 * nothing (a finished download stays QUARN_STATE_COMPLETE). Returns 0.
 */
QUARN_API int32_t stopDownload(void);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_H */
