// The announce as it goes on the wire, the tracker's replies as the engine
// believes them, which peers a download gets, and when the next announce is
// due: all without a socket.
#include "libquarn/tracker/announce.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quarn::engine::tracker {
namespace {

using namespace std::chrono_literals;

// Copies exactly key.size() bytes from the front of the view into a zero-filled key, with no check
// of bytes.size(). Every caller here passes 20 bytes, so the view must hold at least that many.
TrackerKey keyOf(std::string_view bytes) {
    TrackerKey key{};
    std::copy_n(bytes.begin(), key.size(), key.begin());
    return key;
}

// The query's parameters, each value percent-decoded.
std::map<std::string, std::string> parameters(const std::string& url) {
    std::map<std::string, std::string> out;
    // With no '?', find gives npos and npos + 1 wraps to 0, so the whole url is read as the query.
    std::string_view query = std::string_view(url).substr(url.find('?') + 1);
    while (!query.empty()) {
        // A pair runs to the next '&'. For the last pair, find gives npos and substr takes the
        // rest.
        const std::string_view pair = query.substr(0, query.find('&'));
        const std::size_t equals = pair.find('=');
        std::string value;
        // Without an '=', equals + 1 also wraps to 0, and the whole pair becomes both the name and
        // the value.
        for (std::size_t i = equals + 1; i < pair.size(); ++i) {
            // A '%' is decoded only when two bytes follow it inside the pair. For "%41" at the
            // very end, i + 2 is 2, which is below the size of 3, so it is decoded. A shorter tail
            // stays literal.
            if (pair[i] == '%' && i + 2 < pair.size()) {
                // The two hex digits are read in base 16: "FF" gives 255, stored as the byte 0xFF,
                // and "3A" gives ':'.
                value +=
                    static_cast<char>(std::stoi(std::string(pair.substr(i + 1, 2)), nullptr, 16));
                // Skips both hex digits; the loop's ++i then moves past the second one.
                i += 2;
            } else {
                value += pair[i];
            }
        }
        // A name given twice keeps its last value.
        out[std::string(pair.substr(0, equals))] = value;
        // Drops the pair and its '&'. The min stops the last pair, which has no '&' after it, from
        // removing past the end.
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
    }
    return out;
}

// The expected URL shows letters, digits and "-._~" going out as they are, and every other byte as
// an uppercase %XX. So ' ' becomes %20 and '%' becomes %25. The printable peer id needs no
// escapes, and the event comes last.
TEST(AnnounceUrl, EscapesTheRawKeyAndPeerId) {
    AnnounceRequest request;
    request.key = keyOf(std::string_view("\x00\xff %A-._~z\x01\x7f&?#/:\x80\x90\xa0", 20));
    request.peerId = keyOf("-QN1000-abcdefghijkl");
    request.port = 48081;
    request.uploaded = 0;
    request.downloaded = 5;
    request.left = 100;
    request.event = Event::Started;
    EXPECT_EQ(announceUrl("http://t.example:6969/announce", request),
              "http://t.example:6969/announce?info_hash=%00%FF%20%25A-._~z%01%7F%26%3F%23%2F%3A"
              "%80%90%A0&peer_id=-QN1000-abcdefghijkl&port=48081&uploaded=0"
              "&downloaded=5&left=100&compact=1&numwant=50&event=started");

    // Every byte value survives the trip.
    for (int first = 0; first < 256; first += 20) {
        // first takes 0, 20, …, 240: 13 rounds of 20 bytes. In the last round first + i reaches
        // 259, and the char cast wraps it to 0..3, so all 256 byte values are sent at least once.
        std::string bytes;
        for (int i = 0; i < 20; ++i) bytes += static_cast<char>(first + i);
        request.key = keyOf(bytes);
        // parameters() undoes the escaping, so an equal result means no byte was lost or changed.
        const auto got = parameters(announceUrl("http://t/a", request));
        EXPECT_EQ(got.at("info_hash"), bytes) << first;
    }
}

// The rows show that a missing '?' is added, an existing query is joined with '&', and a trailing
// '?' or '&' is not doubled.
TEST(AnnounceUrl, KeepsTheTrackersOwnQuery) {
    AnnounceRequest request;
    request.port = 1;
    const struct {
        const char* base;
        const char* starts;
    } rows[] = {
        {"http://t/announce", "http://t/announce?info_hash="},
        {"http://t/announce?passkey=abc", "http://t/announce?passkey=abc&info_hash="},
        {"http://t/announce?", "http://t/announce?info_hash="},
        {"https://t/a?x=1&", "https://t/a?x=1&info_hash="},
    };
    // rfind with position 0 can only match at the start, so 0 means the URL begins with the
    // expected prefix.
    for (const auto& row : rows)
        EXPECT_EQ(announceUrl(row.base, request).rfind(row.starts, 0), 0u)
            << announceUrl(row.base, request);
    EXPECT_EQ(parameters(announceUrl("http://t/a?passkey=abc", request)).at("passkey"), "abc");
}

// A negative downloaded or left goes out as 0. numwant is capped at 50 and floored at 0.
// Event::None adds no event parameter. A left of 123456789012, past 32 bits, is written whole.
TEST(AnnounceUrl, EventsFiguresAndNumwant) {
    const struct {
        Event event;
        std::int64_t downloaded, left;
        int numwant;
        const char* tail;
    } rows[] = {
        {Event::None, 0, 0, 50, "&left=0&compact=1&numwant=50"},
        {Event::Started, 0, 123456789012, 50,
         "&left=123456789012&compact=1&numwant=50&event=started"},
        {Event::Completed, 7, 0, 50, "&left=0&compact=1&numwant=50&event=completed"},
        {Event::Stopped, 0, 0, 50, "&left=0&compact=1&numwant=50&event=stopped"},
        {Event::None, -5, -1, 1000, "&downloaded=0&left=0&compact=1&numwant=50"},
        {Event::None, 0, 0, -3, "&compact=1&numwant=0"},
    };
    for (const auto& row : rows) {
        AnnounceRequest request;
        request.port = 6881;
        request.event = row.event;
        request.downloaded = row.downloaded;
        request.left = row.left;
        request.numwant = row.numwant;
        const std::string url = announceUrl("http://t/a", request);
        const std::string tail = row.tail;
        // Compares the last tail.size() characters only, so each row checks how the URL ends.
        EXPECT_EQ(url.compare(url.size() - tail.size(), tail.size(), tail), 0) << url;
    }
}

TEST(AnnounceUrl, WhichUrlsAreTrackers) {
    const struct {
        std::string url;
        bool ok;
    } rows[] = {
        {"http://127.0.0.1:6969/announce", true},
        {"HTTPS://tracker.example/announce?passkey=x", true},
        {"http://[::1]:6969/announce", true},
        {"http://t", true},
        {"udp://t:6969/announce", false},
        {"ftp://t/announce", false},
        {"http://", false},
        {"http:///announce", false},
        {"http://t/announce#frag", false},
        {"http://t/ann ounce", false},
        {"http://t/\x01", false},
        {"http://t/\xc3\xa9", false},
        {"t:6969/announce", false},
        {"", false},
        {"http://t/" + std::string(kMaxUrlLength, 'a'), false},
    };
    for (const auto& row : rows) EXPECT_EQ(isAnnounceUrl(row.url), row.ok) << row.url;
}

std::string compact(const std::vector<std::array<std::uint8_t, 6>>& peers) {
    std::string out;
    for (const auto& p : peers) out.append(reinterpret_cast<const char*>(p.data()), 6);
    return "d8:intervali1800e5:peers" + std::to_string(out.size()) + ":" + out + "e";
}

// The port bytes 0x13 0x89 give 19·256 + 137 = 5001, and 0x13 0x88 gives 5000. The peers keep the
// order of the reply.
TEST(AnnounceReply, OpentrackersCompactReply) {
    // As opentracker answers a started announce (captured).
    const char raw[] = "d8:completei1e10:downloadedi0e10:incompletei1e8:intervali1753e"
                       "12:min intervali876e5:peers12:\x7f\x00\x00\x01\x13\x89"
                       "\x7f\x00\x00\x01\x13\x88"
                       "e";
    // sizeof counts the terminating NUL, so it is taken off. The length-taking constructor keeps
    // the embedded 0x00 bytes, which a plain C-string constructor would stop at.
    const std::string body(raw, sizeof raw - 1);
    const ParsedReply parsed = parseReply(body);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.reply.failure.empty());
    EXPECT_EQ(parsed.reply.interval, 1753s);
    EXPECT_EQ(parsed.reply.minInterval, 876s);
    EXPECT_EQ(parsed.reply.peers, (std::vector<Peer>{{"127.0.0.1", 5001}, {"127.0.0.1", 5000}}));
}

