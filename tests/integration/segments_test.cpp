// Large files come in pieces over several connections, from the server and
// from peers' share servers; pieces survive stops and crashes in the map
// beside the .part.
#include "libquarn/download/pieces.h"
#include "tests/integration/engine_test_env.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

#include <cinttypes>
#include <csignal>
#include <optional>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// Range starts of the 206 answers nginx logged for `path`.
std::set<int64_t> rangeStarts(const std::string& log, const std::string& path) {
    // The path goes into the pattern as it stands, so its dots match any character. The capture is
    // the first byte of the asked range: range="bytes=6291456-" gives 6291456. Only 206 lines
    // count, so a 200 for the whole file adds no start.
    std::set<int64_t> starts;
    const std::regex line("206 \"GET " + path + " HTTP/1.1\" range=\"bytes=([0-9]+)-");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        starts.insert(std::stoll((*it)[1]));
    return starts;
}

// Sums every sent= field in the whole log, whatever the path or status. Tests wait until it
// reaches the file's size, so they know every answer has been logged.
int64_t bytesSent(const std::string& log) {
    int64_t sum = 0;
    const std::regex sent("sent=([0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), sent); it != std::sregex_iterator();
         ++it)
        sum += std::stoll((*it)[1]);
    return sum;
}

// Test helpers that find the .part and its map for a download and start it with the peers and
// connection count set in the environment.
class SegmentsTest : public EngineTest {
protected:
    // The map's name adds ".map" to the .part's name, so a local x.bin has x.bin.part and
    // x.bin.part.map.
    fs::path part(const Download& d) const { return mapped(d.localFileName).string() + ".part"; }
    fs::path map(const Download& d) const { return part(d).string() + ".map"; }

    // Starts with these peers and connections, which stay set until the
    // next start or the test's end (both stop the download first).
    int32_t startWith(const Download& d, const std::string& peers, const char* connections = "4") {
        // Resetting first destroys the previous EngineEnv objects before new ones of the same
        // names are made, so two never exist at once.
        connections_.reset();
        peers_.reset();
        peers_.emplace("QUARN_PEERS", peers.c_str());
        connections_.emplace("QUARN_CONNECTIONS", connections);
        // The caller asserts 0 from this.
        return d.start();
    }

    // What the map beside the .part claims, read as the engine reads it.
    // A map read while the engine rewrites it may be torn: `quiet` takes that as no claim.
    engine::RangeSet claims(const Download& d, bool quiet = false) const {
        engine::MapIdentity id;
        id.server = "http://" + d.server;
        id.site = d.site;
        id.file = d.serverFileName;
        id.size = d.fileSize;
        const engine::ParsedMap m = engine::parseMap(readFile(map(d)), id, d.fileSize);
        // When quiet, a map that does not fit is no failure, and whatever `have` holds is returned
        // unchecked.
        if (!quiet) {
            EXPECT_EQ(m.fit, engine::ParsedMap::Fit::Fits);
        }
        return m.have;
    }

    // Every byte the map claims is on disk and right.
    void expectMapHonest(const Download& d, const std::string& file) const {
        const std::string bytes = readFile(part(d));
        const engine::RangeSet claimed = claims(d);
        // Runs are half-open, [from, to): the run [0, 1048576) compares the first MiB.
        for (const auto& [from, to] : claimed.runs()) {
            const auto start = static_cast<std::size_t>(from),
                       length = static_cast<std::size_t>(to - from);
            // ASSERT returns from this void method, so the compare below never reads past the end
            // of the .part.
            ASSERT_LE(start + length, bytes.size()) << "claims bytes past the end of the .part";
            EXPECT_TRUE(bytes.compare(start, length, file, start, length) == 0)
                << "bytes at " << from;
        }
    }

private:
    std::optional<EngineEnv> peers_, connections_;
};

