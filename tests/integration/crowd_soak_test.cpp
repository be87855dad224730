// A crowd under stress: 32 `quarn get` of one file started together against
// an origin that can send a few copies in the time, a quarter of them killed
// mid-download and started again, and seeds at the tracker that serve wrong
// bytes. Every file must come out exact, nobody may hang, and the crowd, not
// the origin, must carry the bytes.
#include "libquarn/download/transfer.h"
#include "libquarn/tracker/key.h"
#include "tests/integration/engine_test_env.h"
#include "tests/support/opentracker_fixture.h"
#include "tests/support/process.h"
#include "tests/support/range_peer.h"
#include "tests/support/rate_relay.h"
#include "tests/support/sockets.h"

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDownloaders = 32;
constexpr int kChurned = 8; // the first ones: killed once their .part has bytes, then resumed
constexpr int kLiars = 3;
// Just above the size up to which a download takes no part in a crowd:
// the smallest crowd there is.
constexpr int64_t kSize = 10 * kMiB;
static_assert(kSize > engine::Transfer::kSegmentThreshold, "too small to form a crowd");
constexpr int64_t kPiece = 64 * 1024;
// In all: one copy takes 3.3 s, the crowd's 32 copies 107 s from the origin alone.
constexpr double kOriginRate = 3.0 * kMiB;
// Far beyond any healthy run, sanitizer builds on two busy cores included:
// whoever has not ended by then is stuck.
constexpr auto kRunDeadline = 300s;
constexpr auto kChurnDeadline = 120s;

std::string tail(const std::string& text, std::size_t most = 4000) {
    return text.size() <= most ? text : "..." + text.substr(text.size() - most);
}

// The file with one byte of every 4 KiB changed: every piece fails its hash,
// while HEAD and the ranges look right.
std::string corrupted(std::string bytes, int liar) {
    for (auto at = static_cast<std::size_t>(97 * (liar + 1)); at < bytes.size(); at += 4096)
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    return bytes;
}

struct Downloader {
    std::string name;
    std::unique_ptr<Child> child;
    int runs = 0;
    bool ended = false;
    bool stuck = false;
    int exit = -1;
    Clock::duration took{};
};

class CrowdSoakTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        key_ = engine::toHex(*engine::trackerKey("open_site", kHash));
        tracker_.start({key_});
        relay_ = std::make_unique<RateRelay>(nginx_.port(), kOriginRate);
    }

    fs::path out(const Downloader& d) const { return tmp_ / d.name; }
    fs::path log(const Downloader& d, int run) const {
        return tmp_ / (d.name + ".run" + std::to_string(run) + ".out");
    }
    std::string logs(const Downloader& d) const {
        std::string all;
        for (int run = 1; run <= d.runs; ++run)
            all += "--- run " + std::to_string(run) + ":\n" + tail(readFile(log(d, run))) + "\n";
        return all;
    }

    // Each run on a port of its own: a killed run's port may linger.
    void start(Downloader& d) {
        ++d.runs;
        const std::vector<std::string> env = {"QUARN_TRACKER=" + tracker_.announceUrl(),
                                              "QUARN_SHARE_LISTEN=127.0.0.1:" +
                                                  std::to_string(nextPort()),
                                              // All ask from 127.0.0.1: the share server's limit
                                              // per client address would count 32 hosts as one.
                                              "QUARN_SHARE_PER_ADDRESS=1024"};
        d.child = std::make_unique<Child>(
            std::vector<std::string>{QUARN_CLI_BINARY, "get", "--server",
                                     "127.0.0.1:" + std::to_string(relay_->port()), "--site",
                                     "open_site", "--file", "sample.bin", "--hash", kHash, "--size",
                                     std::to_string(kSize), "--out", out(d).string()},
            env, log(d, d.runs).string());
        EXPECT_EQ(d.child->SpawnError(), 0) << d.name;
    }

    // A loopback port no earlier run of this test was given.
    uint16_t nextPort() {
        for (;;) {
            const uint16_t port = freeLoopbackPort();
            if (used_.insert(port).second) return port;
        }
    }

    // A seed of the file at the tracker, as a downloader announces itself.
    bool announceSeed(uint16_t port, int liar) {
        char peerId[21];
        std::snprintf(peerId, sizeof peerId, "-QNLIAR-liarliar%04d", liar);
        return tracker_
                   .get("/announce?info_hash=" + encodedKey(key_) + "&peer_id=" + peerId +
                        "&port=" + std::to_string(port) +
                        "&uploaded=0&downloaded=0&left=0&compact=1&event=started")
                   .find("interval") != std::string::npos;
    }

    bool trackerCountsSeeds(int complete) const {
        return tracker_.get("/scrape?info_hash=" + encodedKey(key_))
                   .find("8:completei" + std::to_string(complete) + "e") != std::string::npos;
    }

    // Its bytes on disk so far (a .part grows where pieces land, not in order).
    static int64_t partBytes(const fs::path& file) {
        struct stat info {};
        return ::stat((file.string() + ".part").c_str(), &info) == 0
                   ? static_cast<int64_t>(info.st_blocks) * 512
                   : 0;
    }

    // The logs outlive the test's directory when it failed.
    void keepLogsOnFailure(const std::vector<Downloader>& crowd) const {
        if (!HasFailure()) return;
        const fs::path kept = makeTempDir("quarn-soak-logs");
        for (const Downloader& d : crowd)
            for (int run = 1; run <= d.runs; ++run)
                if (fs::exists(log(d, run)))
                    fs::copy_file(log(d, run), kept / log(d, run).filename());
        std::printf("the downloaders' logs are kept in %s\n", kept.c_str());
    }

    std::string key_;
    OpentrackerServer tracker_;
    std::unique_ptr<RateRelay> relay_;
    std::set<uint16_t> used_;
};