TEST(AnnounceReply, DictPeersKeepUsableAddressesOnly) {
    const std::string body = "d8:intervali900e5:peersl"
                             "d2:ip8:10.0.0.77:peer id20:aaaaaaaaaaaaaaaaaaaa4:porti48081ee"
                             "d2:ip3:::14:porti1ee"
                             "d2:ip16:::ffff:192.0.2.14:porti2ee"         // mapped: an IPv4 peer
                             "d2:ip11:example.org4:porti80ee"             // a name
                             "d2:ip7:0.0.0.04:porti80ee"                  // nobody
                             "d2:ip9:224.0.0.14:porti80ee"                // multicast
                             "d2:ip15:255.255.255.2554:porti80ee"         // broadcast
                             "d2:ip2:::4:porti80ee"                       // unspecified
                             "d2:ip6:ff02::4:porti80ee"                   // multicast
                             "d2:ip8:10.0.0.84:porti0ee"                  // port 0
                             "d2:ip8:10.0.0.84:porti65536ee"              // past the ports
                             "d2:ip8:10.0.0.84:port4:6881e"               // port as text
                             "d4:porti80ee"                               // no address
                             "i5e"                                        // not a dict
                             "d2:ip8:10.0.0.77:peer id2:xx4:porti48081ee" // again
                             "ee";
    const ParsedReply parsed = parseReply(body);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.reply.peers,
              (std::vector<Peer>{{"10.0.0.7", 48081}, {"::1", 1}, {"192.0.2.1", 2}}));
}

