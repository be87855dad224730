// Downloads in a crowd: peers found through a real opentracker, verified
// pieces served while downloading, and trackers that are down, hang or lie,
// which must never cost a download more than the origin alone would.
#include "libquarn/tracker/key.h"
#include "tests/integration/engine_test_env.h"
#include "tests/support/opentracker_fixture.h"
#include "tests/support/process.h"
#include "tests/support/rate_relay.h"
#include "tests/support/scripted_server.h"
#include "tests/support/sockets.h"

#include <arpa/inet.h>
#include <csignal>

#include <memory>
#include <sstream>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

std::string keyOf(const std::string& site, const std::string& hash) {
    return engine::toHex(*engine::trackerKey(site, hash));
}

// `quarn get` and `quarn share` processes of one file, each with its own
// share port, announcing to a private opentracker; the origin is nginx
// behind a relay that caps what it sends in all (nginx's own limit is per
// request and lets a piece-sized one out at once).
class CrowdTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        tracker_.start({keyOf("open_site", kHash)});
        relay_ = std::make_unique<RateRelay>(nginx_.port(), kOriginRate);
    }

    std::vector<std::string> env(uint16_t port) const {
        return {"QUARN_TRACKER=" + tracker_.announceUrl(),
                "QUARN_SHARE_LISTEN=127.0.0.1:" + std::to_string(port)};
    }

    std::unique_ptr<Child> get(const std::string& name, int64_t size, uint16_t port) {
        auto child = std::make_unique<Child>(
            std::vector<std::string>{QUARN_CLI_BINARY, "get", "--server",
                                     "127.0.0.1:" + std::to_string(relay_->port()), "--site",
                                     "open_site", "--file", "sample.bin", "--hash", kHash, "--size",
                                     std::to_string(size), "--out", (tmp_ / name).string()},
            env(port), (tmp_ / (name + ".out")).string());
        EXPECT_EQ(child->SpawnError(), 0);
        return child;
    }

    // Whether the tracker counts `complete` seeds and `incomplete` downloaders of the file.
    bool trackerCounts(int complete, int incomplete) const {
        const std::string scrape =
            tracker_.get("/scrape?info_hash=" + encodedKey(keyOf("open_site", kHash)));
        return scrape.find("8:completei" + std::to_string(complete) + "e") != std::string::npos &&
               scrape.find("10:incompletei" + std::to_string(incomplete) + "e") !=
                   std::string::npos;
    }

    // N downloads of the file started together; each exact. What the origin sent.
    int64_t crowd(int n, const std::string& bytes) {
        std::vector<std::unique_ptr<Child>> downloads;
        for (int i = 0; i < n; ++i)
            downloads.push_back(get("crowd" + std::to_string(i) + ".bin",
                                    static_cast<int64_t>(bytes.size()), freeLoopbackPort()));
        for (int i = 0; i < n; ++i) {
            const std::string name = "crowd" + std::to_string(i) + ".bin";
            EXPECT_EQ(downloads[static_cast<std::size_t>(i)]->Wait(), 0) << output(name);
            EXPECT_TRUE(readFile(tmp_ / name) == bytes) << name << " is not byte-exact";
        }
        return relay_->bytesDown();
    }

    std::string output(const std::string& name) const { return readFile(tmp_ / (name + ".out")); }

    // 4 MiB/s in all: 12 MiB take one download 3 s, four of them 12 s from
    // the origin alone.
    static constexpr double kOriginRate = 4.0 * 1024 * 1024;
    OpentrackerServer tracker_;
    std::unique_ptr<RateRelay> relay_;
};

constexpr int64_t kSize = 12 * kMiB;
// 48 pieces: a crowd of four has room to fetch different ones from the origin.
constexpr int64_t kPiece = 256 * 1024;

TEST_F(CrowdTest, ASeedFoundThroughTheTrackerAloneBringsMostBytes) {
    const std::string bytes = serve("open_site", "sample.bin", kSize);
    publishDocument("open_site", "sample.bin", bytes, kPiece);
    writeFile(tmp_ / "seed.bin", bytes);
    Child seed({QUARN_CLI_BINARY, "share", "--site", "open_site", "--hash", kHash,
                (tmp_ / "seed.bin").string()},
               env(freeLoopbackPort()), (tmp_ / "seed.out").string());
    ASSERT_TRUE(waitFor([&] { return trackerCounts(1, 0); }, 60s)) << output("seed");

    const auto fetcher = get("fetched.bin", kSize, freeLoopbackPort());
    EXPECT_EQ(fetcher->Wait(), 0) << output("fetched.bin");
    EXPECT_TRUE(readFile(tmp_ / "fetched.bin") == bytes) << "not byte-exact";
    EXPECT_LT(relay_->bytesDown(), kSize / 2) << "most bytes should come from the seed";
}