// With 4 connections on 24 MiB, the pieces start at 0, 6, 12 and 18 MiB. On completion the map is
// gone and exactly the file's size was received.
TEST_F(SegmentsTest, ConnectionsFetchPiecesInParallelAndTakeOverTheSlowOne) {
    const std::string bytes = serve("steal_site", "sample.bin", 24 * kMiB);
    const Download d = request("steal_site", "sample.bin", 24 * kMiB);
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    EXPECT_FALSE(fs::exists(map(d)));
    EXPECT_EQ(poll().received, 24 * kMiB);

    // Waits because the log may trail the download. It holds every answer only once the sent=
    // fields add up to the file's size.
    ASSERT_TRUE(waitFor([&] { return bytesSent(nginx_.accessLog()) >= 24 * kMiB; }, 60s));
    const std::set<int64_t> starts = rangeStarts(nginx_.accessLog(), "/steal_site/sample.bin");
    for (const int64_t piece : {int64_t{0}, 6 * kMiB, 12 * kMiB, 18 * kMiB})
        EXPECT_TRUE(starts.count(piece)) << "no request for the piece at " << piece;
    // The first piece crawls: the others must have taken over part of it.
    EXPECT_TRUE(std::any_of(starts.begin(), starts.end(), [](int64_t s) {
        // A start strictly inside the first 6 MiB can only come from a connection that asked for
        // the rest of the first piece.
        return s > 0 && s < 6 * kMiB;
    })) << nginx_.accessLog();
}

TEST_F(SegmentsTest, ServerIgnoringRangesGetsOneConnection) {
    const std::string bytes = serve("whole_site", "sample.bin", 12 * kMiB);
    const Download d = request("whole_site", "sample.bin", 12 * kMiB);
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    // The log gains its sent= field only after an answer, so the count below waits for the
    // download's request to be logged.
    ASSERT_TRUE(
        waitFor([&] { return nginx_.accessLog().find("sent=") != std::string::npos; }, 60s));
    const std::string log = nginx_.accessLog();
    // Matches GET lines whatever their status, so a second request, ranged or not, would make the
    // count 2.
    const std::regex request("\"GET /whole_site/sample.bin HTTP");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), request),
                            std::sregex_iterator()),
              1)
        << log;
}

TEST_F(SegmentsTest, APeerAndTheServerShareTheWork) {
    const std::string bytes = serve("capped_site", "sample.bin", 32 * kMiB);
    writeFile(tmp_ / "offered.bin", bytes);
    // The port is taken free here and passed to --listen. The download starts only once the share
    // process accepts connections on it.
    const uint16_t port = freeLoopbackPort();
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    Child peer({QUARN_CLI_BINARY, "share", "--site", "capped_site", "--hash", kHash,
                (tmp_ / "offered.bin").string(), "--listen", listen},
               {});
    ASSERT_TRUE(waitFor([&] { return acceptsConnections(port); }, 60s))
        << "quarn share did not listen";

    const Download d = request("capped_site", "sample.bin", 32 * kMiB);
    // No document beside the file: the peer is used because it is trusted.
    const EngineEnv trusted("QUARN_TRUST_PEERS", "1");
    ASSERT_EQ(startWith(d, listen), 0);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    ASSERT_TRUE(waitFor([&] { return !nginx_.accessLog().empty(); }, 60s));
    // nginx sending less than the 32 MiB shows that the peer delivered the rest.
    EXPECT_LT(bytesSent(nginx_.accessLog()), 32 * kMiB) << "the peer served nothing";
}

// A peer of our own, serving the file's ranges as told.
struct PeerBehaviour {
    const char* name;
    int64_t advertised; // Content-Length of HEAD; 0: the file's size
    bool dieMidway;     // GET: half the range, then the connection drops
    bool wrongRange;    // GET: Content-Range of other bytes
};

// Runs the test below once for each PeerBehaviour in the instantiation.
class FailingPeers : public SegmentsTest, public ::testing::WithParamInterface<PeerBehaviour> {};

