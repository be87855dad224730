// The share server's rules without a socket: where heads end, which heads
// are refused, what a target names, what of a file still being downloaded
// is sent, who is let in, and how the upload rate is handed out over
// simulated time.
#include "libquarn/base/piece_board.h"
#include "libquarn/share/http.h"
#include "libquarn/share/policy.h"
#include "libquarn/share/registry.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/magic.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <vector>

namespace quarn::engine {
namespace {

using http::HeadScan;
using Kind = HeadScan::Kind;

// Each case is scanned twice: once as a whole buffer, and once by a fresh scanner fed ever longer
// prefixes. Both must report the same head length, where 0 stands for a head that never completes.
TEST(ShareHead, EndsAtTheFirstEmptyLineHoweverTheBytesArrive) {
    const std::string request = "GET /s/h HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t length; // 0: incomplete
    };
    // With bare line feeds, 24 is the 15-byte request line, the 8-byte Host line and the closing
    // line feed. With empty lines before the request, the 4 skipped bytes count in the length, so
    // the length is measured from the start of the buffer.
    const Case cases[] = {
        {"whole", request, request.size()},
        {"pipelined: the first head only", request + request, request.size()},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", 24},
        {"empty lines before it are skipped", "\r\n\r\n" + request, request.size() + 4},
        {"no end yet", request.substr(0, request.size() - 1), 0},
        {"a CR alone is not a line end", "GET / HTTP/1.1\r\r\r\r", 0},
    };
    for (const Case& c : cases) {
        http::HeadScanner whole;
        // A whole-buffer scan has to stop at the first head, so in the pipelined case the second
        // copy of the request is left unread.
        const HeadScan at = whole.scan(c.bytes);
        EXPECT_EQ(at.kind, c.length > 0 ? Kind::Complete : Kind::Incomplete) << c.name;
        EXPECT_EQ(at.length, c.length) << c.name;
        // The same a byte at a time, as a dripping peer sends it.
        http::HeadScanner drip;
        // The loop runs only if a default HeadScan has kind Incomplete. It stops at the first
        // prefix that completes, so a complete head's length is taken from the shortest prefix
        // that holds it.
        HeadScan step;
        for (std::size_t n = 1; n <= c.bytes.size() && step.kind == Kind::Incomplete; ++n)
            step = drip.scan(std::string_view(c.bytes).substr(0, n));
        // For an incomplete case, the last scan covers the entire buffer and must still report
        // length 0.
        EXPECT_EQ(step.length, c.length) << c.name << " (byte by byte)";
    }
}

// Both limits are reported before any end of head appears. The long line holds no line feed at all
// and gets 414. The padded head never gets its closing empty line and gets 431.
TEST(ShareHead, TooLargeIsToldAsSoonAsItShows) {
    // The target alone is kMaxTarget + 64 bytes, so the request line passes the target limit
    // however "GET /" is counted.
    const std::string longLine = "GET /" + std::string(http::kMaxTarget + 64, 'a');
    http::HeadScanner line;
    EXPECT_EQ(line.scan(longLine).status, 414);
    std::string fields = "GET / HTTP/1.1\r\n";
    // Each padding line is 113 bytes: 11 for the name and colon, 100 of padding and 2 for CRLF.
    // The loop condition is "<=", so the buffer ends strictly over kMaxHead.
    while (fields.size() <= http::kMaxHead)
        fields += "X-Padding: " + std::string(100, 'p') + "\r\n";
    http::HeadScanner head;
    const HeadScan scan = head.scan(fields);
    EXPECT_EQ(scan.kind, Kind::TooLarge);
    EXPECT_EQ(scan.status, 431);
}

// A status of 0 means the head parsed; any other value is the status to refuse with.
TEST(ShareRequest, ParsedOrRefusedAsFramingRequires) {
    const std::string line = "GET /s/h HTTP/1.1\r\n";
    struct Case {
        const char* name;
        std::string head;
        int status;
    };
    // Only a Content-Length of exactly 0 is accepted. A repeated, listed or signed length, and any
    // Transfer-Encoding in any case, is refused, so no accepted GET or HEAD carries a body. POST
    // with a body still parses, and its method is refused by the routing. HTTP/1.1 needs exactly
    // one Host, while 1.0 needs none. A version other than 1.x gives 505. The long target is "/"
    // plus kMaxTarget bytes, one over the limit, so it gets 414.
    const Case cases[] = {
        {"plain", line + "Host: x\r\n\r\n", 0},
        {"length 0", line + "Host: x\r\nContent-Length: 0\r\n\r\n", 0},
        {"length 1", line + "Host: x\r\nContent-Length: 1\r\n\r\n", 400},
        {"two lengths", line + "Host: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 400},
        {"a length list", line + "Host: x\r\nContent-Length: 0,0\r\n\r\n", 400},
        {"a signed length", line + "Host: x\r\nContent-Length: +0\r\n\r\n", 400},
        {"chunked", line + "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"any encoding", line + "Host: x\r\ntransfer-encoding: identity\r\n\r\n", 400},
        {"HEAD with a body", "HEAD /s/h HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", 400},
        {"POST with a body is the server's to refuse",
         "POST /s/h HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", 0},
        {"space before a colon", line + "Host : x\r\n\r\n", 400},
        {"a folded field", line + "Host: x\r\nX-A: 1\r\n 2\r\n\r\n", 400},
        {"a field without a colon", line + "Host: x\r\nnonsense\r\n\r\n", 400},
        {"a control character", line + "Host: x\r\nX-A: 1\x01\r\n\r\n", 400},
        {"a NUL", line + "Host: x\r\nX-A: " + std::string(1, '\0') + "\r\n\r\n", 400},
        {"no host in 1.1", line + "\r\n", 400},
        {"two hosts", line + "Host: x\r\nHost: x\r\n\r\n", 400},
        {"no host in 1.0", "GET /s/h HTTP/1.0\r\n\r\n", 0},
        {"two ranges fields", line + "Host: x\r\nRange: bytes=0-1\r\nRange: bytes=2-3\r\n\r\n",
         400},
        {"HTTP/2", "GET /s/h HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"not a version", "GET /s/h HTTQ/1.1\r\nHost: x\r\n\r\n", 400},
        {"two spaces", "GET  /s/h HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"no target", "GET HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a long target", "GET /" + std::string(http::kMaxTarget, 'a') + " HTTP/1.1\r\n\r\n", 414},
    };
    // Only the status is compared here; the parsed fields are covered by the next test.
    for (const Case& c : cases) EXPECT_EQ(http::parseRequest(c.head).status, c.status) << c.name;
}

// Connection tokens match in any case and inside a list, as with "TE, Close". HTTP/1.1 stays open
// unless told to close, and 1.0 closes unless it asks for Keep-Alive. Method names are matched
// exactly, so "get" parses with status 0 as Method::Other.
TEST(ShareRequest, KeepAliveRangeAndMethod) {
    struct Case {
        std::string head;
        http::Method method;
        bool keepAlive;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", http::Method::Get, true},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", http::Method::Get, false},
        {"HEAD / HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\n", http::Method::Head, false},
        {"GET / HTTP/1.0\r\n\r\n", http::Method::Get, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", http::Method::Get, true},
        {"get / HTTP/1.1\r\nHost: x\r\n\r\n", http::Method::Other, true},
    };
    for (const Case& c : cases) {
        const http::Parsed parsed = http::parseRequest(c.head);
        ASSERT_EQ(parsed.status, 0) << c.head;
        EXPECT_EQ(parsed.request.method, c.method) << c.head;
        EXPECT_EQ(parsed.request.keepAlive, c.keepAlive) << c.head;
    }
    // Field names match in any case, values lose the spaces around them ("  bytes=1-2 " becomes
    // "bytes=1-2"), and If-Range keeps its quotes.
    const http::Parsed ranged = http::parseRequest(
        "GET /s/h HTTP/1.1\r\nhost: x\r\nRANGE:  bytes=1-2 \r\nIf-Range: \"tag\"\r\n\r\n");
    ASSERT_EQ(ranged.status, 0);
    EXPECT_EQ(ranged.request.target, "/s/h");
    EXPECT_EQ(ranged.request.range, "bytes=1-2");
    EXPECT_EQ(ranged.request.ifRange, "\"tag\"");
}

// A target is accepted as /site/hash in origin or absolute form, with the query ignored and the
// site percent-decoded. It may carry at most one suffix, ".meta4" or ".have", in lower case only,
// and the suffix may itself be percent-encoded, as with "%2Ehave". A trailing slash, a missing
// leading slash, an empty hash and a site decoding to NUL are all refused.
TEST(ShareTarget, SiteHashAndDocument) {
    // h is upper case, but every accepted case expects the hash back as `lower`.
    const std::string h = "D4301F3EDAE670BDE22305E444E4C2A1",
                      lower = "d4301f3edae670bde22305e444e4c2a1";
    struct Case {
        std::string target;
        bool found;
        std::string site;
        bool metalink, have;
    };
    const Case cases[] = {
        {"/site/" + h, true, "site", false, false},
        {"/site/" + h + ".meta4", true, "site", true, false},
        {"/si%2Fte/" + h + "?x=1", true, "si/te", false, false},
        {"http://peer:80/site/" + h, true, "site", false, false},
        {"/site/" + h + ".META4", false, "", false, false},
        {"/site/" + h + ".meta4.meta4", false, "", false, false},
        {"/site/.meta4", false, "", false, false},
        {"/site/" + h + "/", false, "", false, false},
        {"/%00/" + h, false, "", false, false},
        {"site/" + h, false, "", false, false},
        {"/site/" + h + ".have", true, "site", false, true},
        {"/site/" + h + "%2Ehave?x", true, "site", false, true},
        {"/site/" + h + ".HAVE", false, "", false, false},
        {"/site/" + h + ".have.have", false, "", false, false},
        {"/site/" + h + ".have.meta4", false, "", false, false},
        {"/site/" + h + ".meta4.have", false, "", false, false},
        {"/site/.have", false, "", false, false},
    };
    for (const Case& c : cases) {
        const auto target = http::splitTarget(c.target);
        ASSERT_EQ(target.has_value(), c.found) << c.target;
        if (!target) continue;
        EXPECT_EQ(target->site, c.site) << c.target;
        EXPECT_EQ(target->hash, lower) << c.target;
        EXPECT_EQ(target->metalink, c.metalink) << c.target;
        EXPECT_EQ(target->have, c.have) << c.target;
    }
}

// On a board still missing pieces, only a single byte range lying wholly inside verified pieces is
// sent. No range, several ranges, another unit, or an If-Range other than the exact ETag is
// Unsatisfiable, and the sender then answers with the extent instead. Once every piece is
// verified, those same requests fall back to the whole file, as for an ordinary file.
TEST(ShareGrowing, OnlyVerifiedPiecesAreSentTheRestIsTheExtent) {
    using Answer = http::RangeAnswer::Kind;
    const std::string etag = "\"d4301f3edae670bde22305e444e4c2a1\"";
    // 100 bytes in pieces of 30: [0,30) [30,60) [60,90) [90,100); 1 and 3 held.
    PieceBoard board(100, 30);
    board.markVerified(1);
    board.markVerified(3);
    PieceBoard complete(100, 30);
    for (std::size_t i = 0; i < complete.count(); ++i) complete.markVerified(i);
    // A zero-byte board. Asked with no range it answers Whole with first 0 and last -1, which is
    // zero bytes. Any range on it is Unsatisfiable.
    PieceBoard empty(0, 30);
    struct Case {
        const char* name;
        // Held by reference to the boards above, which outlive the case array.
        const PieceBoard& board;
        std::optional<std::string> range, ifRange;
        Answer kind;
        long long first, last;
    };
    // "bytes=-5" becomes 95-99, which lies inside piece 3. "bytes=-11" becomes 89-99, and byte 89
    // falls in the missing piece 2. "bytes=95-500" is cut to 99 at the size. "bytes=50-60" ends in
    // piece 2, so it is refused.
    const Case cases[] = {
        {"inside a held piece", board, "bytes=30-59", {}, Answer::Part, 30, 59},
        {"a held short last piece", board, "bytes=90-", {}, Answer::Part, 90, 99},
        {"a suffix inside it", board, "bytes=-5", {}, Answer::Part, 95, 99},
        {"end past the size", board, "bytes=95-500", {}, Answer::Part, 95, 99},
        {"into a missing piece", board, "bytes=50-60", {}, Answer::Unsatisfiable, 0, -1},
        {"a missing piece", board, "bytes=0-0", {}, Answer::Unsatisfiable, 0, -1},
        {"a suffix into a missing piece", board, "bytes=-11", {}, Answer::Unsatisfiable, 0, -1},
        {"no range", board, {}, {}, Answer::Unsatisfiable, 0, -1},
        {"several ranges, all held", board, "bytes=30-31,40-41", {}, Answer::Unsatisfiable, 0, -1},
        {"another unit", board, "items=30-31", {}, Answer::Unsatisfiable, 0, -1},
        {"start past the end", board, "bytes=100-", {}, Answer::Unsatisfiable, 0, -1},
        {"If-Range the tag", board, "bytes=30-39", etag, Answer::Part, 30, 39},
        {"If-Range another tag", board, "bytes=30-39", "\"x\"", Answer::Unsatisfiable, 0, -1},
        {"If-Range a date", board, "bytes=30-39", "Mon, 01 Jan 2001 00:00:00 GMT",
         Answer::Unsatisfiable, 0, -1},
        {"If-Range empty", board, "bytes=30-39", "", Answer::Unsatisfiable, 0, -1},
        {"complete, no range", complete, {}, {}, Answer::Whole, 0, 99},
        {"complete, a range", complete, "bytes=10-70", {}, Answer::Part, 10, 70},
        {"complete, several ranges", complete, "bytes=0-1,5-6", {}, Answer::Whole, 0, 99},
        {"complete, If-Range another tag", complete, "bytes=1-2", "\"x\"", Answer::Whole, 0, 99},
        {"complete, start past the end", complete, "bytes=100-", {}, Answer::Unsatisfiable, 0, -1},
        {"empty file, no range", empty, {}, {}, Answer::Whole, 0, -1},
        {"empty file, a suffix", empty, "bytes=-5", {}, Answer::Unsatisfiable, 0, -1},
        {"empty file, a range", empty, "bytes=0-", {}, Answer::Unsatisfiable, 0, -1},
    };
    for (const Case& c : cases) {
        http::Request request;
        request.method = http::Method::Get;
        request.range = c.range;
        request.ifRange = c.ifRange;
        // The ETag is passed in so an If-Range value can be compared against it exactly.
        const http::RangeAnswer answer = http::answerGrowingRange(request, c.board, etag);
        EXPECT_EQ(answer.kind, c.kind) << c.name;
        // First and last are not checked for Unsatisfiable answers.
        if (c.kind == Answer::Unsatisfiable) continue;
        EXPECT_EQ(answer.first, c.first) << c.name;
        EXPECT_EQ(answer.last, c.last) << c.name;
    }
}

// A colon in the text selects IPv6; otherwise the text is read as IPv4. The port stays zero. A
// parse failure fails the test but still returns the zeroed address.
sockaddr_storage address(const char* text) {
    sockaddr_storage out{};
    if (std::strchr(text, ':') != nullptr) {
        // sockaddr_storage has room for either family, so the same storage is filled as whichever
        // form the text names.
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out);
        v4.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    }
    return out;
}

TEST(ShareAdmissionRules, AddressesAreCountedByHost) {
    // An IPv4-mapped IPv6 address must key the same as the plain IPv4 address.
    EXPECT_EQ(shareAddressKey(address("10.0.0.7")), shareAddressKey(address("::ffff:10.0.0.7")));
    EXPECT_NE(shareAddressKey(address("10.0.0.7")), shareAddressKey(address("10.0.0.8")));
    // One IPv6 host is given a /64.
    EXPECT_EQ(shareAddressKey(address("2001:db8:1:2::1")),
              shareAddressKey(address("2001:db8:1:2:ffff::9")));
    EXPECT_NE(shareAddressKey(address("2001:db8:1:2::1")),
              shareAddressKey(address("2001:db8:1:3::1")));
}

// Refused connections stay counted against their address. Serve is given until
// kSharePerAddressLimit connections are counted, Refuse for the next kShareRefusalsPerAddress, and
// Drop after that.
TEST(ShareAdmissionRules, EachAddressHasItsShare) {
    using Verdict = ShareAdmission::Verdict;
    ShareAdmission admission;
    for (unsigned i = 0; i < kSharePerAddressLimit; ++i)
        ASSERT_EQ(admission.admit("a"), Verdict::Serve) << i;
    for (unsigned i = 0; i < kShareRefusalsPerAddress; ++i)
        EXPECT_EQ(admission.admit("a"), Verdict::Refuse) << i;
    EXPECT_EQ(admission.admit("a"), Verdict::Drop);
    EXPECT_EQ(admission.admit("b"), Verdict::Serve) << "another address is not held up";
    // A connection that is closing no longer counts against its address.
    EXPECT_TRUE(admission.linger("a"));
    EXPECT_EQ(admission.admit("a"), Verdict::Refuse);
    // The lingering connection leaves with true, which frees nothing further. The plain leave that
    // follows frees one place, and the next admit fills it again with a refusal.
    admission.leave("a", true);
    admission.leave("a", false);
    EXPECT_EQ(admission.admit("a"), Verdict::Refuse);
    // The kShareRefusalsPerAddress + 1 plain leaves bring the count back under
    // kSharePerAddressLimit, so the next admit is served.
    for (unsigned i = 0; i < kShareRefusalsPerAddress + 1; ++i) admission.leave("a", false);
    EXPECT_EQ(admission.admit("a"), Verdict::Serve);
}

TEST(ShareAdmissionRules, TheTotalIsCappedAndSoIsClosing) {
    using Verdict = ShareAdmission::Verdict;
    ShareAdmission admission;
    for (unsigned i = 0; i < kShareConnectionLimit; ++i)
        ASSERT_EQ(admission.admit("host" + std::to_string(i)), Verdict::Serve) << i;
    // Once the total is reached, a new host is refused rather than served, and the refused
    // connection still counts as open.
    EXPECT_EQ(admission.admit("late"), Verdict::Refuse);
    EXPECT_EQ(admission.open(), kShareConnectionLimit + 1);
    unsigned lingered = 0;
    for (unsigned i = 0; i < kShareConnectionLimit; ++i)
        lingered += admission.linger("host" + std::to_string(i)) ? 1 : 0;
    // Only kShareLingeringLimit connections may linger. For the rest, linger returns false, and
    // they are counted as closed at once.
    EXPECT_EQ(lingered, kShareLingeringLimit);
    EXPECT_EQ(admission.open(), kShareLingeringLimit + 1) << "the others were closed at once";
}

// Peers that always want more, asking in turn as the server's loop does.
TEST(ShareRate, AllPeersTogetherGetTheRateAndEachItsShare) {
    // Three rates, from 100000 B/s to 200 MiB/s, are each tried with 1, 3 and 10 peers. Every
    // request is for 1 GiB, so the budget is always the limit. When nothing is granted, the clock
    // jumps to readyAt, so ten simulated seconds pass with no real waiting.
    for (const std::int64_t rate :
         {std::int64_t{100'000}, std::int64_t{3} << 20, std::int64_t{200} << 20}) {
        for (const int peers : {1, 3, 10}) {
            ShareClock::time_point now{};
            RateBudget budget(rate, now);
            std::vector<std::int64_t> sent(static_cast<std::size_t>(peers));
            const ShareClock::time_point end = now + std::chrono::seconds(10);
            std::size_t turn = 0;
            while (now < end) {
                const std::int64_t got = budget.take(std::int64_t{1} << 30, now);
                if (got == 0) {
                    const ShareClock::time_point ready = budget.readyAt(std::int64_t{1} << 30, now);
                    // readyAt must lie strictly in the future, or this loop would never advance
                    // the clock.
                    ASSERT_GT(ready, now);
                    now = ready;
                    continue;
                }
                EXPECT_LE(got, budget.quantum());
                // Peers are served in strict rotation, one grant per turn.
                sent[turn++ % sent.size()] += got;
            }
            std::int64_t total = 0;
            for (const std::int64_t s : sent) total += s;
            // The total must be within 1% of ten seconds' worth. At 100000 B/s that is 1000000
            // bytes, plus or minus 10000.
            EXPECT_NEAR(static_cast<double>(total), 10.0 * static_cast<double>(rate),
                        0.01 * 10.0 * rate)
                << rate << " B/s, " << peers << " peers";
            // Each peer must end within one quantum of an equal share of the total.
            for (const std::int64_t s : sent)
                EXPECT_NEAR(static_cast<double>(s), static_cast<double>(total) / peers,
                            static_cast<double>(budget.quantum()))
                    << rate << " B/s, " << peers << " peers";
        }
    }
}

TEST(ShareRate, WhatIsGivenBackIsSpentLaterAndQuietTimeSavesLittle) {
    ShareClock::time_point now{};
    RateBudget budget(1'000'000, now);
    // Nothing is saved at construction, so even a 10-byte request gets nothing at the starting
    // instant.
    EXPECT_EQ(budget.take(10, now), 0) << "nothing saved at the start";
    now += std::chrono::seconds(1);
    const std::int64_t first = budget.take(1'000'000, now);
    // A second's worth is saved, yet one take grants at most a quantum.
    EXPECT_EQ(first, budget.quantum());
    budget.giveBack(first);
    // Bytes given back are saved again, so the same take at the same instant gets them back.
    EXPECT_EQ(budget.take(1'000'000, now), first);
    // An idle minute saves a tenth of a second's worth, not a minute's.
    now += std::chrono::minutes(1);
    std::int64_t burst = 0;
    while (const std::int64_t got = budget.take(1'000'000, now)) burst += got;
    // At 1000000 B/s, a tenth of a second is 100000 bytes; the burst may differ from that by one
    // quantum either way.
    EXPECT_LE(burst, 100'000 + budget.quantum());
    EXPECT_GE(burst, 100'000 - budget.quantum());
}

TEST(ShareFiles, PseudoFileSystemsHoldNoRealFiles) {
    // The magic numbers come from linux/magic.h and are the file system types that statfs reports.
    for (const long type : {long{PROC_SUPER_MAGIC}, long{SYSFS_MAGIC}, long{DEBUGFS_MAGIC},
                            long{CGROUP2_SUPER_MAGIC}, long{TRACEFS_MAGIC}})
        EXPECT_FALSE(holdsRealFiles(type)) << std::hex << type;
    for (const long type : {long{EXT4_SUPER_MAGIC}, long{TMPFS_MAGIC}, long{BTRFS_SUPER_MAGIC},
                            long{XFS_SUPER_MAGIC}, long{OVERLAYFS_SUPER_MAGIC}})
        EXPECT_TRUE(holdsRealFiles(type)) << std::hex << type;
}

} // namespace
} // namespace quarn::engine