TEST_F(CrowdTest, TwoDownloadsServeEachOtherVerifiedPiecesMidDownload) {
    const std::string bytes = serve("open_site", "sample.bin", kSize);
    publishDocument("open_site", "sample.bin", bytes, kPiece);
    const int64_t fromOrigin = crowd(2, bytes);
    RecordProperty("origin_bytes", std::to_string(fromOrigin));
    EXPECT_LT(fromOrigin, 3 * kSize / 2) << "the two shared little";
}

TEST_F(CrowdTest, FourDownloadersFromACappedOriginTakeLessThanTwoFilesFromIt) {
    const std::string bytes = serve("open_site", "sample.bin", kSize);
    publishDocument("open_site", "sample.bin", bytes, kPiece);
    const int64_t fromOrigin = crowd(4, bytes);
    RecordProperty("origin_bytes", std::to_string(fromOrigin));
    EXPECT_LT(fromOrigin, 2 * kSize);
}

// Churn: a downloader killed mid-download costs the others nothing but
// what it had in flight; started again, it resumes and is found anew.
TEST_F(CrowdTest, ADownloaderKilledAndStartedAgainLeavesEveryoneExact) {
    const std::string bytes = serve("open_site", "sample.bin", kSize);
    publishDocument("open_site", "sample.bin", bytes, kPiece);
    std::vector<std::unique_ptr<Child>> crowd;
    for (int i = 0; i < 3; ++i)
        crowd.push_back(get("churn" + std::to_string(i) + ".bin", kSize, freeLoopbackPort()));
    const fs::path part = tmp_ / "churn0.bin.part";
    ASSERT_TRUE(waitFor(
        [&] {
            std::error_code e;
            return fs::file_size(part, e) >= static_cast<uintmax_t>(kSize / 4) && !e;
        },
        60s));
    crowd[0]->Signal(SIGKILL);
    crowd[0]->Wait();
    crowd[0] = get("churn0.bin", kSize, freeLoopbackPort());
    for (int i = 0; i < 3; ++i) {
        const std::string name = "churn" + std::to_string(i) + ".bin";
        EXPECT_EQ(crowd[static_cast<std::size_t>(i)]->Wait(), 0) << output(name);
        EXPECT_TRUE(readFile(tmp_ / name) == bytes) << name << " is not byte-exact";
    }
}

// -- Trackers that fail: the download goes on from the origin ------------------

std::string bencodedPeers(const std::vector<std::pair<std::string, uint16_t>>& peers) {
    std::string compact;
    for (const auto& [host, port] : peers) {
        in_addr a{};
        ::inet_pton(AF_INET, host.c_str(), &a);
        compact.append(reinterpret_cast<const char*>(&a), 4);
        compact.push_back(static_cast<char>(port >> 8));
        compact.push_back(static_cast<char>(port & 0xff));
    }
    return "d8:intervali1800e12:min intervali1e5:peers" + std::to_string(compact.size()) + ":" +
           compact + "e";
}

std::string okReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Ports a lying tracker names: the engine's own share server, a socket
// that never answers, the origin.
struct Ports {
    uint16_t self = 0, blackhole = 0, origin = 0;
};

struct Hostile {
    const char* name;
    std::function<void(Reply&, const Ports&)> answer;
};