TEST_P(FailingPeers, AreDroppedAndTheOthersFinish) {
    const PeerBehaviour& b = GetParam();
    const std::string bytes = serve("capped_site", "sample.bin", 16 * kMiB);
    const auto size = static_cast<int64_t>(bytes.size());
    // HEAD gets the advertised length. GET parses Range: "bytes=100-199" gives first 100 and last
    // 199, a 100-byte body. With no Range, or "bytes=100-", the defaults or the file's end stand.
    ScriptedServer peer([&](const ScriptedRequest& r, Reply& reply) {
        if (r.line.rfind("HEAD ", 0) == 0) {
            reply.send(head("200 OK", {"Content-Length: " +
                                       std::to_string(b.advertised ? b.advertised : size)}));
            return;
        }
        int64_t first = 0, last = size - 1;
        std::sscanf(r.header("range").c_str(), "bytes=%" SCNd64 "-%" SCNd64, &first, &last);
        // The body stays the right bytes while the head names others: a request for 0-99 is
        // answered as "bytes 1-100/size".
        const int64_t shown = b.wrongRange ? first + 1 : first;
        std::string body = bytes.substr(static_cast<std::size_t>(first),
                                        static_cast<std::size_t>(last - first + 1));
        // A failed send means the connection is gone, so no body follows.
        if (!reply.send(head("206 Partial Content",
                             {"Content-Range: bytes " + std::to_string(shown) + "-" +
                                  std::to_string(shown + last - first) + "/" + std::to_string(size),
                              "Content-Length: " + std::to_string(body.size())})))
            return;
        // Dying midway sends half the body while Content-Length promises all of it.
        reply.send(b.dieMidway ? body.substr(0, body.size() / 2) : body);
    });
    const Download d = request("capped_site", "sample.bin", size);
    const EngineEnv trusted("QUARN_TRUST_PEERS", "1");
    ASSERT_EQ(startWith(d, peer.endpoint()), 0);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    // No request to the peer may carry authorization, index or hash. header() gives "" when a
    // field is absent.
    for (const ScriptedRequest& r : peer.requests()) {
        EXPECT_EQ(r.header("authorization"), "") << "credentials went to a peer";
        EXPECT_EQ(r.header("index"), "");
        EXPECT_EQ(r.header("hash"), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, FailingPeers,
                         ::testing::Values(PeerBehaviour{"WrongLength", 12345, false, false},
                                           PeerBehaviour{"DiesMidway", 0, true, false},
                                           PeerBehaviour{"WrongContentRange", 0, false, true},
                                           PeerBehaviour{"Healthy", 0, false, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// Both the server and the one peer are free loopback ports with nothing listening on them.
TEST_F(SegmentsTest, NoSourceLeftIsState6) {
    Download d = request("test_site", "sample.bin", 16 * kMiB);
    d.server = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    ASSERT_EQ(startWith(d, "127.0.0.1:" + std::to_string(freeLoopbackPort())), 0);
    EXPECT_EQ(waitForEnd(), QUARN_STATE_SERVER_ERROR);
}

TEST_F(SegmentsTest, KilledRepeatedlyThenResumedIsByteExactAndTheMapNeverLies) {
    // Slow enough (4 MiB/s in all) that a test descheduled between its look
    // at the map and the kill does not find the download finished instead.
    const std::string bytes = serve("slow_site", "sample.bin", 24 * kMiB);
    const Download d = request("slow_site", "sample.bin", 24 * kMiB);
    int64_t last = 0;
    // Three kills, each once the map claims more than 2 MiB beyond the last kill's claim. After
    // each kill, every claimed byte must be on disk and right.
    for (int kill = 0; kill < 3; ++kill) {
        int64_t claimed = 0;
        // The final file appears only on completion, so finding it here means the download ended
        // before this kill.
        ASSERT_FALSE(fs::exists(mapped(d.localFileName))) << "finished before kill " << kill;
        ASSERT_TRUE(killDownloadWhen(
            d,
            [&] {
                std::error_code e;
                // Quiet, because the map may be read while the engine rewrites it. The error_code
                // form of exists does not throw.
                claimed = fs::exists(map(d), e) ? claims(d, true).bytes() : 0;
                return claimed > last + 2 * kMiB;
            },
            60s))
            << "kill " << kill << ": the map claims " << claimed << " bytes, " << last << " before";
        last = claimed;
        expectMapHonest(d, bytes);
    }
    ASSERT_EQ(startWith(d, ""), 0);
    // Right after the restart, the bytes on file already cover at least what the last map claimed.
    EXPECT_GE(poll().fileBytes, last);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    EXPECT_FALSE(fs::exists(map(d)));
    // Claimed bytes are not fetched again: with last at 6 MiB, at most 18 MiB may be received.
    EXPECT_LE(poll().received, 24 * kMiB - last);
}

TEST_F(SegmentsTest, StopKeepsEveryPieceForTheNextStart) {
    const std::string bytes = serve("capped_site", "sample.bin", 24 * kMiB);
    const Download d = request("capped_site", "sample.bin", 24 * kMiB);
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_TRUE(waitFor([] { return poll().fileBytes > 4 * kMiB; }, 60s));
    stopDownload();
    // Read after the stop, so it counts what the stop left on disk. The restart must receive
    // exactly the rest: nothing kept is fetched again, and nothing is lost.
    const int64_t kept = poll().fileBytes;
    expectMapHonest(d, bytes);
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    EXPECT_EQ(poll().received, 24 * kMiB - kept);
}

} // namespace
} // namespace quarn::test
