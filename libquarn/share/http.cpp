/*
 * Turns request bytes into decisions with no I/O. HeadScanner finds where a head ends as bytes
 * arrive, and parseRequest then checks that head line by line. It validates the request line
 * first, then hands each field line to readField, which gathers counts in FieldsSeen; duplicates
 * and bodies are judged only after every line is read. splitTarget turns the request's target into
 * a site and hash. answerRange or answerGrowingRange picks the bytes to send, and httpDate formats
 * the dates that answers carry.
 */
#include "libquarn/share/http.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/piece_board.h"

#include <algorithm>
#include <cstdio>

namespace quarn::engine::http {
namespace {

// Room for the method and the version around the longest target we take.
constexpr std::size_t kRequestLineSlack = 32;

// Controls, space, DEL, bytes of 0x80 and above, and the listed delimiters are refused; for
// example 'a' passes while ':' and '/' fail.
bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// An empty name or method is refused here, so ":x" as a field line or a request line starting with
// a space is a 400.
bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// Field values: visible ASCII, spaces, tabs and obs-text; no other control.
bool isFieldValue(std::string_view text) {
    // Bytes of 0x80 and above pass as obs-text. CR and LF never reach this check, because
    // splitLines has already split on them or refused them.
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// Only space and tab count as whitespace here.
std::string_view trimOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// `lower` must already be lower case. Since the lengths are equal, a case-insensitive prefix match
// is a whole match.
bool equalsNoCase(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && startsWithNoCase(text, lower);
}

// Whether the comma-separated list `value` holds `lowerToken`.
bool listHas(std::string_view value, std::string_view lowerToken) {
    // For "Keep-Alive, close" and "close", the first piece "Keep-Alive" fails, the prefix up to
    // the comma is dropped, and " close" trimmed matches. Empty elements such as ",," simply never
    // match.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        if (equalsNoCase(trimOws(value.substr(0, comma)), lowerToken)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The head's lines without their line ends; nullopt when a CR stands
// anywhere but before a LF, or a NUL anywhere.
std::optional<std::vector<std::string_view>> splitLines(std::string_view head) {
    // A bare LF also ends a line, so CRLF and LF heads both work. Empty lines at either end are
    // dropped, which removes the head's closing empty line. An empty line in the middle stays and
    // is later refused by readField because it has no colon.
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
            return std::nullopt;
        lines.push_back(line);
    }
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// "HTTP/1.1" and "HTTP/1.0" are ours; another well-formed version is 505.
int versionStatus(std::string_view version, bool& http10) {
    // The version must be exactly eight bytes shaped "HTTP/d.d". "HTTP/2.0" gives 505, while
    // "HTTP/1.x" or "HTTP/11" gives 400. Any 1.x other than 1.0 is handled like 1.1.
    constexpr std::string_view kPrefix = "HTTP/";
    if (version.size() != kPrefix.size() + 3 || version.substr(0, kPrefix.size()) != kPrefix ||
        version[kPrefix.size() + 1] != '.')
        return 400;
    const char major = version[kPrefix.size()], minor = version[kPrefix.size() + 2];
    if (major < '0' || major > '9' || minor < '0' || minor > '9') return 400;
    if (major != '1') return 505;
    http10 = minor == '0';
    return 0;
}

// One path segment, strictly: a stray '%' or an encoded NUL spoils it.
std::optional<std::string> decodeSegment(std::string_view segment) {
    // For example, "a%2Fb" becomes "a/b" inside one segment. "%00", "%4" at the end, or a non-hex
    // digit makes it nullopt. A '+' is left as it is.
    std::string out;
    out.reserve(segment.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] != '%') {
            out += segment[i];
            continue;
        }
        if (i + 2 >= segment.size()) return std::nullopt;
        const int high = hexDigitValue(segment[i + 1]), low = hexDigitValue(segment[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// For size 0 this gives first 0 and last -1, an empty extent.
RangeAnswer wholeFile(long long size) {
    return {RangeAnswer::Kind::Whole, 0, size - 1};
}

// A single byte range of `header`; anything else (another unit, several
// ranges, nonsense) is the whole file.
RangeAnswer parseRange(std::string_view header, long long size) {
    // For a file of 1000 bytes: "bytes=-200" gives 800..999, "bytes=-2000" gives 0..999,
    // "bytes=-0" is Unsatisfiable, "bytes=500-5000" is clamped to 500..999, "bytes=600-500" is the
    // whole file, "bytes=1000-" is Unsatisfiable, and "bytes=0-1,5-6" is the whole file.
    header = trimSpace(header);
    constexpr std::string_view kUnit = "bytes=";
    if (!startsWithNoCase(header, kUnit)) return wholeFile(size);
    const std::string_view wanted = trimSpace(header.substr(kUnit.size()));
    const std::size_t dash = wanted.find('-');
    if (wanted.find(',') != std::string_view::npos || dash == std::string_view::npos)
        return wholeFile(size);
    const std::string_view from = trimSpace(wanted.substr(0, dash)),
                           to = trimSpace(wanted.substr(dash + 1));
    if (from.empty()) {
        const auto suffix = parseDecimal(to);
        if (!suffix) return wholeFile(size);
        if (*suffix == 0) return {RangeAnswer::Kind::Unsatisfiable};
        return {RangeAnswer::Kind::Part, std::max(0LL, size - *suffix), size - 1};
    }
    const auto start = parseDecimal(from);
    if (!start) return wholeFile(size);
    long long end = size - 1;
    if (!to.empty()) {
        const auto value = parseDecimal(to);
        if (!value || *value < *start) return wholeFile(size);
        end = std::min(*value, size - 1);
    }
    if (*start >= size) return {RangeAnswer::Kind::Unsatisfiable};
    return {RangeAnswer::Kind::Part, *start, end};
}

// What a head's field lines said that is judged once all are read.
struct FieldsSeen {
    // Counts rather than flags, so that a second Host or Content-Length is caught after all lines
    // are read.
    int hosts = 0, lengths = 0;
    bool body = false, close = false, keepAlive = false;
};

// One field line into `request` and `seen`; false when the head is refused.
bool readField(std::string_view line, Request& request, FieldsSeen& seen) {
    const std::size_t colon = line.find(':');
    // A name with space before its colon, or a folded line, is refused:
    // others would read such a head differently.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimOws(line.substr(colon + 1));
    if (!isFieldValue(value)) return false;
    // Each Content-Length counts, even "0". Two "Content-Length: 0" lines are therefore refused
    // later for GET and HEAD, and so is "0, 0" here, because of its comma.
    if (equalsNoCase(name, "content-length")) {
        // Several lengths, also as one list, are ambiguous framing.
        ++seen.lengths;
        if (value.find(',') != std::string_view::npos || !parseDecimal(value)) return false;
        seen.body = seen.body || *parseDecimal(value) != 0;
    } else if (equalsNoCase(name, "transfer-encoding")) {
        // Any Transfer-Encoding value at all means a body.
        seen.body = true;
    } else if (equalsNoCase(name, "host")) {
        ++seen.hosts;
    } else if (equalsNoCase(name, "connection")) {
        seen.close = seen.close || listHas(value, "close");
        seen.keepAlive = seen.keepAlive || listHas(value, "keep-alive");
    } else if (equalsNoCase(name, "range")) {
        // A second Range or If-Range is refused, not merged.
        if (request.range) return false;
        request.range = std::string(value);
    } else if (equalsNoCase(name, "if-range")) {
        if (request.ifRange) return false;
        request.ifRange = std::string(value);
    } else if (equalsNoCase(name, "quarn-peer-port")) {
        // Only a hint of where to ask back: one that does not parse is ignored.
        const auto port = parseDecimal(value);
        // If the field is repeated, the last one wins. A value outside 1..65535, or one that does
        // not parse, sets 0. Field names not listed above are accepted and ignored.
        request.peerPort = port && *port > 0 && *port <= 65535 ? static_cast<unsigned>(*port) : 0;
    }
    return true;
}

// Only the status is set; the request stays default-built.
Parsed refused(int status) {
    Parsed out;
    out.status = status;
    return out;
}

} // namespace

// `buffered` must be the same growing buffer on every call, because scanned_ and lineStart_ index
// into it. Empty lines before the request line are skipped; after the first non-empty line, the
// next empty line completes the head. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the length is 16 + 9
// + 2 = 27, with the final LF included.
HeadScan HeadScanner::scan(std::string_view buffered) {
    for (; scanned_ < buffered.size(); ++scanned_) {
        if (buffered[scanned_] != '\n') continue;
        std::string_view line = buffered.substr(lineStart_, scanned_ - lineStart_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lineStart_ = scanned_ + 1;
        if (!line.empty()) {
            inRequestLine_ = false;
        } else if (!inRequestLine_) {
            ++scanned_;
            return {HeadScan::Kind::Complete, scanned_, 0};
        }
        // Scanning stops once the lines read pass kMaxHead. buffered is then larger than kMaxHead,
        // so the check below answers 431.
        if (lineStart_ > kMaxHead) break;
    }
    // Only an unfinished request line longer than 2048 + 32 bytes gets 414 here. A long request
    // line that has already ended is caught by parseRequest instead.
    if (inRequestLine_ && buffered.size() - lineStart_ > kMaxTarget + kRequestLineSlack)
        return {HeadScan::Kind::TooLarge, 0, 414};
    if (buffered.size() > kMaxHead) return {HeadScan::Kind::TooLarge, 0, 431};
    return {};
}

// The request line is split at its first and last space. "GET /a b HTTP/1.1" leaves a target with
// a space and is refused. The version is checked before the target length, so a long target on
// HTTP/2 is answered 505 rather than 414. The method comparison is case-sensitive, so "get" is
// Other.
Parsed parseRequest(std::string_view head) {
    Parsed out;
    const auto lines = splitLines(head);
    if (!lines || lines->empty()) return refused(400);
    const std::string_view requestLine = lines->front();
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return refused(400);
    const std::string_view method = requestLine.substr(0, firstSpace);
    const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    if (!isToken(method) || target.empty() || target.find(' ') != std::string_view::npos)
        return refused(400);
    Request& request = out.request;
    if (const int status = versionStatus(requestLine.substr(lastSpace + 1), request.http10))
        return refused(status);
    if (target.size() > kMaxTarget) return refused(414);
    request.method = method == "GET"    ? Method::Get
                     : method == "HEAD" ? Method::Head
                                        : Method::Other;
    request.target = std::string(target);

    FieldsSeen seen;
    for (auto it = lines->begin() + 1; it != lines->end(); ++it)
        if (!readField(*it, request, seen)) return refused(400);
    // HTTP/1.1 requires exactly one Host; HTTP/1.0 may send none, but never two.
    if (seen.hosts > 1 || (seen.hosts == 0 && !request.http10)) return refused(400);
    // Other methods are refused and the connection closed without reading
    // on, whatever their body; a GET or HEAD must have none.
    if (request.method != Method::Other && (seen.body || seen.lengths > 1)) return refused(400);
    // HTTP/1.0 stays open only on an explicit keep-alive, while 1.1 stays open unless told to
    // close. "Connection: keep-alive, close" closes in both cases.
    request.keepAlive = request.http10 ? seen.keepAlive && !seen.close : !seen.close;
    return out;
}

std::optional<Target> splitTarget(std::string_view target) {
    // The absolute form names the authority first; only the path counts.
    if (startsWithNoCase(target, "http://")) {
        const std::size_t slash = target.find('/', 7);
        if (slash == std::string_view::npos) return std::nullopt;
        target.remove_prefix(slash);
    }
    target = target.substr(0, target.find('?'));
    if (target.size() < 2 || target.front() != '/') return std::nullopt;
    target.remove_prefix(1);
    const std::size_t slash = target.find('/');
    if (slash == std::string_view::npos || target.find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    auto site = decodeSegment(target.substr(0, slash));
    auto name = decodeSegment(target.substr(slash + 1));
    if (!site || site->empty() || !name) return std::nullopt;
    Target out;
    // A suffix is stripped only when something remains before it, so a bare ".meta4" is not
    // stripped. The check runs on decoded text, so "%2Emeta4" also counts. ".have" is tried only
    // when ".meta4" was not found.
    const auto strip = [&name](std::string_view suffix) {
        if (name->size() <= suffix.size() ||
            std::string_view(*name).substr(name->size() - suffix.size()) != suffix)
            return false;
        name->resize(name->size() - suffix.size());
        return true;
    };
    out.metalink = strip(".meta4");
    out.have = !out.metalink && strip(".have");
    if (!isHexDigest(*name)) return std::nullopt;
    out.site = std::move(*site);
    out.hash = asciiLower(*name);
    return out;
}

// If-Range is compared after trimming with trimSpace, byte for byte, against the tag or the date.
// When neither matches, the whole file is sent and Range is ignored.
RangeAnswer answerRange(const Request& request, long long size, std::string_view etag,
                        std::string_view modified) {
    if (!request.range) return wholeFile(size);
    if (request.ifRange) {
        const std::string_view validator = trimSpace(*request.ifRange);
        if (validator != etag && validator != modified) return wholeFile(size);
    }
    return parseRange(*request.range, size);
}

// Here Unsatisfiable comes either from parseRange or from data not yet verified. An If-Range that
// does not match, or a Range that parses as no single range, asks for the whole file, which is
// sendable only once board.complete() holds.
RangeAnswer answerGrowingRange(const Request& request, const PieceBoard& board,
                               std::string_view etag) {
    const long long size = board.fileSize();
    RangeAnswer range = wholeFile(size);
    // If-Range matches the tag alone: the .part's times say nothing of its contents.
    if (request.range && (!request.ifRange || trimSpace(*request.ifRange) == etag))
        range = parseRange(*request.range, size);
    const bool sendable = range.kind == RangeAnswer::Kind::Part
                              ? board.verified(range.first, range.last)
                              : range.kind == RangeAnswer::Kind::Whole && board.complete();
    return sendable ? range : RangeAnswer{RangeAnswer::Kind::Unsatisfiable};
}

// The % 7 and % 12 keep the name lookups inside their tables. The English names make the result
// independent of locale; for example, time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters,
// well within the buffer.
std::string httpDate(std::time_t when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t {};
    gmtime_r(&when, &t);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7],
                  t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
                  t.tm_sec);
    return text;
}

} // namespace quarn::engine::http
