// The head rules: what a response head must show before a byte of its body
// may reach the .part (status, Content-Range, Content-Length, encodings),
// read line by line as libcurl delivers them; and what one that shows no
// bytes means: a redirect, a throttle and when to ask again, a partial
// peer's gap, or a refusal and why.
#include "libquarn/download/response.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace quarn::engine {
namespace {

// Checks parseContentRange, which reads the satisfied bytes first-last/total form into three
// outputs. It also checks decideHead, which weighs a complete ResponseHead against the Expectation
// of what was asked, a partial-peer flag and the current time, and returns a verdict, a failure
// cause, the body's start and length and any Retry-After wait. ResponseHead takes one CRLF-ended
// line at a time through addLine: a blank line completes it, and a later status line starts it
// over, dropping what the earlier hop said. HeadRules runs a table of rows through decideHead,
// each expected result spelled with the Outcome helpers.
struct RangeRow {
    const char* value;
    bool ok;
    // first and last are inclusive, as the header writes them; total is -1 when the header gives *
    // for an unknown total.
    int64_t first, last, total;
};

TEST(ContentRange, ParsesTheSatisfiedFormOnly) {
    // Accepted are the unit in any case, spaces around every token and a total as large as int64_t
    // holds. Refused are last before first and a total that does not reach past last (bytes 0-99
    // need a total of at least 100). Also refused are trailing junk, missing parts, a sign, a
    // value beyond 64 bits, another unit and the '=' form.
    const RangeRow rows[] = {
        {"bytes 0-99/100", true, 0, 99, 100},
        {"bytes 100-199/*", true, 100, 199, -1},
        {"BYTES 5-5/6", true, 5, 5, 6},
        {"  bytes   10 - 19 / 20  ", true, 10, 19, 20},
        {"bytes 0-9223372036854775806/9223372036854775807", true, 0, 9223372036854775806,
         9223372036854775807},
        {"bytes 5-4/10", false, 0, 0, 0},  // last before first
        {"bytes 0-99/99", false, 0, 0, 0}, // a total the range does not fit in
        {"bytes 0-99/100x", false, 0, 0, 0},
        {"bytes -5/10", false, 0, 0, 0}, // a suffix is a request's form, not a reply's
        {"bytes 0-/10", false, 0, 0, 0},
        {"bytes 0-9", false, 0, 0, 0},    // no total
        {"bytes 0/10-9", false, 0, 0, 0}, // the dash after the slash
        {"bytes */100", false, 0, 0, 0},  // the unsatisfied form (416)
        {"bytes +1-2/3", false, 0, 0, 0},
        {"bytes 0-99999999999999999999/*", false, 0, 0, 0}, // past 64 bits
        {"items 0-9/10", false, 0, 0, 0},
        {"bytes=0-9/10", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const RangeRow& row : rows) {
        // -7 is no value a parse can give, so any output a refused value wrote would show.
        int64_t first = -7, last = -7, total = -7;
        EXPECT_EQ(parseContentRange(row.value, first, last, total), row.ok) << row.value;
        if (row.ok) {
            EXPECT_EQ(first, row.first) << row.value;
            EXPECT_EQ(last, row.last) << row.value;
            EXPECT_EQ(total, row.total) << row.value;
        } else {
            // A refused value leaves what was there.
            EXPECT_EQ(first, -7) << row.value;
            EXPECT_EQ(last, -7) << row.value;
        }
    }
}

// The file's size in every row.
constexpr int64_t kSize = 1000;

// What was asked: the whole file without a Range, or bytes [from, to).
Expectation whole() {
    // The fields in order are the start, the end, the file's size and whether a Range was sent.
    return {0, kSize, kSize, false};
}
Expectation piece(int64_t from, int64_t to) {
    return {from, to, kSize, true};
}

// What a head should come to.
struct Outcome {
    // A row that names no verdict expects Reject.
    Verdict verdict = Verdict::Reject;
    FailureCause cause;
    int64_t bodyStart = 0;
    // -1 means the body's length is unknown.
    int64_t length = -1;
    std::optional<std::chrono::seconds> retryAfter;
};

// bodyStart is the file offset where the body's first byte goes.
Outcome accepted(int64_t bodyStart, int64_t length) {
    return {Verdict::Accept, {}, bodyStart, length, std::nullopt};
}
// The whole file came back for a range, so the body starts at offset 0.
Outcome unranged(int64_t length) {
    return {Verdict::Unranged, {}, 0, length, std::nullopt};
}
Outcome redirected() {
    return {Verdict::Redirect, {}, 0, -1, std::nullopt};
}
// status stays 0 for failures that are not an HTTP status.
Outcome rejected(Failure kind, int32_t status = 0) {
    return {Verdict::Reject, {kind, status}, 0, -1, std::nullopt};
}
// A throttle always carries HttpStatus and its code; wait is empty when the server named no time
// or an unreadable one.
Outcome throttled(int32_t status, std::optional<std::chrono::seconds> wait) {
    return {Verdict::Throttled, {Failure::HttpStatus, status}, 0, -1, wait};
}

// 1994-11-06 08:49:37 UTC, for a Retry-After given as a date.
constexpr std::time_t kNow = 784111777;

struct HeadRow {
    const char* name;
    std::vector<std::string> lines; // the status line first; the blank line is added
    Expectation want;
    Outcome outcome;
    // Set for a peer that is itself still downloading, which turns its 416 into Missing.
    bool partialPeer = false;
};

// Each line gets the CRLF ending libcurl delivers. An empty string in a row becomes a blank line,
// ending an interim head or an earlier hop's head.
ResponseHead headOf(const std::vector<std::string>& lines) {
    ResponseHead head;
    for (const std::string& line : lines) head.addLine(line + "\r\n");
    head.addLine("\r\n");
    return head;
}

class HeadRules : public ::testing::TestWithParam<HeadRow> {};

TEST_P(HeadRules, Decide) {
    const HeadRow& row = GetParam();
    const ResponseHead head = headOf(row.lines);
    // Every row ends in a blank line, so the head must be complete before decideHead sees it.
    EXPECT_TRUE(head.complete);
    // The context is the partial-peer flag and kNow, against which a Retry-After date is measured.
    const HeadDecision d = decideHead(head, row.want, {row.partialPeer, kNow});
    const Outcome& want = row.outcome;
    EXPECT_EQ(d.verdict, want.verdict);
    EXPECT_EQ(d.cause.kind, want.cause.kind);
    EXPECT_EQ(d.cause.detail, want.cause.detail);
    // retryAfter is checked for every verdict, so rows that are not throttled must yield none.
    EXPECT_EQ(d.retryAfter, want.retryAfter);
    // bodyStart and length matter only where the body will be written.
    if (want.verdict == Verdict::Accept || want.verdict == Verdict::Unranged) {
        EXPECT_EQ(d.bodyStart, want.bodyStart);
        EXPECT_EQ(d.length, want.length);
    }
}

// Equal to kSize, so rows using it carry the expected length.
const std::string kLength = "Content-Length: 1000";
const std::string kPartial = "HTTP/1.1 206 Partial Content";
using std::chrono::seconds;

// ExactRange asks [100,200) and gets bytes 100-199, 100 of them, accepted at offset 100. A 200 for
// a piece is Unranged with length 1000 unless the piece was the whole file. A total of 1001 gives
// LengthDiffers, and a span off the request gives BadResponse. BusyUntilADate names a time 60
// seconds after kNow, so the wait is 60, and a time already past gives 0. A status line with no
// code gives HttpStatus 0. After a blank line, a new status line drops the earlier hop's Location,
// encoding and Retry-After.
INSTANTIATE_TEST_SUITE_P(
    Response, HeadRules,
    ::testing::Values(
        // The whole file, asked without a range.
        HeadRow{"WholeFile", {"HTTP/1.1 200 OK", kLength}, whole(), accepted(0, kSize)},
        HeadRow{"WholeFileOfUnknownLength", {"HTTP/1.1 200 OK"}, whole(), accepted(0, -1)},
        HeadRow{"WholeFileTooShort",
                {"HTTP/1.1 200 OK", "Content-Length: 999"},
                whole(),
                rejected(Failure::LengthDiffers)},
        HeadRow{"WholeFileTooLong",
                {"HTTP/1.1 200 OK", "Content-Length: 1001"},
                whole(),
                rejected(Failure::LengthDiffers)},
        HeadRow{"HeaderNamesInAnyCase",
                {"HTTP/1.1 200 OK", "CONTENT-LENGTH:   999 "},
                whole(),
                rejected(Failure::LengthDiffers)},
        HeadRow{"UnparsableLength",
                {"HTTP/1.1 200 OK", "Content-Length: 1e3"},
                whole(),
                rejected(Failure::BadResponse)},
        HeadRow{"TwoLengthsThatAgree",
                {"HTTP/1.1 200 OK", kLength, kLength},
                whole(),
                accepted(0, kSize)},
        HeadRow{"TwoLengthsThatDiffer",
                {"HTTP/1.1 200 OK", kLength, "Content-Length: 10"},
                whole(),
                rejected(Failure::BadResponse)},
        // A range asked, the whole file answered.
        HeadRow{
            "WholeFileForAPiece", {"HTTP/1.1 200 OK", kLength}, piece(100, 200), unranged(kSize)},
        HeadRow{"WholeFileForARangeOfItAll",
                {"HTTP/1.1 200 OK", kLength},
                piece(0, kSize),
                accepted(0, kSize)},
        HeadRow{"WholeFileOfAnotherSizeForAPiece",
                {"HTTP/1.1 200 OK", "Content-Length: 5"},
                piece(100, 200),
                rejected(Failure::LengthDiffers)},
        // Ranges.
        HeadRow{"ExactRange",
                {kPartial, "Content-Range: bytes 100-199/1000", "Content-Length: 100"},
                piece(100, 200),
                accepted(100, 100)},
        HeadRow{"RangeToTheEnd",
                {kPartial, "Content-Range: bytes 900-999/1000", "Content-Length: 100"},
                piece(900, kSize),
                accepted(900, 100)},
        HeadRow{"RangeOfUnknownTotal",
                {kPartial, "Content-Range: bytes 100-199/*", "Content-Length: 100"},
                piece(100, 200),
                accepted(100, 100)},
        HeadRow{"RangeWithoutLength",
                {kPartial, "Content-Range: bytes 100-199/1000"},
                piece(100, 200),
                accepted(100, -1)},
        HeadRow{"RangeStartingElsewhere",
                {kPartial, "Content-Range: bytes 0-99/1000"},
                piece(100, 200),
                rejected(Failure::BadResponse)},
        HeadRow{"RangeEndingElsewhere",
                {kPartial, "Content-Range: bytes 100-149/1000"},
                piece(100, 200),
                rejected(Failure::BadResponse)},
        HeadRow{"RangeOfAFileOfAnotherSize",
                {kPartial, "Content-Range: bytes 100-199/1001"},
                piece(100, 200),
                rejected(Failure::LengthDiffers)},
        HeadRow{"RangeLengthDisagreesWithItsSpan",
                {kPartial, "Content-Range: bytes 100-199/1000", "Content-Length: 99"},
                piece(100, 200),
                rejected(Failure::BadResponse)},
        HeadRow{"RangeWithoutContentRange",
                {kPartial, "Content-Length: 100"},
                piece(100, 200),
                rejected(Failure::BadResponse)},
        HeadRow{"RangeWithABrokenContentRange",
                {kPartial, "Content-Range: bytes 100-199"},
                piece(100, 200),
                rejected(Failure::BadResponse)},
        HeadRow{"RangeNobodyAskedFor",
                {kPartial, "Content-Range: bytes 0-999/1000"},
                whole(),
                rejected(Failure::BadResponse)},
        // Encodings: only identity bytes are the file's bytes.
        HeadRow{"Gzipped",
                {"HTTP/1.1 200 OK", kLength, "Content-Encoding: gzip"},
                whole(),
                rejected(Failure::BadResponse)},
        HeadRow{"IdentityEncoding",
                {"HTTP/1.1 200 OK", kLength, "Content-Encoding: Identity"},
                whole(),
                accepted(0, kSize)},
        HeadRow{"TwoEncodingFields",
                {"HTTP/1.1 200 OK", kLength, "Content-Encoding: identity", "Content-Encoding: br"},
                whole(),
                rejected(Failure::BadResponse)},
        HeadRow{
            "Chunked", {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, whole(), accepted(0, -1)},
        HeadRow{"GzipTransferCoding",
                {"HTTP/1.1 200 OK", "Transfer-Encoding: gzip, chunked"},
                whole(),
                rejected(Failure::BadResponse)},
        // Redirects and errors.
        HeadRow{"Redirect", {"HTTP/1.1 302 Found", "Location: /elsewhere"}, whole(), redirected()},
        HeadRow{"PermanentRedirect",
                {"HTTP/1.1 308 Permanent Redirect", "Location: /x"},
                piece(100, 200),
                redirected()},
        HeadRow{"RedirectWithoutLocation",
                {"HTTP/1.1 302 Found"},
                whole(),
                rejected(Failure::BadResponse)},
        HeadRow{"NotModified",
                {"HTTP/1.1 304 Not Modified", "Location: /x"},
                whole(),
                rejected(Failure::BadResponse)},
        HeadRow{"NotFound",
                {"HTTP/1.1 404 Not Found", kLength},
                whole(),
                rejected(Failure::HttpStatus, 404)},
        HeadRow{"RangeNotSatisfiable",
                {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */1000"},
                piece(100, 200),
                rejected(Failure::HttpStatus, 416)},
        HeadRow{"ServerError",
                {"HTTP/1.1 500 Internal Server Error", kLength},
                whole(),
                rejected(Failure::HttpStatus, 500)},
        HeadRow{"NoStatus", {"HTTP/1.1 OK", kLength}, whole(), rejected(Failure::HttpStatus, 0)},
        // Not now: when to ask again, if the server says.
        HeadRow{"Busy",
                {"HTTP/1.1 503 Service Unavailable", "Retry-After: 7"},
                piece(100, 200),
                throttled(503, seconds(7))},
        HeadRow{"BusyUntilADate",
                {"HTTP/1.1 503 Service Unavailable", "Retry-After: Sun, 06 Nov 1994 08:50:37 GMT"},
                whole(),
                throttled(503, seconds(60))},
        HeadRow{"BusyUntilThePast",
                {"HTTP/1.1 503 Service Unavailable", "Retry-After: Sun, 06 Nov 1994 08:00:00 GMT"},
                whole(),
                throttled(503, seconds(0))},
        HeadRow{"BusyWithAnUnreadableRetryAfter",
                {"HTTP/1.1 503 Service Unavailable", "Retry-After: soon"},
                whole(),
                throttled(503, std::nullopt)},
        HeadRow{"TooManyRequests", {"HTTP/1.1 429 Too Many Requests"}, whole(), throttled(429, {})},
        // A peer still downloading: a 416 says it lacks the bytes, not that it is broken.
        HeadRow{"PartialPeerLacksTheBytes",
                {"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */1000"},
                piece(100, 200),
                {Verdict::Missing, {Failure::HttpStatus, 416}, 0, -1, std::nullopt},
                true},
        HeadRow{"PartialPeerBusy",
                {"HTTP/1.1 429 Too Many Requests", "Retry-After: 2"},
                piece(100, 200),
                throttled(429, seconds(2)),
                true},
        HeadRow{"PartialPeerRange",
                {kPartial, "Content-Range: bytes 100-199/1000", "Content-Length: 100"},
                piece(100, 200),
                accepted(100, 100),
                true},
        // A new status line starts over: an interim answer, or the next hop.
        HeadRow{"AfterContinue",
                {"HTTP/1.1 100 Continue", "Content-Length: 5", "", "HTTP/1.1 200 OK", kLength},
                whole(),
                accepted(0, kSize)},
        HeadRow{"NextHopForgetsTheLocation",
                {"HTTP/1.1 302 Found", "Location: /x", "", "HTTP/2 200", kLength},
                whole(),
                accepted(0, kSize)},
        HeadRow{"NextHopForgetsTheEncoding",
                {"HTTP/1.1 302 Found", "Content-Encoding: gzip", "Location: /x", "",
                 "HTTP/1.1 200 OK", kLength},
                whole(),
                accepted(0, kSize)},
        HeadRow{"NextHopForgetsTheRetryAfter",
                {"HTTP/1.1 302 Found", "Retry-After: 9", "Location: /x", "",
                 "HTTP/1.1 503 Service Unavailable"},
                whole(),
                throttled(503, std::nullopt)}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ResponseHead, CompleteOnlyAtTheBlankLine) {
    ResponseHead head;
    head.addLine("HTTP/1.1 200 OK\r\n");
    head.addLine("Content-Length: 10\r\n");
    // addLine keeps the head incomplete until the blank line arrives.
    EXPECT_FALSE(head.complete);
    head.addLine("\r\n");
    EXPECT_TRUE(head.complete);
    // Status and Content-Length are read from their lines as they arrive.
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.contentLength, 10);
    // A status line after completion starts a new head: complete goes false and the length is
    // unknown (-1) again.
    head.addLine("HTTP/1.1 404 Not Found\r\n"); // the next hop's head
    EXPECT_FALSE(head.complete);
    EXPECT_EQ(head.contentLength, -1);
}

} // namespace
} // namespace quarn::engine
