// The engine's tracker client against a real opentracker in whitelist mode
// (peers finding each other, refusals, stops), and against scripted servers
// and sockets for what opentracker will not do: be down, hang, lie, and
// show the order of the events it was told.
#include "libquarn/base/tls.h"
#include "libquarn/tracker/tracker.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/opentracker_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/sockets.h"
#include "tests/support/tls_certs.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Parsed once and shared by every test; SetUp whitelists its hex form, so it is the only key this
// opentracker serves.
const TrackerKey& sharedKey() {
    static const TrackerKey key = *trackerKey("test_site", "d4301f3edae670bde22305e444e4c2a1");
    return key;
}

// Peers may be asked for again at once, so a test need not wait out
// opentracker's min interval (about 15 minutes).
TrackerOptions eager() {
    TrackerOptions options;
    options.limits.shortestMinInterval = 0s;
    options.limits.longestMinInterval = 0s;
    return options;
}

// Only a hang fails it: far beyond the stop's own deadline, far below an
// announce made to outlast it.
constexpr auto kHangGuard = 60s;

// Steady-clock time of one call, used to show that a client's destruction ends well within
// kHangGuard.
template <class Call> Clock::duration timed(Call call) {
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

class TrackerWithOpentracker : public ::testing::Test {
protected:
    // Whitelist mode: opentracker accepts only sharedKey's hex, which is why
    // AKeyNotWhitelistedGetsTheTrackersReason gets a refusal.
    void SetUp() override { tracker_.start({toHex(sharedKey())}); }
    test::OpentrackerServer tracker_;
};

TEST_F(TrackerWithOpentracker, TwoEnginesFindEachOtherAndNotThemselves) {
    TrackerClient a(tracker_.announceUrl(), eager());
    TrackerClient b(tracker_.announceUrl(), eager());
    // Each client draws its own peer id, so the two count as separate peers.
    EXPECT_NE(a.peerId(), b.peerId());

    TrackerDownload fromA = a.startDownload(sharedKey(), 50001, 1000);
    // A failing assertion prints the last error, so a refused or unreachable tracker shows its
    // cause instead of a bare timeout.
    ASSERT_TRUE(test::waitFor([&] { return fromA.answers() >= 1; })) << fromA.lastError();
    // opentracker lists the asker itself too: the client leaves it out.
    EXPECT_TRUE(fromA.peers().empty());

    TrackerDownload fromB = b.startDownload(sharedKey(), 50002, 1000);
    ASSERT_TRUE(test::waitFor([&] { return fromB.answers() >= 1; })) << fromB.lastError();
    // B sees only the port that A registered with its started announce.
    EXPECT_EQ(fromB.peers(), std::vector<std::string>{"127.0.0.1:50001"});

    // wantPeers makes A announce again, so answers goes from 1 to 2 and the list now holds B's
    // port.
    fromA.wantPeers();
    ASSERT_TRUE(test::waitFor([&] { return fromA.answers() >= 2; })) << fromA.lastError();
    EXPECT_EQ(fromA.peers(), std::vector<std::string>{"127.0.0.1:50002"});
    EXPECT_EQ(fromA.lastError(), "");
    EXPECT_EQ(a.lastError(), "");
}

TEST_F(TrackerWithOpentracker, ARegistrationIsFoundByADownload) {
    TrackerClient sharer(tracker_.announceUrl(), eager());
    TrackerClient fetcher(tracker_.announceUrl(), eager());
    sharer.announceShare(sharedKey(), 48081);
    // Waiting for the sharer's first answer orders the announces; otherwise the fetcher's started
    // could arrive first and get an empty list.
    ASSERT_TRUE(test::waitFor([&] { return sharer.answers(sharedKey()) >= 1; }))
        << sharer.lastError();
    TrackerDownload download = fetcher.startDownload(sharedKey(), 48082, 1000);
    ASSERT_TRUE(test::waitFor([&] { return download.answers() >= 1; })) << download.lastError();
    EXPECT_EQ(download.peers(), std::vector<std::string>{"127.0.0.1:48081"});
}

TEST_F(TrackerWithOpentracker, StoppedRemovesThePeer) {
    TrackerClient a(tracker_.announceUrl(), eager());
    TrackerClient b(tracker_.announceUrl(), eager());
    b.announceShare(sharedKey(), 50002);
    ASSERT_TRUE(test::waitFor([&] { return b.answers(sharedKey()) >= 1; })) << b.lastError();
    TrackerDownload fromA = a.startDownload(sharedKey(), 50001, 1000);
    ASSERT_TRUE(test::waitFor([&] { return fromA.answers() >= 1; })) << fromA.lastError();
    ASSERT_EQ(fromA.peers(), std::vector<std::string>{"127.0.0.1:50002"});

    b.withdrawShare(sharedKey());
    // withdrawShare sends the stopped event; announcing() turns false once that announce has
    // ended, which is when its error can be checked.
    ASSERT_TRUE(test::waitFor([&] { return !b.announcing(sharedKey()); }));
    EXPECT_EQ(b.lastError(), ""); // the stop was heard

    fromA.wantPeers();
    ASSERT_TRUE(test::waitFor([&] { return fromA.answers() >= 2; })) << fromA.lastError();
    EXPECT_EQ(fromA.peers(), std::vector<std::string>{});
}

TEST_F(TrackerWithOpentracker, ShutdownTellsTheTrackerStopped) {
    TrackerClient a(tracker_.announceUrl(), eager());
    TrackerDownload fromA = a.startDownload(sharedKey(), 50001, 1000);
    ASSERT_TRUE(test::waitFor([&] { return fromA.answers() >= 1; })) << fromA.lastError();
    {
        // B exists only in this block, so its stopped goes out at the closing brace, before A's
        // third announce.
        TrackerClient b(tracker_.announceUrl(), eager());
        b.announceShare(sharedKey(), 50002);
        ASSERT_TRUE(test::waitFor([&] { return b.answers(sharedKey()) >= 1; })) << b.lastError();
        fromA.wantPeers();
        ASSERT_TRUE(test::waitFor([&] { return fromA.answers() >= 2; })) << fromA.lastError();
        EXPECT_EQ(fromA.peers(), std::vector<std::string>{"127.0.0.1:50002"});
    } // B's client goes, and says so before it returns
    fromA.wantPeers();
    // Three answers: A's started, the re-announce inside the block, and this one.
    ASSERT_TRUE(test::waitFor([&] { return fromA.answers() >= 3; })) << fromA.lastError();
    EXPECT_EQ(fromA.peers(), std::vector<std::string>{});
}

TEST_F(TrackerWithOpentracker, AKeyNotWhitelistedGetsTheTrackersReason) {
    TrackerClient client(tracker_.announceUrl(), eager());
    // Same site, but a key whose hex is not in the whitelist set by SetUp.
    const TrackerKey other = *trackerKey("test_site", "00000000000000000000000000000000");
    TrackerDownload download = client.startDownload(other, 50001, 1000);
    ASSERT_TRUE(test::waitFor([&] { return !download.lastError().empty(); }));
    // The tracker's own failure reason, passed through with a "tracker: " prefix.
    EXPECT_EQ(download.lastError(),
              "tracker: Requested download is not authorized for use with this tracker.");
    EXPECT_EQ(client.lastError(), download.lastError());
    // A refusal counts as no answer and leaves the peer list empty.
    EXPECT_EQ(download.answers(), 0u);
    EXPECT_TRUE(download.peers().empty());
}

// What the scripted tracker was asked, one map of parameters per request.
std::vector<std::map<std::string, std::string>> asked(const test::ScriptedServer& server) {
    // Splits each request line between its '?' and its last space into name/value pairs, with
    // values still percent-escaped. "GET /announce?passkey=p1&port=6881 HTTP/1.1" gives {passkey:
    // p1, port: 6881}; a repeated name keeps its last value.
    std::vector<std::map<std::string, std::string>> out;
    for (const test::ScriptedRequest& request : server.requests()) {
        std::map<std::string, std::string> parameters;
        const std::string& line = request.line; // GET /announce?... HTTP/1.1
        const std::size_t query = line.find('?'), end = line.rfind(' ');
        std::string_view rest(line.data() + query + 1, end - query - 1);
        while (!rest.empty()) {
            const std::string_view pair = rest.substr(0, rest.find('&'));
            const std::size_t equals = pair.find('=');
            parameters[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
            // The min stops the last pair, which has no '&' after it, from removing one character
            // more than rest holds.
            rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
        }
        out.push_back(parameters);
    }
    return out;
}

// Percent-escapes undone, so escapes of either case compare equal.
std::string decoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            // The two hex digits after '%' become one byte, so "%3a" and "%3A" both give ':'.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

void answerEmpty(const test::ScriptedRequest&, test::Reply& reply) {
    // Bencoded: a dictionary with a 1800-second interval and an empty compact peer string, which
    // is a valid answer with no peers.
    const std::string body = "d8:intervali1800e5:peers0:e";
    reply.send(test::head("200 OK", {"Content-Length: " + std::to_string(body.size())}) + body);
}

TEST(TrackerEvents, StartedThenCompletedThenStopped) {
    test::ScriptedServer server(&answerEmpty);
    const std::string encodedKey = test::encodedKey(toHex(sharedKey()));
    {
        // The passkey in the URL's own query must reach every request, as the last check of the
        // loop asserts.
        TrackerClient client("http://" + server.endpoint() + "/announce?passkey=p1");
        TrackerDownload download = client.startDownload(sharedKey(), 6881, 1000);
        ASSERT_TRUE(test::waitFor([&] { return download.answers() >= 1; }));
        // update sends nothing by itself: the server sees five requests, and each carries an
        // event.
        download.update(400, 600);
        download.completed();
        ASSERT_TRUE(test::waitFor([&] { return download.answers() >= 2; }));
        download.stopped();
        ASSERT_TRUE(test::waitFor([&] { return !client.announcing(sharedKey()); }));

        // The same key registered as a share announces left 0 and downloaded 0, as the last two
        // rows show.
        client.announceShare(sharedKey(), 7000);
        ASSERT_TRUE(test::waitFor([&] { return client.answers(sharedKey()) >= 1; }));
    } // the client goes: stopped for the registration

    const auto requests = asked(server);
    // Started, completed and stopped for the download, then started for the share, then the
    // stopped sent by the client's destructor.
    ASSERT_EQ(requests.size(), 5u);
    const struct {
        const char* event;
        const char* left;
        const char* downloaded;
        const char* port;
    } expected[] = {
        {"started", "1000", "0", "6881"}, {"completed", "0", "600", "6881"},
        {"stopped", "0", "600", "6881"},  {"started", "0", "0", "7000"},
        {"stopped", "0", "0", "7000"},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        const auto value = [&](const char* name) {
            // A missing parameter reads "(none)", so its absence fails as a readable value rather
            // than by at() throwing.
            return r.count(name) != 0 ? r.at(name) : std::string("(none)");
        };
        EXPECT_EQ(value("event"), expected[i].event) << i;
        EXPECT_EQ(value("left"), expected[i].left) << i;
        EXPECT_EQ(value("downloaded"), expected[i].downloaded) << i;
        EXPECT_EQ(value("port"), expected[i].port) << i;
        // Both sides are decoded, since the key's bytes may be escaped in either case.
        EXPECT_EQ(decoded(value("info_hash")), decoded(encodedKey)) << i;
        // One client, so one peer id across all requests.
        EXPECT_EQ(value("peer_id"), requests[0].at("peer_id")) << i;
        EXPECT_EQ(value("compact"), "1") << i;
        EXPECT_EQ(value("numwant"), "50") << i;
        EXPECT_EQ(value("passkey"), "p1") << i;
    }
}

// A tracker that misbehaves, and what the client makes of it: the announce
// ends within its bound, the cause is short, the shutdown does not hang.
struct Misbehaving {
    const char* name;
    const char* cause;
};

void checkMisbehaving(const std::string& url, const std::string& cause) {
    // Held in an optional so that reset() can time the destruction on its own.
    std::optional<TrackerClient> client;
    client.emplace(url);
    // A share plus a download of another key, so the shutdown has two announces to end.
    client->announceShare(sharedKey(), 7000);
    TrackerDownload download =
        client->startDownload(*trackerKey("s", std::string(32, 'a')), 7000, 100);
    // These are called while the first announce is still going, to show that none of them waits or
    // throws.
    download.update(50, 50);
    download.wantPeers();
    download.peers();
    // The default bound of a whole announce is 5 s.
    ASSERT_TRUE(test::waitFor([&] { return !download.lastError().empty(); }, 60s));
    EXPECT_EQ(download.lastError(), cause);
    EXPECT_TRUE(download.peers().empty());
    download.completed();
    EXPECT_LT(timed([&] { client.reset(); }), kHangGuard);
}

// A caller never waits for the tracker: every call returns while an
// announce to a tracker that never answers is still under way, and the
// shutdown cuts it at the stop's deadline instead of waiting it out. How
// long the calls take is left to load; only the order is asserted.
TEST(TrackerMisbehaving, NoCallWaitsForATrackerThatNeverAnswers) {
    test::LoopbackListener blackhole; // accepts in the kernel, never answers
    TrackerOptions options;
    // Ten minutes far outlasts kHangGuard, so a shutdown under 60 s shows the announce was cut
    // rather than waited out.
    options.connectTimeout = options.announceTimeout = 10min;
    std::optional<TrackerClient> client;
    client.emplace("http://127.0.0.1:" + std::to_string(blackhole.port()) + "/announce", options);
    client->announceShare(sharedKey(), 7000);
    TrackerDownload download =
        client->startDownload(*trackerKey("s", std::string(32, 'a')), 7000, 100);
    download.update(50, 50);
    download.wantPeers();
    EXPECT_TRUE(download.peers().empty());
    download.completed();
    EXPECT_EQ(download.lastError(), "") << "a call waited for the announce to end";
    EXPECT_LT(timed([&] { client.reset(); }), kHangGuard) << "the shutdown waited out the announce";
}

TEST(TrackerMisbehaving, DownIsConnectionRefused) {
    // A loopback port with nothing started on it, so the connect is refused.
    checkMisbehaving("http://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/announce",
                     "tracker: connection refused");
}

TEST(TrackerMisbehaving, ABlackholeTimesOut) {
    test::LoopbackListener blackhole; // accepts in the kernel, never answers
    checkMisbehaving("http://127.0.0.1:" + std::to_string(blackhole.port()) + "/announce",
                     "tracker: timed out");
}

TEST(TrackerMisbehaving, ASlowAnswerTimesOut) {
    test::ScriptedServer server([](const test::ScriptedRequest&, test::Reply& reply) {
        // The head promises 100 bytes, but only 11 follow before a 60 s pause, which is past the 5
        // s bound.
        reply.send(test::head("200 OK", {"Content-Length: 100"}) + "d8:interval");
        reply.pause(60s);
    });
    checkMisbehaving("http://" + server.endpoint() + "/announce", "tracker: timed out");
}

TEST(TrackerMisbehaving, GarbageIsABadReply) {
    test::ScriptedServer server([](const test::ScriptedRequest&, test::Reply& reply) {
        const std::string body = "<html><body>It works!</body></html>";
        // The body starts with '<', which begins no bencoded value; hence byte 0.
        reply.send(test::head("200 OK", {"Content-Length: " + std::to_string(body.size())}) + body);
    });
    checkMisbehaving("http://" + server.endpoint() + "/announce",
                     "tracker: bad reply: not bencoded: not a value at byte 0");
}

TEST(TrackerMisbehaving, AnErrorStatusIsNamed) {
    test::ScriptedServer server([](const test::ScriptedRequest&, test::Reply& reply) {
        reply.send(test::head("404 Not Found", {"Content-Length: 0"}));
    });
    checkMisbehaving("http://" + server.endpoint() + "/announce", "tracker: HTTP 404");
}

std::string compactReply(int peers) {
    std::string list;
    for (int i = 0; i < peers; ++i) {
        const char peer[6] = {
            10,   static_cast<char>(i >> 16), static_cast<char>(i >> 8), static_cast<char>(i),
            0x1a, static_cast<char>(0xe1)};
        list.append(peer, 6);
    }
    // The peer string is length-prefixed as bencode requires: 100000 peers make 600000 bytes.
    return "d8:intervali1800e5:peers" + std::to_string(list.size()) + ":" + list + "e";
}

TEST(TrackerMisbehaving, HundredThousandPeersAreNotRead) {
    test::ScriptedServer server([](const test::ScriptedRequest&, test::Reply& reply) {
        const std::string body = compactReply(100000);
        reply.send(test::head("200 OK", {"Content-Length: " + std::to_string(body.size())}) + body);
    });
    // The size is declared in the head, so the reply can be refused on that alone.
    checkMisbehaving("http://" + server.endpoint() + "/announce", "tracker: reply too large");
}

TEST(TrackerMisbehaving, HundredThousandPeersWithoutALengthAreNotReadEither) {
    test::ScriptedServer server([](const test::ScriptedRequest&, test::Reply& reply) {
        // With no Content-Length the body runs to the close, so the limit must hold on the bytes
        // as they are read.
        reply.send(test::head("200 OK", {}) + compactReply(100000)); // ends at the close
    });
    checkMisbehaving("http://" + server.endpoint() + "/announce", "tracker: reply too large");
}

TEST(TrackerMisbehaving, ManyPeersAreCutToWhatADownloadTakes) {
    test::ScriptedServer server([](const test::ScriptedRequest&, test::Reply& reply) {
        // About 240000 bytes here are read in full, while about 600000 above are refused, so the
        // reply limit lies between the two.
        const std::string body = compactReply(40000); // within the size a reply may have
        reply.send(test::head("200 OK", {"Content-Length: " + std::to_string(body.size())}) + body);
    });
    TrackerClient client("http://" + server.endpoint() + "/announce");
    TrackerDownload download = client.startDownload(sharedKey(), 7000, 100);
    ASSERT_TRUE(test::waitFor([&] { return download.answers() >= 1; })) << download.lastError();
    const std::vector<std::string> peers = download.peers();
    ASSERT_EQ(peers.size(), tracker::kMaxPeers);
    EXPECT_EQ(peers.front(), "10.0.0.0:6881");
}

TEST(TrackerTls, CertificatesAreVerifiedAsDownloadsDo) {
    const test::TestCertificates certificates;
    test::NginxOptions options;
    options.tls.certificate = certificates.valid.certificate;
    options.tls.key = certificates.valid.key;
    options.locations.push_back(
        {"/announce", "", "", 0, false,
         "default_type text/plain; return 200 \"d8:intervali1800e5:peers0:e\";"});
    test::NginxServer nginx;
    nginx.start(options);
    const std::string url = "https://127.0.0.1:" + std::to_string(nginx.port()) + "/announce";
    // The trust a start or a registration sets for every handle of the engine.
    {
        // An empty trust leaves the test certificate unverified, so the announce fails.
        setTlsTrust({});
        TrackerClient client(url);
        TrackerDownload download = client.startDownload(sharedKey(), 7000, 100);
        ASSERT_TRUE(test::waitFor([&] { return !download.lastError().empty(); }));
        EXPECT_EQ(download.lastError(), "tracker: certificate not trusted");
    }
    {
        // With the test CA as trust, the same certificate now verifies.
        setTlsTrust({certificates.caFile().string(), "", ""});
        TrackerClient client(url);
        TrackerDownload download = client.startDownload(sharedKey(), 7000, 100);
        const bool answered = test::waitFor([&] { return download.answers() >= 1; });
        // Reset before the assertion, because a failed ASSERT returns early and would leave this
        // process-wide trust in place for later tests.
        setTlsTrust({});
        ASSERT_TRUE(answered) << download.lastError();
    }
}

TEST(TrackerClientUrl, OnlyHttpAndHttps) {
    // Only http and https are accepted; any other scheme, or an empty URL, throws at construction.
    EXPECT_THROW(TrackerClient("udp://127.0.0.1:6969/announce"), std::invalid_argument);
    EXPECT_THROW(TrackerClient(""), std::invalid_argument);
}

} // namespace
} // namespace quarn::engine
