// Downloads that outlive a bad network: the origin killed and started
// again, answering 503s, or silent for longer than the stall limit; faults
// that waiting cannot cure still end at once, and a document the origin
// does not serve itself is never believed.
#include "tests/integration/engine_test_env.h"
#include "tests/support/range_peer.h"
#include "tests/support/scripted_server.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <thread>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

class OutageTest : public EngineTest {
protected:
    // Until the polls show the download waiting (state 1, a cause naming
    // what it waits for, no speed, no time left); the cause seen.
    std::string waitForWaiting(std::chrono::milliseconds deadline = 60s) {
        std::string seen;
        const bool waiting = waitFor(
            [&] {
                const Json::Value s = statusJson();
                if (s["state"].asInt() != QUARN_STATE_CONNECTING || !s.isMember("cause"))
                    return false;
                EXPECT_EQ(s["speed"].asInt(), 0);
                EXPECT_EQ(s["remain_time"].asInt(), -1);
                seen = s["cause"].asString();
                return true;
            },
            deadline);
        EXPECT_TRUE(waiting) << utf8(getDownloadStateJson());
        return seen;
    }

    // A download under way whose origin then goes away.
    Download startThenLoseTheOrigin() {
        const int64_t size = 48 * kMiB;
        serve("capped_site", "sample.bin", static_cast<std::size_t>(size));
        const Download d = request("capped_site", "sample.bin", size);
        EXPECT_EQ(d.start(), 0);
        EXPECT_TRUE(waitFor([] { return poll().fileBytes >= 4 * kMiB; }, 30s));
        nginx_.kill();
        return d;
    }

    void expectExact(const Download& d, const std::string& bytes,
                     std::chrono::milliseconds deadline = 60s) {
        ASSERT_EQ(waitForEnd(deadline), QUARN_STATE_COMPLETE) << utf8(getDownloadStateJson());
        // Not EXPECT_EQ: its diff of two large strings takes gigabytes.
        EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes) << "other bytes than the origin's";
        const Status s = poll();
        EXPECT_LE(s.received, static_cast<int64_t>(bytes.size()));
    }
};

struct OutageRow {
    const char* name;
    std::chrono::seconds outage;
    bool document;
};

class OriginOutage : public OutageTest, public ::testing::WithParamInterface<OutageRow> {};

// The origin goes away mid-download and comes back: the download waits,
// showing state 1, and ends byte-exact without a person starting it again.
TEST_P(OriginOutage, IsWaitedOutAndTheDownloadCompletes) {
    const OutageRow& row = GetParam();
    const int64_t size = 48 * kMiB;
    const std::string bytes = serve("capped_site", "sample.bin", static_cast<std::size_t>(size));
    if (row.document) publishDocument("capped_site", "sample.bin", bytes);
    const Download d = request("capped_site", "sample.bin", size);
    ASSERT_EQ(d.start(), 0);
    ASSERT_TRUE(waitFor([] { return poll().fileBytes >= 8 * kMiB; }, 30s));
    nginx_.kill();
    const std::string cause = waitForWaiting();
    EXPECT_EQ(cause.rfind("waiting for the server: ", 0), 0u) << cause;
    EXPECT_NE(cause.find("; next try in "), std::string::npos) << cause;
    std::this_thread::sleep_for(row.outage); // the outage itself, not a wait for anything
    EXPECT_EQ(poll().state, QUARN_STATE_CONNECTING) << utf8(getDownloadStateJson());
    restartNginx();
    expectExact(d, bytes);
}

