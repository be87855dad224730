// The relay the swarm benchmark and the demo put in front of nginx to cap
// the origin's total rate: the budget's arithmetic without sockets, then
// bytes through a real nginx, whole and exact, several readers together held
// to the cap, and the program on the port it is given.
#include "tests/support/files.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/process.h"
#include "tests/support/rate_relay.h"
#include "tests/support/sockets.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct BucketCase {
    const char* name;
    double rate, burst;
    int64_t spent;                     // right after the start, when it is full
    std::chrono::milliseconds elapsed; // then this long
    int64_t available;
    int64_t want;
    std::chrono::microseconds until; // for `want`, from then
};

TEST(TokenBucket, AccruesUpToTheBurstAndSaysHowLongTheRestTakes) {
    const BucketCase cases[] = {
        {"starts full", 1000, 500, 0, 0ms, 500, 500, 0us},
        {"never beyond the burst", 1000, 500, 0, 10s, 500, 500, 0us},
        {"spent, then refilled in part", 1000, 500, 500, 100ms, 100, 300, 200ms},
        {"a want above the burst waits for the burst only", 1000, 500, 500, 0ms, 0, 10000, 500ms},
        {"refilled in full", 4e6, 65536, 65536, 20ms, 65536, 16384, 0us},
        {"at a rate of MB/s, microseconds", 4e6, 65536, 65536, 1ms, 4000, 16384, 3096us},
    };
    for (const BucketCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        TokenBucket bucket(c.rate, c.burst, t0);
        bucket.spend(c.spent);
        bucket.advance(t0 + c.elapsed);
        EXPECT_EQ(bucket.available(), c.available);
        const auto until =
            std::chrono::duration_cast<std::chrono::microseconds>(bucket.until(c.want));
        EXPECT_NEAR(static_cast<double>(until.count()), static_cast<double>(c.until.count()), 2);
    }
}

TEST(TokenBucket, TimeGoingBackwardsAddsNothing) {
    const auto t0 = Clock::now();
    TokenBucket bucket(1000, 500, t0);
    bucket.spend(500);
    bucket.advance(t0 - 1s);
    EXPECT_EQ(bucket.available(), 0);
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    return bytes;
}

class RateRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(OnPath("curl")) << "curl is not installed (scripts/install-deps.sh)";
        NginxOptions options;
        options.root = dir_.path() / "www";
        fs::create_directories(options.root);
        nginx_.start(options);
    }

    // curl through the relay into `out`, started now.
    std::unique_ptr<Child> fetch(uint16_t port, const std::string& name, const fs::path& out) {
        auto child = std::make_unique<Child>(
            std::vector<std::string>{"curl", "-sS", "-f", "-o", out.string(),
                                     "http://127.0.0.1:" + std::to_string(port) + "/" + name},
            std::vector<std::string>{}, (out.string() + ".log"));
        EXPECT_EQ(child->SpawnError(), 0);
        return child;
    }

    TempDir dir_{"quarn-rate-relay"};
    NginxServer nginx_;
};

TEST_F(RateRelayTest, PassesTheBytesExactlyBothWays) {
    const std::string body = randomBytes(3 * 1000 * 1000 + 17, 1);
    writeFile(nginx_.root() / "file.bin", body);
    RateRelay relay(nginx_.port(), 100e6);

    // A whole file, then a range, which only arrives right if the request
    // crossed unharmed too.
    const fs::path whole = dir_.path() / "whole.bin";
    EXPECT_EQ(fetch(relay.port(), "file.bin", whole)->Wait(), 0)
        << readFile(whole.string() + ".log");
    EXPECT_EQ(readFile(whole), body);
    const fs::path part = dir_.path() / "part.bin";
    Child ranged({"curl", "-sS", "-f", "-r", "1000000-1999999", "-o", part.string(),
                  "http://127.0.0.1:" + std::to_string(relay.port()) + "/file.bin"});
    EXPECT_EQ(ranged.Wait(), 0);
    EXPECT_EQ(readFile(part), body.substr(1000000, 1000000));
    // Headers and bodies: at least the bodies.
    EXPECT_GE(relay.bytesDown(), static_cast<int64_t>(body.size() + 1000000));
}

// Load only slows them, so what is asserted is the floor the cap sets and the
// bytes, not how evenly they share it: that depends on when each starts.
TEST_F(RateRelayTest, ReadersTogetherAreHeldToTheCap) {
    constexpr int kReaders = 4;
    constexpr int64_t kEach = 2 * 1000 * 1000;
    constexpr double kCap = 4e6; // so 8 MB take 2 s
    const std::string body = randomBytes(kEach, 2);
    writeFile(nginx_.root() / "file.bin", body);
    RateRelay relay(nginx_.port(), kCap);

    const auto t0 = Clock::now();
    std::vector<std::unique_ptr<Child>> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.push_back(fetch(relay.port(), "file.bin", dir_.path() / std::to_string(i)));
    for (int i = 0; i < kReaders; ++i) {
        EXPECT_EQ(readers[i]->Wait(), 0);
        EXPECT_EQ(readFile(dir_.path() / std::to_string(i)), body) << "reader " << i;
    }
    // 8 MB at the cap take 2 s, less the burst the relay starts with.
    const double all = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(all, 1.5) << "the cap let more through";
    EXPECT_GE(relay.bytesDown(), kReaders * kEach);
}

// The demo's relay: on the fixed port it is named, the bytes exact, gone on
// SIGTERM; nonsense arguments are refused before anything listens.
TEST_F(RateRelayTest, TheProgramRelaysOnThePortItIsGiven) {
    const std::string body = randomBytes(1000 * 1000 + 3, 3);
    writeFile(nginx_.root() / "file.bin", body);
    for (const char* bad : {"0", "65536", "x"}) {
        Child refused({RATE_RELAY_BINARY, bad, std::to_string(nginx_.port()), "1000000"}, {},
                      (dir_.path() / "refused.log").string());
        EXPECT_EQ(refused.Wait(), 2) << bad;
    }
    const uint16_t port = freeLoopbackPort();
    Child relay(
        {RATE_RELAY_BINARY, std::to_string(port), std::to_string(nginx_.port()), "100000000"}, {},
        (dir_.path() / "relay.log").string());
    ASSERT_TRUE(waitFor([&] { return acceptsConnections(port) || !relay.Alive(); }));
    ASSERT_TRUE(relay.Alive()) << readFile(dir_.path() / "relay.log");
    const fs::path got = dir_.path() / "got.bin";
    EXPECT_EQ(fetch(port, "file.bin", got)->Wait(), 0) << readFile(got.string() + ".log");
    EXPECT_EQ(readFile(got), body);
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(), 0) << readFile(dir_.path() / "relay.log");
}

} // namespace
} // namespace quarn::test