// 0xbbd1 is 48081 and 0xbbd2 is 48082, so the same address on another port counts as a second
// peer, while the exact repeat is dropped.
TEST(AnnounceReply, CompactPeersDropPortZeroAndBadAddresses) {
    const ParsedReply parsed = parseReply(compact({
        {10, 0, 0, 7, 0xbb, 0xd1},
        {10, 0, 0, 8, 0, 0},         // port 0
        {0, 1, 2, 3, 0, 80},         // 0/8
        {239, 1, 1, 1, 0, 80},       // multicast
        {255, 255, 255, 255, 0, 80}, // broadcast
        {10, 0, 0, 7, 0xbb, 0xd1},   // again
        {10, 0, 0, 7, 0xbb, 0xd2},   // another port: another peer
    }));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.reply.peers, (std::vector<Peer>{{"10.0.0.7", 48081}, {"10.0.0.7", 48082}}));
}

// In the second row, '"' becomes '\'', '\\' becomes '/', and the newline and 0x01 each become '?'.
// The literal is split after \x01 so that the 'e' is not read as one more hex digit of the escape.
// An empty reason gets a text of its own, and the interval and peers beside a refusal are ignored.
// A 400-byte reason is cut to kMaxTextLength - 3 bytes plus "...".
TEST(AnnounceReply, FailureReasonIsTheCause) {
    const struct {
        std::string body;
        std::string failure;
    } rows[] = {
        {"d14:failure reason63:Requested download is not authorized for use with this tracker.e",
         "Requested download is not authorized for use with this tracker."},
        // Refusals carry nothing else that counts, and odd text is cleaned.
        {"d14:failure reason12:no \"such\"\\\n\x01"
         "e",
         "no 'such'/??"},
        {"d8:intervali5e14:failure reason0:5:peers0:e", "refused without a reason"},
        {"d14:failure reason400:" + std::string(400, 'x') + "e",
         std::string(kMaxTextLength - 3, 'x') + "..."},
    };
    for (const auto& row : rows) {
        const ParsedReply parsed = parseReply(row.body);
        ASSERT_TRUE(parsed.ok) << row.body << ": " << parsed.error;
        EXPECT_EQ(parsed.reply.failure, row.failure);
        EXPECT_TRUE(parsed.reply.peers.empty());
    }
}

// A warning is not a failure: the reply still counts as answered.
TEST(AnnounceReply, WarningIsKept) {
    const ParsedReply parsed = parseReply("d15:warning message9:slow down8:intervali60ee");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(parsed.reply.warning, "slow down");
    EXPECT_TRUE(parsed.reply.failure.empty());
}