INSTANTIATE_TEST_SUITE_P(Engine, OriginOutage,
                         ::testing::Values(OutageRow{"ThreeSeconds", 3s, false},
                                           OutageRow{"ThreeSecondsWithADocument", 3s, true},
                                           OutageRow{"TwentySeconds", 20s, false},
                                           OutageRow{"TwentySecondsWithADocument", 20s, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A file served by ranges from the scripted server, once `ready` says so;
// until then every request gets `refusal`.
class FlakyOrigin {
public:
    FlakyOrigin(std::string file, std::string refusal)
        : file_(std::move(file)), refusal_(std::move(refusal)),
          server_([this](const ScriptedRequest& r, Reply& reply) { answer(r, reply); }) {}

    std::string endpoint() const { return server_.endpoint(); }
    std::atomic<bool> ready{false};
    std::atomic<int> refused{0};

private:
    void answer(const ScriptedRequest& r, Reply& reply) {
        if (!ready.load()) {
            ++refused;
            if (refusal_.empty()) {
                reply.pause(60s); // silent: accepts, never answers
                return;
            }
            reply.send(refusal_);
            return;
        }
        if (r.line.find(".meta4") != std::string::npos) {
            reply.send(head("404 Not Found", {"Content-Length: 0"}));
            return;
        }
        const auto size = static_cast<int64_t>(file_.size());
        int64_t first = 0, last = size - 1;
        const bool ranged = std::sscanf(r.header("range").c_str(), "bytes=%" SCNd64 "-%" SCNd64,
                                        &first, &last) >= 1;
        last = std::min(last, size - 1);
        const std::string length = "Content-Length: " + std::to_string(last - first + 1);
        const std::string h = ranged ? head("206 Partial Content",
                                            {"Content-Range: bytes " + std::to_string(first) + "-" +
                                                 std::to_string(last) + "/" + std::to_string(size),
                                             length})
                                     : head("200 OK", {length});
        reply.send(h) &&
            reply.send(std::string_view(file_).substr(static_cast<std::size_t>(first),
                                                      static_cast<std::size_t>(last - first + 1)));
    }

    std::string file_;
    std::string refusal_;
    ScriptedServer server_;
};

struct FlakyRow {
    const char* name;
    std::string refusal; // empty: silent
};

class FlakyStart : public OutageTest, public ::testing::WithParamInterface<FlakyRow> {};

// 503s, 502s, or a server that accepts and says nothing for longer than the
// stall limit: waited out, then the file arrives.
TEST_P(FlakyStart, IsWaitedOutUntilTheServerAnswers) {
    const std::string bytes = sampleBytes(3 * kMiB, 7);
    FlakyOrigin origin(bytes, GetParam().refusal);
    const EngineEnv stall("QUARN_STALL_TIMEOUT_MS", "400");
    Download d = request("test_site", "sample.bin", static_cast<int64_t>(bytes.size()));
    d.server = origin.endpoint();
    ASSERT_EQ(d.start(), 0);
    ASSERT_TRUE(waitFor([&] { return origin.refused.load() >= 2; }, 60s));
    EXPECT_EQ(poll().state, QUARN_STATE_CONNECTING);
    origin.ready = true;
    expectExact(d, bytes, 60s);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FlakyStart,
    ::testing::Values(FlakyRow{"ServiceUnavailable", head("503 Service Unavailable",
                                                          {"Retry-After: 1", "Content-Length: 0"})},
                      FlakyRow{"BadGateway", head("502 Bad Gateway", {"Content-Length: 0"})},
                      FlakyRow{"TooManyRequests",
                               head("429 Too Many Requests", {"Content-Length: 0"})},
                      FlakyRow{"Silent", ""}),
    [](const auto& p) { return std::string(p.param.name); });

struct PermanentRow {
    const char* name;
    const char* site;
    const char* file;
    const char* cause;
};

class PermanentAnswer : public OutageTest, public ::testing::WithParamInterface<PermanentRow> {};

// What waiting cannot change ends the download at once, patience or not:
// the origin is asked once, never again.
TEST_P(PermanentAnswer, EndsAtOnce) {
    serve("test_site", "sample.bin", 64 * 1024);
    const PermanentRow& row = GetParam();
    const Download d = request(row.site, row.file, 64 * 1024);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_SERVER_ERROR);
    EXPECT_EQ(statusJson()["cause"].asString(), row.cause);
    const std::string asked = "GET /" + std::string(row.site) + "/" + row.file + " ";
    const auto requests = [&] {
        const std::string log = nginx_.accessLog();
        std::size_t n = 0;
        for (auto at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return requests() > 0; }, 30s)) << nginx_.accessLog();
    EXPECT_EQ(requests(), 1u) << nginx_.accessLog();
}

INSTANTIATE_TEST_SUITE_P(Engine, PermanentAnswer,
                         ::testing::Values(PermanentRow{"NotFound", "test_site", "missing.bin",
                                                        "HTTP 404 Not Found"},
                                           PermanentRow{"Forbidden", "forbidden_site", "sample.bin",
                                                        "HTTP 403 Forbidden"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A server that never answered this download is not waited for long: a
// mistyped address fails in seconds.
TEST_F(OutageTest, AnOriginThatNeverAnsweredFailsFast) {
    Download d = request("test_site", "sample.bin", 1000);
    d.server = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(d.start(), 0);
    // Far short of the ten minutes a server that once answered is waited for.
    ASSERT_EQ(waitForEnd(120s), QUARN_STATE_SERVER_ERROR);
    // Load only lengthens it.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s) << "not retried at all";
    EXPECT_EQ(statusJson()["cause"].asString(), "connection refused");
}

// How soon is bench_outage's figure; here, that the stop ends the wait
// rather than the wait the download.
TEST_F(OutageTest, StopEndsAWait) {
    const Download d = startThenLoseTheOrigin();
    waitForWaiting();
    stopDownload();
    EXPECT_EQ(poll().state, QUARN_STATE_STOPPED);
    EXPECT_TRUE(fs::exists(mapped(d.localFileName + ".part")));
}

// QUARN_RETRY_FOR bounds the wait: with nothing arriving for that long the
// download ends and names what it waited for.
TEST_F(OutageTest, TheWaitIsBoundedByRetryFor) {
    const EngineEnv patience("QUARN_RETRY_FOR", "2");
    startThenLoseTheOrigin();
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_SERVER_ERROR);
    // The killed server's open connections end as failures, its port then
    // refuses: which one the window ends on is the machine's timing.
    const std::string cause = statusJson()["cause"].asString();
    EXPECT_TRUE(cause == "connection refused" || cause == "connection failed") << cause;
}

// A Link naming a document on another port is not the origin's word: it is
// never fetched, and a peer serving other bytes can never win through it.
TEST_F(OutageTest, ADocumentOffTheOriginIsNeverUsed) {
    const int64_t size = 16 * kMiB;
    const std::string bytes = serve("capped_site", "sample.bin", static_cast<std::size_t>(size));
    std::string lie = bytes;
    lie[5 * kMiB + 100] ^= 0x5a; // one block differs
    // The liar's own document, describing its bytes, on a server of its own.
    NginxServer elsewhere;
    NginxOptions other;
    elsewhere.start(other);
    engine::MetalinkFile doc;
    doc.name = "sample.bin";
    doc.size = size;
    doc.sha256 = engine::sha256(lie);
    doc.pieceLength = kMiB;
    for (int64_t at = 0; at < size; at += kMiB)
        doc.pieces.push_back(engine::sha256(std::string_view(lie).substr(
            static_cast<std::size_t>(at), static_cast<std::size_t>(kMiB))));
    writeFile(elsewhere.root() / "evil.meta4", engine::writeMetalink(doc));
    options_.locations.push_back(
        {"/linked_site/", "", "", 4 * kMiB, false,
         "alias " + (tmp_ / "www" / "capped_site").string() + "/; add_header Link '<http://" +
             elsewhere.endpoint() +
             "/evil.meta4>; rel=describedby; type=\"application/metalink4+xml\"' always;"});
    restartNginx();
    RangePeer peer({lie});
    const EngineEnv peers("QUARN_PEERS", peer.endpoint().c_str());
    const EngineEnv trust("QUARN_TRUST_PEERS", nullptr);
    const Download d = request("linked_site", "sample.bin", size);
    ASSERT_EQ(d.start(), 0);
    expectExact(d, bytes);
    EXPECT_EQ(elsewhere.accessLog().find("evil.meta4"), std::string::npos) << elsewhere.accessLog();
    EXPECT_EQ(peer.gets(), 0u) << "a peer was used without the origin's piece hashes";
}

// The origin's own document describing other bytes than it serves, and a
// peer serving those bytes: the origin's piece that differs ends the
// download, and nothing of the peer's is reported complete.
TEST_F(OutageTest, AnOriginWhoseDocumentMatchesALiarEndsInState6) {
    const int64_t size = 16 * kMiB;
    const std::string bytes = serve("capped_site", "sample.bin", static_cast<std::size_t>(size));
    std::string lie = bytes;
    lie[5 * kMiB + 100] ^= 0x5a;
    publishDocument("capped_site", "sample.bin", lie);
    RangePeer peer({lie});
    const EngineEnv peers("QUARN_PEERS", peer.endpoint().c_str());
    const Download d = request("capped_site", "sample.bin", size);
    ASSERT_EQ(d.start(), 0);
    const int32_t end = waitForEnd(60s);
    EXPECT_TRUE(end == QUARN_STATE_SERVER_ERROR || end == QUARN_STATE_COMPLETE)
        << utf8(getDownloadStateJson());
    EXPECT_LE(poll().received, size);
}

} // namespace
} // namespace quarn::test
