// The share server against peers that ask for a file and never read the
// answer: each holds what its buffers take and its socket, nothing more,
// costs the server's thread nothing while it waits, and is still dropped
// at the idle limit; a peer from another address is served meanwhile as if
// they were not there. Raw sockets on loopback; other 127.0.0.x addresses
// stand in for other hosts.
#include "libquarn/base/handles.h"
#include "libquarn/share/policy.h"
#include "tests/integration/share_fixture.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// A connection from `host` that sends one request and never reads a byte.
class NonReader {
public:
    NonReader(uint16_t port, const std::string& host, const std::string& request)
        : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ok_ = socket_ &&
              ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              ::send(socket_.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
    }
    bool ok() const { return ok_; }
    // Bytes of the answer waiting unread.
    int waiting() const {
        int n = 0;
        return ::ioctl(socket_.get(), FIONREAD, &n) == 0 ? n : -1;
    }
    // Whether what waits is the file's answer, not a refusal.
    bool served() const {
        char status[12];
        return ::recv(socket_.get(), status, sizeof status, MSG_PEEK | MSG_DONTWAIT) ==
                   static_cast<ssize_t>(sizeof status) &&
               std::string_view(status, sizeof status) == "HTTP/1.1 200";
    }

private:
    engine::UniqueFd socket_;
    bool ok_ = false;
};

std::string get(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: peer\r\n\r\n";
}

using Flood = std::vector<std::unique_ptr<NonReader>>;

// `n` non-readers, spread over `hosts` addresses and over `paths`.
Flood nonReaders(unsigned n, unsigned hosts, const std::vector<std::string>& paths) {
    Flood out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(std::make_unique<NonReader>(sharePort(), otherHost(i % hosts),
                                                  get(paths[i % paths.size()])));
        EXPECT_TRUE(out.back()->ok()) << i;
    }
    return out;
}

// How many have the start of their answer waiting.
std::size_t answered(const Flood& flood) {
    return static_cast<std::size_t>(
        std::count_if(flood.begin(), flood.end(), [](const auto& r) { return r->waiting() > 0; }));
}

class ShareSlowReaderTest : public ShareServerTest {};

// Another peer is served its exact ranges while the flood arrives and
// while it waits, and the flood holds no more than its sockets. How long
// those ranges take and the server's CPU meanwhile are figures of
// bench_share: load stretches both.
TEST_F(ShareSlowReaderTest, ReadersThatNeverReadHoldOnlyTheirSocketsWhileAnotherPeerIsServed) {
    constexpr unsigned kNonReaders = 1500, kHosts = 60; // within each host's limit
    static_assert(kNonReaders <= kHosts * engine::kSharePerAddressLimit);
    // Each file has its bound of answers under way: the flood asks for
    // files of its own, as many answers to each as it allows.
    constexpr unsigned kFiles =
        (kNonReaders + engine::kShareUploadsPerFile - 1) / engine::kShareUploadsPerFile;
    // Both sides of every connection live in this process.
    raiseDescriptorLimit(2 * kNonReaders + 512);
    const std::string bytes = sampleBytes(16 * kMiB, 41);
    share(kShareHash, "c:\\share\\a.bin", bytes);
    const std::string path = target(kSite, kShareHash);
    // Larger than what a peer's buffers take, so their answers stay under way.
    const std::string floodBytes = sampleBytes(kMiB, 43);
    std::vector<std::string> floodPaths;
    for (unsigned i = 0; i < kFiles; ++i) {
        share(hashFor(static_cast<int>(i)), "c:\\share\\flood" + std::to_string(i) + ".bin",
              floodBytes);
        floodPaths.push_back(target(kSite, hashFor(static_cast<int>(i))));
    }
    const int descriptorsBefore = openDescriptors();
    const std::string peer = otherHost(kHosts);
    const auto fetchRanges = [&](long long from, long long count) {
        for (long long i = from; i < from + count; ++i) {
            const long long first = i * 3 * kMiB / 2 + 7, last = first + kMiB - 1;
            const Reply reply = fetch(path, {"--interface", peer, "-r",
                                             std::to_string(first) + "-" + std::to_string(last)});
            EXPECT_EQ(reply.status, 206) << first;
            EXPECT_TRUE(reply.body == bytes.substr(static_cast<std::size_t>(first), kMiB))
                << "the range from " << first << " differs";
        }
    };

    const Flood flood = nonReaders(kNonReaders, kHosts, floodPaths);
    ASSERT_FALSE(HasFailure());
    fetchRanges(0, 4); // while the server takes them in
    ASSERT_TRUE(waitFor([&] { return answered(flood) == flood.size(); }, 60s))
        << answered(flood) << " of " << kNonReaders << " answered";
    EXPECT_EQ(std::count_if(flood.begin(), flood.end(), [](const auto& r) { return r->served(); }),
              static_cast<long>(kNonReaders))
        << "each is sent its file";
    fetchRanges(4, 4); // while they wait

    // None was dropped: both sides of each are still open. And an answer
    // holds no descriptor of its own (a file's mapping keeps one for all its
    // answers), or a flood would use up the server's.
    const int held = openDescriptors() - descriptorsBefore;
    EXPECT_GE(held, 2 * static_cast<int>(kNonReaders));
    EXPECT_LE(held, 2 * static_cast<int>(kNonReaders) + static_cast<int>(kFiles) + 8);
}

// An answer stuck behind a peer's full buffers makes no progress, so the
// idle limit ends it like any other silent connection.
TEST_F(ShareSlowReaderTest, AnAnswerThatCannotLeaveIsDroppedAtTheIdleLimit) {
    shareSetting("QUARN_SHARE_IDLE_TIMEOUT_MS", "1500");
    const std::string bytes = sampleBytes(16 * kMiB, 42);
    share(kShareHash, "c:\\share\\a.bin", bytes);
    const std::string path = target(kSite, kShareHash);
    const int before = openDescriptors();
    constexpr unsigned kNonReaders = 8;
    const Flood stuck = nonReaders(kNonReaders, 2, {path});
    ASSERT_TRUE(waitFor([&] { return answered(stuck) == kNonReaders; }));
    const auto t0 = std::chrono::steady_clock::now();
    // Our sides stay open, the server's go (the file's own descriptor stays
    // a while with its mapping).
    EXPECT_TRUE(waitFor(
        [&] { return openDescriptors() <= before + static_cast<int>(kNonReaders) + 1; }, 10s))
        << openDescriptors() - before << " descriptors more than before";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_TRUE(fetch(path, {"-r", "5-9"}).body == bytes.substr(5, 5));
}

} // namespace
} // namespace quarn::test