// The rows show the interval clamped to 15..1800 s. The min interval has a floor of 5 s, is 30 s
// when absent, and never exceeds the interval: an interval of 20 gives 20, not 30. The int64
// extremes clamp the same way as small values.
TEST(AnnounceReply, IntervalsAreClamped) {
    const struct {
        const char* body;
        Seconds interval, minInterval;
    } rows[] = {
        {"d8:intervali1800e12:min intervali900ee", 1800s, 900s},
        {"d8:intervali1e12:min intervali1ee", 15s, 5s},
        {"d8:intervali0ee", 15s, 15s},
        {"d8:intervali-60ee", 15s, 15s},
        {"d8:intervali999999ee", 1800s, 30s},
        {"d8:intervali9223372036854775807e12:min intervali9223372036854775807ee", 1800s, 1800s},
        {"d8:intervali-9223372036854775808e12:min intervali-9223372036854775808ee", 15s, 5s},
        {"d8:intervali60e12:min intervali5000ee", 60s, 60s}, // never beyond the interval
        {"d8:intervali100ee", 100s, 30s},                    // a min interval of our own
        {"d8:intervali20ee", 20s, 20s},
    };
    for (const auto& row : rows) {
        const ParsedReply parsed = parseReply(row.body);
        ASSERT_TRUE(parsed.ok) << row.body << ": " << parsed.error;
        EXPECT_EQ(parsed.reply.interval, row.interval) << row.body;
        EXPECT_EQ(parsed.reply.minInterval, row.minInterval) << row.body;
    }
    // Other limits, as a client may be given; the ceiling wins over the floor.
    IntervalLimits limits;
    limits.shortestMinInterval = 0s;
    limits.longestMinInterval = 0s;
    const ParsedReply parsed = parseReply("d8:intervali1800e12:min intervali900ee", limits);
    ASSERT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.reply.minInterval, 0s);
}

// Peer i is 10.(i>>8).(i & 255).1, and the port bytes 0x1a 0xe1 give 6881. The first peer, i = 0,
// is 10.0.0.1. The list is cut to kMaxReplyPeers, keeping the front of the reply.
TEST(AnnounceReply, ManyPeersAreBounded) {
    std::vector<std::array<std::uint8_t, 6>> many;
    for (int i = 0; i < 40000; ++i)
        many.push_back(
            {10, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1, 0x1a, 0xe1});
    const ParsedReply parsed = parseReply(compact(many));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(parsed.reply.peers.size(), kMaxReplyPeers);
    EXPECT_EQ(parsed.reply.peers.front(), (Peer{"10.0.0.1", 6881}));

    // 100,000 peers do not fit in a reply the engine reads.
    while (many.size() < 100000) many.push_back({10, 1, 1, 1, 0x1a, 0xe1});
    // 100,000 peers make 600,000 bytes in the peers string alone, and the reader refuses the reply
    // by size before any peer is looked at.
    const ParsedReply huge = parseReply(compact(many));
    EXPECT_FALSE(huge.ok);
    EXPECT_NE(huge.error.find("too large"), std::string::npos) << huge.error;

    // As dicts, the count of values is the bound.
    std::string dicts = "d8:intervali60e5:peersl";
    // Each peer dict adds five values: the dict, two keys and two values. 5000 dicts make 25,000
    // values, which passes the count bound before the byte bound.
    for (int i = 0; i < 5000; ++i) dicts += "d2:ip8:10.0.0.14:porti" + std::to_string(i + 1) + "ee";
    dicts += "ee";
    const ParsedReply listed = parseReply(dicts);
    EXPECT_FALSE(listed.ok);
    EXPECT_NE(listed.error.find("too many values"), std::string::npos) << listed.error;
}

// Each row gives the part of the error text expected. "abcde" is 5 bytes, not a multiple of 6. A
// trailing space after the closing 'e' is enough to refuse the reply.
TEST(AnnounceReply, GarbageIsAnError) {
    const struct {
        std::string body;
        const char* error;
    } rows[] = {
        {"", "not bencoded"},
        {"<html><body>502 Bad Gateway</body></html>", "not bencoded"},
        {"d8:intervali1800ee trailing", "not bencoded"},
        {"le", "not a dict"},
        {"i5e", "not a dict"},
        {"de", "no interval"},
        {"d5:peers0:e", "no interval"},
        {"d8:interval4:1800e", "interval not an integer"},
        {"d8:intervali60e12:min interval3:abce", "min interval not an integer"},
        {"d8:intervali60e5:peersi5ee", "neither a string nor a list"},
        {"d8:intervali60e5:peers5:abcdee", "multiple of 6"},
        {"d14:failure reasoni1ee", "failure reason not a string"},
        {"d8:intervali1800e8:intervali60ee", "key twice"},
    };
    for (const auto& row : rows) {
        const ParsedReply parsed = parseReply(row.body);
        EXPECT_FALSE(parsed.ok) << row.body;
        EXPECT_NE(parsed.error.find(row.error), std::string::npos)
            << row.body << ": " << parsed.error;
    }
}

