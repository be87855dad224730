// What the share server answers, without a socket: each request against
// each state of its file, down to the status, the fields, the bytes after
// the head and the head's text.
#include "libquarn/base/piece_board.h"
#include "libquarn/share/http.h"
#include "libquarn/share/route.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarn::engine {
namespace {

using route::Answer;
using route::Connection;
using Body = Answer::Body;
using Fields = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kHash = "d4301f3edae670bde22305e444e4c2a1";
// The ETag is the hash in double quotes, as every whole-file answer expects.
const std::string kEtag = std::string("\"") + kHash + "\"";
// The same second as the entry's modified time, so an If-Range of this date matches the file.
const std::string kModified = http::httpDate(1700000000);
// The Link target keeps the site percent-encoded, as it appears in the request.
const std::string kLink = std::string("</s%20x/") + kHash +
                          ".meta4>; rel=describedby; type=\"application/metalink4+xml\"";

enum class State { None, Complete, Described, Gone, Busy, Growing, GrowingDone };

// A head for /s x/{hash}{suffix}: `extra` field lines, HTTP/1.1 with a Host.
std::string head(const char* method, const char* suffix, const std::string& extra = "") {
    return std::string(method) + " /s%20x/" + kHash + suffix + " HTTP/1.1\r\nHost: x\r\n" + extra +
           "\r\n";
}

// A None state, or a request the lookup declines, gives an empty result. Otherwise the entry is a
// 1000-byte file modified at 1700000000. Described adds a document and its digest. The growing
// states swap in a 100-byte board, and Gone or Busy set the disk's state.
route::Found found(const http::Parsed& parsed, State state) {
    route::Found out;
    if (!route::looksUp(parsed) || state == State::None) return out;
    out.target = http::splitTarget(parsed.request.target);
    SharedFile entry;
    entry.size = 1000;
    entry.modified = {1700000000, 0};
    if (state == State::Described)
        entry.description = std::make_shared<const ShareDescription>(
            ShareDescription{"<metalink/>", "sha-256=:AAAA=:"});
    if (state == State::Growing || state == State::GrowingDone) {
        // 100 bytes in pieces of 30; pieces 1 and 3 held, 0 on its way.
        auto board = std::make_shared<PieceBoard>(100, 30);
        for (std::size_t piece = 0; piece < board->count(); ++piece)
            if (state == State::GrowingDone || piece % 2 == 1) board->markVerified(piece);
        // Piece 0 is marked as being fetched, which shows up as the field "Quarn-Fetching: 0".
        if (state == State::Growing) board->setFetching({0});
        entry.board = std::move(board);
    }
    out.disk = state == State::Gone   ? route::Disk::Gone
               : state == State::Busy ? route::Disk::Busy
                                      : route::Disk::Same;
    out.entry = std::move(entry);
    return out;
}

// What follows the head.
struct Sent {
    // First and last are compared only for File and Part bodies, and text only for Text.
    Body body;
    std::string text; // a Text's
    long long first, last;
};
Sent text(std::string body) {
    return {Body::Text, std::move(body), 0, -1};
}
Sent file(long long first, long long last) {
    return {Body::File, "", first, last};
}
Sent part(long long first, long long last) {
    return {Body::Part, "", first, last};
}

struct Row {
    const char* name;
    std::string request;
    State state;
    int status;
    Fields fields;
    Sent sent;
    Connection connection;
};

// A growing board's answers carry no Last-Modified, and its have answers add the size and piece
// length of the 100-byte board.
const Fields kWhole = {{"Accept-Ranges", "bytes"},
                       {"Content-Type", "application/octet-stream"},
                       {"ETag", kEtag},
                       {"Last-Modified", kModified}};
const Fields kGrowing = {
    {"Accept-Ranges", "bytes"}, {"Content-Type", "application/octet-stream"}, {"ETag", kEtag}};
const Fields kHave100 = {{"Quarn-File-Size", "100"},
                         {"Quarn-Piece-Length", "30"},
                         {"Content-Type", "application/vnd.quarn.have"}};

// Appends the extra fields after the given ones, since the test compares fields in order.
Fields plus(Fields fields, const Fields& more) {
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
}

// Parse refusals and the wrong method close the connection, while 404 and 503 leave it Unsaid. An
// If-Range for another tag falls back to the whole file. An If-Range matching the date keeps the
// range "-10", which is 990-999 of 1000. A growing file asked for its whole gets 416 with its have
// text. A fully grown one is sent as Part 0-99.
const Row kRows[] = {
    {"malformed",
     "GET\r\n\r\n",
     State::Complete,
     400,
     {},
     text("bad request\n"),
     Connection::Close},
    {"another method",
     head("POST", ""),
     State::Complete,
     405,
     {{"Allow", "GET, HEAD"}},
     text("method not allowed\n"),
     Connection::Close},
    {"another version",
     "GET / HTTP/2.0\r\n\r\n",
     State::None,
     505,
     {},
     text("HTTP version not supported\n"),
     Connection::Close},
    {"not registered",
     head("GET", ""),
     State::None,
     404,
     {},
     text("not found\n"),
     Connection::Unsaid},
    {"not a target",
     "GET /s HTTP/1.1\r\nHost: x\r\n\r\n",
     State::Complete,
     404,
     {},
     text("not found\n"),
     Connection::Unsaid},
    {"HTTP/1.0 keeping alive",
     std::string("HEAD /s%20x/") + kHash + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     State::None,
     404,
     {},
     text("not found\n"),
     Connection::KeepAlive},
    {"whole file", head("GET", ""), State::Complete, 200, kWhole, file(0, 999), Connection::Unsaid},
    {"a range, described, closing", head("GET", "", "Range: bytes=0-9\r\nConnection: close\r\n"),
     State::Described, 206,
     plus(kWhole, {{"Content-Range", "bytes 0-9/1000"},
                   {"Repr-Digest", "sha-256=:AAAA=:"},
                   {"Link", kLink}}),
     file(0, 9), Connection::Close},
    {"a range past the end",
     head("GET", "", "Range: bytes=1000-\r\n"),
     State::Complete,
     416,
     {{"Content-Range", "bytes */1000"}, {"Accept-Ranges", "bytes"}},
     text(""),
     Connection::Unsaid},
    {"If-Range of another tag", head("GET", "", "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n"),
     State::Complete, 200, kWhole, file(0, 999), Connection::Unsaid},
    {"If-Range of its date",
     head("HEAD", "", "Range: bytes=-10\r\nIf-Range: " + kModified + "\r\n"), State::Complete, 206,
     plus(kWhole, {{"Content-Range", "bytes 990-999/1000"}}), file(990, 999), Connection::Unsaid},
    {"changed on disk",
     head("GET", ""),
     State::Gone,
     404,
     {},
     text("not found\n"),
     Connection::Unsaid},
    {"no descriptor to be had",
     head("GET", ".have"),
     State::Busy,
     503,
     {{"Retry-After", "1"}},
     text("try again\n"),
     Connection::Unsaid},
    {"document not yet made",
     head("GET", ".meta4"),
     State::Complete,
     503,
     {{"Retry-After", "1"}},
     text("try again\n"),
     Connection::Unsaid},
    {"document",
     head("GET", ".meta4"),
     State::Described,
     200,
     {{"Content-Type", "application/metalink4+xml"}},
     text("<metalink/>"),
     Connection::Unsaid},
    {"have of a complete file",
     head("GET", ".have"),
     State::Complete,
     200,
     {{"Quarn-File-Size", "1000"},
      {"Quarn-Piece-Length", "1000"},
      {"Content-Type", "application/vnd.quarn.have"}},
     text("\x80"),
     Connection::Unsaid},
    {"no document of a growing file",
     head("GET", ".meta4"),
     State::Growing,
     404,
     {},
     text("not found\n"),
     Connection::Unsaid},
    {"growing, a held range", head("GET", "", "Range: bytes=30-59\r\n"), State::Growing, 206,
     plus(kGrowing, {{"Content-Range", "bytes 30-59/100"}}), part(30, 59), Connection::Unsaid},
    {"growing, the whole", head("GET", ""), State::Growing, 416,
     plus(kHave100,
          {{"Content-Range", "bytes */100"}, {"Accept-Ranges", "bytes"}, {"Quarn-Fetching", "0"}}),
     text("\x50"), Connection::Unsaid},
    {"growing, have", head("GET", ".have"), State::Growing, 200,
     plus(kHave100, {{"Quarn-Fetching", "0"}}), text("\x50"), Connection::Unsaid},
    {"grown, the whole", head("GET", ""), State::GrowingDone, 200, kGrowing, part(0, 99),
     Connection::Unsaid},
};

TEST(ShareRoute, EachRequestAgainstEachStateOfItsFile) {
    for (const Row& row : kRows) {
        const http::Parsed parsed = http::parseRequest(row.request);
        const Answer answer = route::plan(parsed, found(parsed, row.state));
        EXPECT_EQ(answer.status, row.status) << row.name;
        // The answer's fields are copied into a vector of pairs, so order matters as well as
        // content.
        EXPECT_EQ(Fields(answer.fields.begin(), answer.fields.end()), row.fields) << row.name;
        EXPECT_EQ(answer.body, row.sent.body) << row.name;
        EXPECT_EQ(answer.connection, row.connection) << row.name;
        // Only a HEAD that parsed is head-only. The 2.0 HEAD request is refused, so it is not.
        const bool headOnly = parsed.request.method == http::Method::Head && parsed.status == 0;
        EXPECT_EQ(answer.headOnly, headOnly) << row.name;
        if (row.sent.body == Body::Text) {
            EXPECT_EQ(answer.text, row.sent.text) << row.name;
        } else {
            EXPECT_EQ(answer.first, row.sent.first) << row.name;
            EXPECT_EQ(answer.last, row.sent.last) << row.name;
        }
        // A file is sent exactly when the body is File or Part and the request is not head-only.
        EXPECT_EQ(answer.sendsFile(), row.sent.body != Body::Text && !headOnly) << row.name;
    }
}

Answer planned(const std::string& request, State state) {
    const http::Parsed parsed = http::parseRequest(request);
    return route::plan(parsed, found(parsed, state));
}

// The one place a head is written: the status line, the fields, a type for
// an untyped text, Date, Connection, Content-Length; then the text, unless
// for a HEAD.
TEST(ShareRoute, TheHeadAsItGoesOut) {
    // Dates are passed in, so the rendered Date field is this fixed text.
    const std::string date = kModified;
    Answer keptAlive = planned(head("GET", "", "Connection: keep-alive\r\n"), State::Complete);
    // Set by hand, so this case shows slotsTaken keeping the connection's choice rather than
    // forcing a close.
    keptAlive.connection = Connection::KeepAlive;
    // Content-Length is the text's length: 21, 10 and 32 bytes. For the range it is the 10 bytes
    // 0-9, with the file bytes following separately. A HEAD 404 still declares the 10 bytes of
    // "not found\n" but omits them. An Unsaid connection writes no Connection field.
    const std::pair<Answer, std::string> cases[] = {
        {route::tooManyConnections(),
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain\r\n"
         "Date: " +
             date +
             "\r\nConnection: close\r\nContent-Length: 21\r\n\r\n"
             "too many connections\n"},
        {route::slotsTaken(keptAlive),
         "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain\r\n"
         "Date: " +
             date +
             "\r\nConnection: keep-alive\r\nContent-Length: 10\r\n\r\n"
             "try again\n"},
        {route::refusal(431),
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nDate: " +
             date +
             "\r\nConnection: close\r\nContent-Length: 32\r\n\r\n"
             "request header fields too large\n"},
        {planned(head("GET", "", "Range: bytes=0-9\r\n"), State::Complete),
         "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\n"
         "Content-Type: application/octet-stream\r\nETag: " +
             kEtag + "\r\nLast-Modified: " + kModified +
             "\r\nContent-Range: bytes 0-9/1000\r\nDate: " + date +
             "\r\nContent-Length: 10\r\n\r\n"},
        {planned(head("HEAD", ""), State::None),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: " + date +
             "\r\nContent-Length: 10\r\n\r\n"},
        {planned(head("GET", ".have"), State::Complete),
         "HTTP/1.1 200 OK\r\nQuarn-File-Size: 1000\r\nQuarn-Piece-Length: 1000\r\n"
         "Content-Type: application/vnd.quarn.have\r\nDate: " +
             date + "\r\nContent-Length: 1\r\n\r\n\x80"},
    };
    for (const auto& [answer, text] : cases) EXPECT_EQ(route::render(answer, date), text);
}

} // namespace
} // namespace quarn::engine