TEST_F(CrowdSoakTest, ThirtyTwoDownloadersWithChurnAndLyingSeedsAllEndExact) {
    const std::string bytes = serve("open_site", "sample.bin", kSize);
    publishDocument("open_site", "sample.bin", bytes, kPiece);

    std::vector<std::unique_ptr<RangePeer>> liars;
    for (int i = 0; i < kLiars; ++i) {
        liars.push_back(std::make_unique<RangePeer>(PeerBehaviour{corrupted(bytes, i)}));
        ASSERT_TRUE(announceSeed(liars.back()->server().port(), i))
            << "the tracker refused liar " << i;
    }
    ASSERT_TRUE(waitFor([&] { return trackerCountsSeeds(kLiars); }, 60s))
        << tracker_.get("/scrape?info_hash=" + encodedKey(key_));

    std::vector<Downloader> crowd(kDownloaders);
    for (int i = 0; i < kDownloaders; ++i)
        crowd[static_cast<std::size_t>(i)].name = "dl" + std::to_string(i) + ".bin";
    const auto started = Clock::now();
    for (Downloader& d : crowd) start(d);

    // Killed each once it holds some bytes, and at once started again on the same file.
    enum class Churn { Waiting, Done, EndedFirst };
    std::vector<Churn> churn(kChurned, Churn::Waiting);
    waitFor(
        [&] {
            for (int i = 0; i < kChurned; ++i) {
                Downloader& d = crowd[static_cast<std::size_t>(i)];
                Churn& c = churn[static_cast<std::size_t>(i)];
                if (c != Churn::Waiting || partBytes(out(d)) < kPiece) continue;
                if (!d.child->Alive()) {
                    c = Churn::EndedFirst;
                    continue;
                }
                d.child->Signal(SIGKILL);
                d.child->Wait();
                start(d);
                c = Churn::Done;
            }
            return std::count(churn.begin(), churn.end(), Churn::Waiting) == 0;
        },
        kChurnDeadline);
    for (int i = 0; i < kChurned; ++i) {
        const Churn c = churn[static_cast<std::size_t>(i)];
        EXPECT_EQ(c, Churn::Done) << crowd[static_cast<std::size_t>(i)].name
                                  << " was not killed mid-download: "
                                  << (c == Churn::EndedFirst ? "it ended first"
                                                             : "no bytes in its .part in time")
                                  << "\n"
                                  << logs(crowd[static_cast<std::size_t>(i)]);
    }

    // Everyone ends on their own in time, or is stuck and killed so the test reports it.
    waitFor(
        [&] {
            bool all = true;
            for (Downloader& d : crowd) {
                if (d.ended) continue;
                if (d.child->Alive()) {
                    all = false;
                    continue;
                }
                d.ended = true;
                d.exit = d.child->Wait();
                d.took = Clock::now() - started;
            }
            return all;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(started + kRunDeadline -
                                                              Clock::now()));
    const auto wall = Clock::now() - started;
    for (Downloader& d : crowd) {
        if (d.ended) continue;
        d.stuck = true;
        d.child->Signal(SIGKILL);
        d.child->Wait();
    }

    for (const Downloader& d : crowd) {
        EXPECT_FALSE(d.stuck) << d.name << " had not ended after " << kRunDeadline.count() << " s\n"
                              << logs(d);
        if (d.stuck) continue;
        EXPECT_EQ(d.exit, 0) << d.name << "\n" << logs(d);
        EXPECT_TRUE(readFile(out(d)) == bytes) << d.name << " is not byte-exact\n" << logs(d);
    }
    // Who learned of each liar (any request) and who took bytes from it, by
    // the share port each run names.
    std::string liarText;
    for (int i = 0; i < kLiars; ++i) {
        const RangePeer& liar = *liars[static_cast<std::size_t>(i)];
        std::set<std::string> knownBy;
        std::map<std::string, int> getsBy;
        for (const ScriptedRequest& r : liar.server().requests()) {
            knownBy.insert(r.header("quarn-peer-port"));
            if (r.line.rfind("GET ", 0) == 0) ++getsBy[r.header("quarn-peer-port")];
        }
        int most = 0;
        for (const auto& [port, n] : getsBy) most = std::max(most, n);
        EXPECT_GE(liar.gets(), 1U) << "liar " << i << " was never asked for bytes";
        liarText += (i ? "; " : "") + std::to_string(liar.gets()) + " GETs from " +
                    std::to_string(getsBy.size()) + " of " + std::to_string(knownBy.size()) +
                    " runs that knew it (at most " + std::to_string(most) + " from one), " +
                    std::to_string(liar.sent()) + " bytes";
    }
    const int64_t fromOrigin = relay_->bytesDown();
    EXPECT_LT(fromOrigin, 8 * kSize) << "the origin carried the crowd";

    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    Clock::duration first = kRunDeadline;
    int ended = 0;
    for (const Downloader& d : crowd)
        if (d.ended) {
            first = std::min(first, d.took);
            ++ended;
        }
    RecordProperty("origin_bytes", std::to_string(fromOrigin));
    RecordProperty("wall_ms", std::to_string(ms(wall)));
    RecordProperty("liars", liarText);
    std::printf(
        "soak: %d ended, the first after %lld ms, all after %lld ms; origin %lld bytes (%.2f "
        "copies); liars: %s\n",
        ended, static_cast<long long>(ms(first)), static_cast<long long>(ms(wall)),
        static_cast<long long>(fromOrigin),
        static_cast<double>(fromOrigin) / static_cast<double>(kSize), liarText.c_str());
    keepLogsOnFailure(crowd);
}

} // namespace
} // namespace quarn::test
