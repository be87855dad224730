// The share server's HTTP/1.1 request text: where a head ends, what it asks
// for, which range of a file it gets, and the date form answers carry (the
// answers themselves are route.*'s). Pure: no sockets, no files, no clock.
//
// Framing is strict, because a front proxy may read the same bytes: a GET
// or HEAD that announces a body (any Transfer-Encoding, a Content-Length
// other than a single 0) is refused, so the bytes that follow a head are
// always the next request's, for us and for anyone in front of us alike.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine {
class PieceBoard;
}

namespace quarn::engine::http {

inline constexpr std::size_t kMaxHead = std::size_t{16} * 1024; // request line and fields
inline constexpr std::size_t kMaxTarget = 2048;                 // longer request targets: 414

// What has arrived so far of a request head.
struct HeadScan {
    enum class Kind { Incomplete, Complete, TooLarge };
    Kind kind = Kind::Incomplete;
    std::size_t length = 0; // Complete: bytes of the head, its empty line included
    int status = 0;         // TooLarge: 414 (the request line) or 431 (the fields)
};

// Finds the empty line that ends a head in bytes that arrive in pieces.
// Each call is given everything buffered so far of this head and looks only
// at what is new, so a head dripping in a byte at a time is read once.
class HeadScanner {
public:
    HeadScan scan(std::string_view buffered);
    void reset() { *this = HeadScanner(); } // for the next head

private:
    std::size_t scanned_ = 0;
    std::size_t lineStart_ = 0;
    bool inRequestLine_ = true; // empty lines before it are skipped
};

enum class Method { Get, Head, Other };

struct Request {
    Method method = Method::Other;
    std::string target; // as sent
    bool keepAlive = false;
    bool http10 = false;
    std::optional<std::string> range, ifRange;
    // Quarn-Peer-Port: the asker's own share server is on this port of its
    // address (1 to 65535); 0 when it did not say.
    unsigned peerPort = 0;
};

// A whole head (as scanHead measured it). `status` is 0 for a request we
// can answer, else the status to refuse it with before closing: 400
// (malformed, or a body announced on GET or HEAD), 414, 505.
struct Parsed {
    int status = 0;
    Request request;
};
Parsed parseRequest(std::string_view head);

// "/{site}/{hash}", "/{site}/{hash}.meta4" or "/{site}/{hash}.have", each
// segment percent-decoded on its own (an encoded slash stays inside its
// segment); a query is ignored. The hash comes back in lower case.
struct Target {
    std::string site, hash;
    bool metalink = false;
    bool have = false; // which pieces are held
};
std::optional<Target> splitTarget(std::string_view target);

// What to send of a file of `size` bytes for the request's Range and
// If-Range: a single byte range, anything else as a server that ignores
// Range would (the whole file). If-Range matches the strong tag `etag` or
// the date `modified` exactly; a weak tag never does.
struct RangeAnswer {
    enum class Kind { Whole, Part, Unsatisfiable };
    Kind kind = Kind::Whole;
    long long first = 0, last = -1; // inclusive, for Whole and Part
};
RangeAnswer answerRange(const Request& request, long long size, std::string_view etag,
                        std::string_view modified);

// The same for a file still being downloaded, `board` telling which of its
// pieces are verified: a single range wholly inside them is the Part; the
// whole file (no range, an If-Range other than `etag`, several ranges,
// another unit) only once every piece is; anything else is Unsatisfiable,
// which the server answers with the verified extent (416 and the bitmap).
RangeAnswer answerGrowingRange(const Request& request, const PieceBoard& board,
                               std::string_view etag);

// IMF-fixdate, independent of the process locale.
std::string httpDate(std::time_t when);

} // namespace quarn::engine::http
