// Segmented downloads against the servers and peers users meet: a per-client
// connection limit, a server that asks to come back later, a slow peer, a
// peer that trickles, and a map of many tiny pieces.
#include "libquarn/download/pieces.h"
#include "tests/integration/engine_test_env.h"
#include "tests/support/range_peer.h"
#include "tests/support/scripted_server.h"

#include <cinttypes>
#include <mutex>
#include <regex>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SourcesTest : public EngineTest {
protected:
    // The partial file sits beside the target with ".part" appended. The tiny-pieces test writes
    // its map under the same name plus ".map".
    fs::path part(const Download& d) const { return mapped(d.localFileName).string() + ".part"; }

    // The previous EngineEnv objects are destroyed before new ones are made, so one test's
    // settings do not pile onto another's. An empty peers string means origin only, and the
    // slow-peer arithmetic relies on the default of 4 connections.
    int32_t startWith(const Download& d, const std::string& peers, const char* connections = "4") {
        settings_.clear();
        settings_.emplace_back(std::make_unique<EngineEnv>("QUARN_PEERS", peers.c_str()));
        settings_.emplace_back(std::make_unique<EngineEnv>("QUARN_CONNECTIONS", connections));
        return d.start();
    }

    // Counts non-overlapping regex matches in the access log as it stands at the moment of the
    // call. The log can lag the download, so the callers wait first.
    int count(const std::string& pattern) {
        const std::string log = nginx_.accessLog();
        const std::regex re(pattern);
        return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), re),
                                              std::sregex_iterator()));
    }

    // Kept in the fixture so the variables stay set while the download runs after startWith
    // returns.
    std::vector<std::unique_ptr<EngineEnv>> settings_;
};

TEST_F(SourcesTest, APerClientConnectionLimitIsLearnedNotFatal) {
    const std::string bytes = serve("limited_site", "sample.bin", 24 * kMiB);
    const Download d = request("limited_site", "sample.bin", 24 * kMiB);
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    // Waits for a 200 or 206 for the file to reach the log, so the 503 counts below are not read
    // too early.
    ASSERT_TRUE(waitFor([&] { return count("20[06] \"GET /limited_site/sample.bin ") > 0; }, 60s));
    // The extra connections were refused, and not tried again and again.
    EXPECT_GE(count("503 \"GET /limited_site/sample.bin "), 1) << nginx_.accessLog();
    // A limit of 8 lets the engine hit the per-client limit a few times while learning it, but not
    // retry without end.
    EXPECT_LE(count("503 \"GET /limited_site/sample.bin "), 8) << nginx_.accessLog();
}

TEST_F(SourcesTest, RetryAfterIsHonouredBeforeTheSourceIsAskedAgain) {
    const std::string bytes = sampleBytes(200 * 1024, 3);
    std::mutex mutex;
    std::vector<Clock::time_point> asked;
    ScriptedServer server([&](const ScriptedRequest& r, Reply& reply) {
        // Metalink lookups get a 404 and return before being recorded, so asked holds only
        // requests for the data.
        if (r.line.find(".meta4") != std::string::npos) {
            reply.send(head("404 Not Found", {"Content-Length: 0"}));
            return;
        }
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex);
            asked.push_back(Clock::now());
            // n is taken under the lock, so concurrent requests each see their own position in
            // asked.
            n = asked.size();
        }
        if (n == 1) {
            reply.send(head("503 Service Unavailable", {"Retry-After: 1", "Content-Length: 0"}));
            return;
        }
        // send returns a bool, and the body is sent only if the head went out.
        reply.send(head("200 OK", {"Content-Length: " + std::to_string(bytes.size())})) &&
            reply.send(bytes);
    });
    Download d = request("test_site", "sample.bin", static_cast<int64_t>(bytes.size()));
    d.server = server.endpoint();
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    std::lock_guard lock(mutex);
    // Exactly two requests, the refused one and the one that succeeded, and the gap between them
    // must cover the Retry-After of 1 s.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_GE(asked[1] - asked[0], 1s) << "asked again before its Retry-After";
}

// A peer at 100 KB/s, or one that sends 3.5 MB and then a byte every 5 s,
// beside an origin that serves 4 MB/s per connection: the download does not
// wait for either.
struct SlowPeer {
    const char* name;
    // Crawling passes 100 * 1000 with trickleAfter -1. Trickling passes 0 with trickleAfter 3500 *
    // 1000, the 3.5 MB of the comment above.
    int64_t bytesPerSecond;
    int64_t trickleAfter;
};

class SlowPeers : public SourcesTest, public ::testing::WithParamInterface<SlowPeer> {};

TEST_P(SlowPeers, HandTheirWorkOverToFasterSources) {
    const std::string bytes = serve("capped_site", "sample.bin", 48 * kMiB);
    publishDocument("capped_site", "sample.bin", bytes);
    RangePeer peer({bytes, GetParam().bytesPerSecond, GetParam().trickleAfter});
    const Download d = request("capped_site", "sample.bin", 48 * kMiB);
    ASSERT_EQ(startWith(d, peer.endpoint()), 0);
    // At 4 x 4 MB/s the origin alone takes about 13 s; a peer holding its
    // range to the end would take minutes.
    ASSERT_EQ(waitForEnd(45s), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    // The origin alone could complete the download. This check shows the peer was really given
    // work and then overtaken.
    EXPECT_GE(peer.gets(), 1u) << "the peer was never asked";
}

// The third argument names each instance after its name field, giving .../Crawling and
// .../Trickling.
INSTANTIATE_TEST_SUITE_P(Engine, SlowPeers,
                         ::testing::Values(SlowPeer{"Crawling", 100 * 1000, -1},
                                           SlowPeer{"Trickling", 0, 3500 * 1000}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(SourcesTest, AMapOfManyTinyPiecesTakesAFewRequests) {
    const std::string bytes = serve("open_site", "sample.bin", 20 * kMiB);
    const Download d = request("open_site", "sample.bin", 20 * kMiB);
    engine::MapIdentity id;
    id.server = "http://" + d.server;
    id.site = d.site;
    id.file = d.serverFileName;
    id.size = d.fileSize;
    engine::RangeSet have;
    // A 100-byte run starts every 200 bytes: 20 * 1048576 / 200 = 104857.6, so there are 104858
    // runs, as checked below.
    for (int64_t at = 0; at < 20 * kMiB; at += 200) have.add(at, at + 100);
    fs::create_directories(part(d).parent_path());
    // The whole content is already in the part file, so the bytes the map marks as present are
    // correct, and only the 100-byte gaps are missing.
    writeFile(part(d), bytes);
    writeFile(part(d).string() + ".map", engine::serialiseMap(id, have));
    ASSERT_EQ(have.runCount(), 104858u);
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    ASSERT_TRUE(waitFor([&] { return count("GET /open_site/sample.bin ") > 0; }, 60s));
    // With 104858 gaps, one GET per gap would far exceed 12, so the engine must merge neighbouring
    // gaps into a few ranged requests.
    EXPECT_LE(count("GET /open_site/sample.bin "), 12) << "one request per tiny piece";
}

} // namespace
} // namespace quarn::test