TEST(AnnounceReply, Peers6IsNotRead) {
    // 35 is the literal's length without its NUL. The 18 bytes after "peers6" are handed over but
    // never turn into peers.
    const ParsedReply parsed = parseReply(std::string("d8:intervali60e5:peers0:6:peers618:", 35) +
                                          std::string(18, '\x01') + "e");
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_TRUE(parsed.reply.peers.empty());
}

// Whitespace at both ends is trimmed, including "\r\n". A tab and each byte of the two-byte é
// become '?'. Exactly kMaxTextLength bytes pass untouched; one more is cut to kMaxTextLength - 3
// plus "...".
TEST(DisplayText, PrintableBoundedAndSafeInJson) {
    EXPECT_EQ(displayText("plain words"), "plain words");
    EXPECT_EQ(displayText("  padded\r\n"), "padded");
    EXPECT_EQ(displayText("a\"b\\c\td\xc3\xa9"), "a'b/c?d??");
    EXPECT_EQ(displayText(std::string(kMaxTextLength, 'y')), std::string(kMaxTextLength, 'y'));
    EXPECT_EQ(displayText(std::string(kMaxTextLength + 1, 'y')),
              std::string(kMaxTextLength - 3, 'y') + "...");
}

TEST(ChoosePeers, NeverItselfEachOnceBounded) {
    const std::vector<std::string> self{"127.0.0.1", "10.0.0.5", "::1"};
    const std::vector<Peer> found{
        {"127.0.0.1", 48081}, // itself
        {"127.0.0.1", 48082}, // another engine on this machine
        {"10.0.0.5", 48081},  // itself, as the LAN sees it
        {"10.0.0.6", 48081},  {"::1", 48081},      {"::1", 9},
        {"fe80::1", 48081},   {"10.0.0.6", 48081}, // again
        {"10.0.0.7", 0},
    };
    EXPECT_EQ(choosePeers(found, self, 48081),
              (std::vector<std::string>{"127.0.0.1:48082", "10.0.0.6:48081", "[::1]:9",
                                        "[fe80::1]:48081"}));
    // The fourth argument caps the count, taking from the front.
    EXPECT_EQ(choosePeers(found, self, 48081, 2),
              (std::vector<std::string>{"127.0.0.1:48082", "10.0.0.6:48081"}));
    std::vector<Peer> lots;
    // 300 distinct ports on one address are 300 peers, more than kMaxPeers, so the default cap
    // applies.
    for (std::uint16_t port = 1; port <= 300; ++port) lots.push_back({"10.1.1.1", port});
    EXPECT_EQ(choosePeers(lots, self, 48081).size(), kMaxPeers);
}

TEST(NextAnnounce, WhenTheTrackerIsAskedAgain) {
    const Clock::time_point t0 = Clock::now();
    const IntervalLimits limits;
    // A fresh standing has Started queued, so it is due at once.
    Standing s = freshStanding(limits);
    ASSERT_EQ(s.pending, std::deque<Event>{Event::Started});
    EXPECT_LE(nextAnnounceAt(s, limits), t0); // never announced: at once

    // Answered: the interval, or the min interval when peers are wanted.
    s.pending.clear();
    s.lastAt = t0;
    s.interval = 1800s;
    s.minInterval = 900s;
    EXPECT_EQ(nextAnnounceAt(s, limits), t0 + 1800s);
    s.wantPeers = true;
    // With wantPeers set, the shorter min interval counts instead of the interval.
    EXPECT_EQ(nextAnnounceAt(s, limits), t0 + 900s);
    // An event goes at once.
    s.pending.push_back(Event::Completed);
    EXPECT_EQ(nextAnnounceAt(s, limits), t0);

    // Failures back off, doubling, whatever waits; a stop is not held back.
    const struct {
        int failures;
        Seconds delay;
    } rows[] = {{1, 15s}, {2, 30s}, {3, 60s}, {7, 960s}, {8, 1800s}, {40, 1800s}};
    for (const auto& row : rows) {
        s.failures = row.failures;
        EXPECT_EQ(retryDelay(row.failures, limits), row.delay) << row.failures;
        EXPECT_EQ(nextAnnounceAt(s, limits), t0 + row.delay) << row.failures;
    }
    // A pending Stopped ignores the failure backoff and is due at lastAt.
    s.pending.assign(1, Event::Stopped);
    EXPECT_EQ(nextAnnounceAt(s, limits), t0);
}

} // namespace
} // namespace quarn::engine::tracker