const Hostile kHostile[] = {
    {"Garbage", [](Reply& r, const Ports&) { r.send(okReply("<html>no</html>")); }},
    {"HundredThousandPeers",
     [](Reply& r, const Ports&) {
         std::vector<std::pair<std::string, uint16_t>> many;
         for (int i = 0; i < 100000; ++i)
             many.emplace_back("10." + std::to_string((i >> 16) & 255) + "." +
                                   std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255),
                               static_cast<uint16_t>(1000 + i % 60000));
         r.send(okReply(bencodedPeers(many)));
     }},
    {"PeersAtABlackhole",
     [](Reply& r, const Ports& p) {
         r.send(okReply(bencodedPeers({{"127.0.0.1", p.blackhole}})));
     }},
    {"PeersAtTheEngineItself",
     [](Reply& r, const Ports& p) {
         r.send(okReply(bencodedPeers({{"127.0.0.1", p.self}, {"127.0.0.2", p.self}})));
     }},
    {"PeersAtTheOrigin",
     [](Reply& r, const Ports& p) {
         r.send(okReply(bencodedPeers({{"127.0.0.1", p.origin}})));
     }},
    {"Hangs", [](Reply& r, const Ports&) { r.pause(60s); }},
};

class HostileTracker : public EngineTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileTracker, TheDownloadCompletesFromTheOrigin) {
    const uint16_t self = freeLoopbackPort();
    EngineEnv listen("QUARN_SHARE_LISTEN", ("127.0.0.1:" + std::to_string(self)).c_str());
    LoopbackListener blackhole; // connects, never answers
    const Ports ports{self, blackhole.port(), static_cast<uint16_t>(nginx_.port())};
    ScriptedServer tracker(
        [&](const ScriptedRequest&, Reply& reply) { GetParam().answer(reply, ports); });
    EngineEnv url("QUARN_TRACKER", ("http://" + tracker.endpoint() + "/announce").c_str());
    // 4 MiB/s per connection: about a second from the origin alone.
    const std::string bytes = serve("capped_site", "sample.bin", 16 * kMiB);
    publishDocument("capped_site", "sample.bin", bytes);
    Download d = request("capped_site", "sample.bin", static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(d.start(), 0);
    // Only a hang fails here: how long a tracker delays the download is
    // load's to stretch.
    ASSERT_EQ(waitForEnd(120s), QUARN_STATE_COMPLETE) << statusJson().toStyledString();
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    EXPECT_FALSE(tracker.requests().empty()) << "the tracker was never asked";
}

INSTANTIATE_TEST_SUITE_P(Crowd, HostileTracker, ::testing::ValuesIn(kHostile),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(EngineTest, ADownloadAnnouncesStartedThenCompletedOrStopped) {
    const std::string listen = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    EngineEnv share("QUARN_SHARE_LISTEN", listen.c_str());
    ScriptedServer tracker(
        [](const ScriptedRequest&, Reply& reply) { reply.send(okReply(bencodedPeers({}))); });
    EngineEnv url("QUARN_TRACKER", ("http://" + tracker.endpoint() + "/announce").c_str());
    const auto events = [&] {
        std::vector<std::string> out;
        for (const ScriptedRequest& r : tracker.requests()) {
            const std::size_t at = r.line.find("event=");
            out.push_back(at == std::string::npos
                              ? ""
                              : r.line.substr(at + 6, r.line.find_first_of("& ", at) - at - 6));
        }
        return out;
    };

    const std::string bytes = serve("capped_site", "sample.bin", 12 * kMiB);
    publishDocument("capped_site", "sample.bin", bytes);
    Download d = request("capped_site", "sample.bin", static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(30s), QUARN_STATE_COMPLETE);
    ASSERT_TRUE(waitFor([&] {
        const auto e = events();
        return std::find(e.begin(), e.end(), "completed") != e.end();
    }));
    std::vector<std::string> seen = events();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "started");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "started"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "stopped"), 0)
        << "a complete file stays offered";

    // Another file, stopped halfway: `stopped` follows its `started`.
    const std::string slow = serve("crawl_site", "other.bin", 24 * kMiB);
    publishDocument("crawl_site", "other.bin", slow);
    Download other = request("crawl_site", "other.bin", static_cast<int64_t>(slow.size()));
    other.hash = "0123456789abcdef0123456789abcdef";
    other.localFileName = "d:\\download\\other.bin";
    const std::size_t before = tracker.requests().size();
    ASSERT_EQ(other.start(), 0);
    ASSERT_TRUE(waitFor([&] { return tracker.requests().size() > before; }));
    stopDownload();
    ASSERT_TRUE(waitFor([&] {
        const auto e = events();
        return std::find(e.begin() + static_cast<std::ptrdiff_t>(before), e.end(), "stopped") !=
               e.end();
    })) << "no stopped after a stop";
    seen = events();
    EXPECT_EQ(seen[before], "started");
}

} // namespace
} // namespace quarn::test
