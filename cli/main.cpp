// quarn: the engine from a terminal.
#include "cli/commands.h"

#include <quarn/quarn.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kHelp = R"(usage:
  quarn get --server HOST:PORT --site SITE --hash HASH --size BYTES --out PATH
            [--file NAME] [--user USER [--password PASSWORD]] [--json] [--seed]
  quarn share --site SITE --hash HASH FILE [--listen HOST:PORT]
  quarn meta FILE [--piece-size BYTES]
  quarn key --site SITE --hash HASH
  quarn --help | --version

get    downloads http://HOST:PORT/SITE/NAME into PATH through the engine
       (https:// before HOST selects TLS; the PORT is required). HASH is 32
       hexadecimal digits, sent to the server with the request; NAME defaults
       to it, which is how a share server names its files. PATH is a path
       (relative to the working directory, absolute, or ~/... in the home
       folder) or a drive path such as D:\dir\file, which lands at
       $QUARN_DRIVE_ROOT/d/dir/file (by default under
       ~/.local/share/quarn/drives). The data goes to PATH.part first; a
       stopped download resumes when run again. The
       progress line is redrawn in place on a terminal and printed as plain
       lines otherwise. Ctrl-C stops the download and keeps PATH.part.
       --json talks to the engine through its JSON entry points.
       With $QUARN_TRACKER (a tracker's http(s) announce URL) set, the
       download finds peers through the tracker and serves them the pieces
       it has verified, from $QUARN_SHARE_LISTEN (or 127.0.0.1:48081) while
       it runs; --seed keeps serving the complete file until Ctrl-C.

share  registers FILE (its size taken from the file) with the engine and
       serves it to peers at http://HOST:PORT/SITE/HASH until Ctrl-C or
       SIGTERM. HOST:PORT is --listen, else $QUARN_SHARE_LISTEN, else
       127.0.0.1:48081 (this machine only); 0.0.0.0:PORT opens it to the LAN,
       [::1]:PORT takes an IPv6 address. It ends at once when the engine does
       not listen there (another program on the port, say).
       Anyone who can reach the port can fetch registered files. With
       $QUARN_TRACKER set, the file is announced to that tracker.

meta   writes the Metalink 4 document of FILE to standard output: its name,
       size, SHA-256 and a SHA-256 for each piece of BYTES (default 1048576).
       Put it beside FILE as FILE.meta4 on the web server, and the engine
       checks every piece it downloads against it.

key    prints the 20-byte key SITE and HASH give at a BitTorrent tracker,
       as 40 lower-case hexadecimal digits: add it to the tracker's
       whitelist (opentracker's -w file takes one a line) so the tracker
       tracks the file. HASH is 32 hexadecimal digits, either case.

exit status:
  0  get: complete (with --seed: and then stopped by Ctrl-C or SIGTERM);
     share: stopped by Ctrl-C or SIGTERM
  2  bad arguments
  3  get: the engine refused the start; share: FILE cannot be opened or read,
     is not registered, or the engine does not serve it on HOST:PORT;
     meta: FILE cannot be opened or read; key: the key cannot be written
  4  get: stopped by Ctrl-C or SIGTERM (PATH.part kept)
  5  get: write error (disk full, I/O error, rename failed)
  6  get: server error (unreachable, HTTP error, stalled, wrong length)
)";

} // namespace

int main(int argc, char** argv) {
    using namespace quarn::cli;
    // A reader of the progress that goes away (`| head -n 1`) must not stop
    // the download: the progress is dropped, the file completes.
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kHelp, stderr);
        return kUsage;
    }
    const std::string& command = args.front();
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return kComplete;
    }
    if (command == "--version") {
        std::printf("quarn %s\n", QUARN_VERSION);
        return kComplete;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    for (const std::string& arg : rest)
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return kComplete;
        }
    try {
        if (command == "get") return runGet(rest);
        if (command == "share") return runShare(rest);
        if (command == "meta") return runMeta(rest);
        if (command == "key") return runKey(rest);
        throw UsageError{"unknown command " + command};
    } catch (const UsageError& e) {
        std::fprintf(stderr, "quarn: %s\n(quarn --help lists the commands and options)\n",
                     e.message.c_str());
        return kUsage;
    }
}
