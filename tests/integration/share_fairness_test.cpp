// The share server between peers that want the same file: a bounded number
// of answers with a body under way per file, the others told to come back,
// and the shared upload rate split by peer, not by connection. Raw sockets
// on loopback; 127.0.0.2 stands in for another host.
#include "libquarn/base/piece_board.h"
#include "libquarn/share/policy.h"
#include "libquarn/share/sharing.h"
#include "tests/integration/share_fixture.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

constexpr long kBound = engine::kShareUploadsPerFile;
constexpr unsigned kAsking = engine::kShareUploadsPerFile + 2;

std::string get(const std::string& path, const std::string& fields = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: peer\r\n" + fields + "\r\n";
}

using Clients = std::vector<std::unique_ptr<LoopbackClient>>;

// `n` connections that each ask for `path` and read no more than the head
// of the answer, so an answer with a body stays under way.
Clients askers(unsigned n, uint16_t port, const std::string& path) {
    Clients out;
    for (unsigned i = 0; i < n; ++i) {
        // A small window: the kernel does not take the whole body for them.
        out.push_back(std::make_unique<LoopbackClient>(port, ClientOptions{nullptr, 64 * 1024}));
        EXPECT_TRUE(out.back()->connected()) << i;
        EXPECT_TRUE(out.back()->send(get(path))) << i;
    }
    return out;
}

bool headIn(const LoopbackClient& c) {
    return c.received().find("\r\n\r\n") != std::string::npos;
}

// Reads each one's head; the status each one got.
std::vector<int> statuses(Clients& clients) {
    const bool heads = waitFor([&] {
        bool all = true;
        for (auto& c : clients) {
            if (!headIn(*c)) c->receiveSome(4096);
            all = all && headIn(*c);
        }
        return all;
    });
    EXPECT_TRUE(heads) << "not every connection was answered";
    std::vector<int> out;
    for (auto& c : clients) {
        const Answers answers = readAnswers(c->received());
        out.push_back(answers.replies.empty() ? 0 : answers.replies.front().status);
    }
    return out;
}

class ShareFairnessTest : public ShareServerTest {
protected:
    // Of `kAsking` connections asking at once, exactly the bound is served
    // and the rest told 503 with Retry-After, on a connection kept open;
    // HEAD and .have are answered meanwhile; each way a slot ends (the body
    // all sent, the connection gone) frees it for a later peer.
    void boundHolds(uint16_t port, const std::string& path, const std::string& bytes, int served) {
        Clients first = askers(kAsking, port, path);
        const std::vector<int> got = statuses(first);
        ASSERT_EQ(std::count(got.begin(), got.end(), served), kBound)
            << ::testing::PrintToString(got);
        ASSERT_EQ(std::count(got.begin(), got.end(), 503), kAsking - kBound)
            << ::testing::PrintToString(got);
        std::vector<LoopbackClient*> refused, held;
        for (std::size_t i = 0; i < first.size(); ++i)
            (got[i] == 503 ? refused : held).push_back(first[i].get());
        for (LoopbackClient* c : refused) {
            const Answers answers = readAnswers(c->received());
            ASSERT_EQ(answers.replies.size(), 1u);
            EXPECT_TRUE(answers.complete);
            EXPECT_EQ(answers.replies[0].header("retry-after"), "1");
            EXPECT_NE(answers.replies[0].header("connection"), "close");
            EXPECT_FALSE(c->closedByPeer()) << "a busy file keeps the connection";
        }
        // Small answers, how peers learn what is held, are never bounded.
        EXPECT_EQ(fetch(path, {"--head"}, port).status, served);
        EXPECT_EQ(fetch(path + ".have", {}, port).status, 200);
        EXPECT_EQ(fetch(path, {"-r", "0-9"}, port).status, 503) << "still all taken";

        // Half read to the end, the others leave.
        const std::size_t half = held.size() / 2;
        for (std::size_t i = 0; i < half; ++i) {
            LoopbackClient& c = *held[i];
            EXPECT_TRUE(waitFor(
                [&] {
                    c.receiveSome(std::size_t{4} * kMiB);
                    const Answers answers = readAnswers(c.received());
                    return answers.complete && answers.replies.size() == 1;
                },
                60s));
            EXPECT_TRUE(readAnswers(c.received()).replies[0].body == bytes);
        }
        const int open = openDescriptors();
        for (std::size_t i = half; i < held.size(); ++i)
            for (auto& c : first)
                if (c.get() == held[i]) c.reset();
        const int gone = static_cast<int>(held.size() - half);
        // Both sides of each go: ours at once, the server's when it notices.
        EXPECT_TRUE(waitFor([&] { return openDescriptors() <= open - 2 * gone; }))
            << open - openDescriptors() << " descriptors closed of " << 2 * gone;

        // All slots free again: those refused ask again and are served, and
        // so are as many more, up to the bound.
        for (LoopbackClient* c : refused) ASSERT_TRUE(c->send(get(path)));
        Clients second = askers(
            static_cast<unsigned>(kBound) - static_cast<unsigned>(refused.size()), port, path);
        EXPECT_TRUE(waitFor([&] {
            bool all = true;
            for (LoopbackClient* c : refused) {
                c->receiveSome(4096);
                const Answers answers = readAnswers(c->received());
                all = all && answers.replies.size() == 2;
            }
            return all;
        })) << "those refused were not answered again";
        for (LoopbackClient* c : refused)
            EXPECT_EQ(readAnswers(c->received()).replies.back().status, served);
        const std::vector<int> again = statuses(second);
        EXPECT_EQ(std::count(again.begin(), again.end(), served), static_cast<long>(again.size()))
            << ::testing::PrintToString(again);
        EXPECT_EQ(fetch(path, {"-r", "0-9"}, port).status, 503) << "the bound holds again";
    }
};

TEST_F(ShareFairnessTest, ACompleteFileHasABoundedNumberOfAnswersUnderWay) {
    const std::string bytes = sampleBytes(8 * kMiB, 51);
    share(kShareHash, "c:\\share\\a.bin", bytes);
    const std::string path = target(kSite, kShareHash);
    Reply meta;
    ASSERT_TRUE(waitFor([&] { return (meta = fetch(path + ".meta4")).status == 200; }, 60s))
        << meta.status;
    boundHolds(sharePort(), path, bytes, 200);
    EXPECT_EQ(fetch(path + ".meta4").status, 200) << "the document is never bounded";
    // Another file is not held up by this one's answers.
    share(hashFor(1), "c:\\share\\b.bin", "other");
    EXPECT_EQ(fetch(target(kSite, hashFor(1))).body, "other");
}

TEST_F(ShareFairnessTest, AGrowingFileHasABoundedNumberOfAnswersUnderWay) {
    constexpr int64_t kSize = 8 * kMiB, kPiece = kMiB;
    const std::string bytes = sampleBytes(static_cast<std::size_t>(kSize), 52);
    const fs::path part = tmp_ / "growing.bin.part";
    writeFile(part, bytes);
    auto board = std::make_shared<engine::PieceBoard>(kSize, kPiece);
    for (std::size_t piece = 0; piece < static_cast<std::size_t>(kSize / kPiece); ++piece)
        board->markVerified(piece);
    engine::Sharing sharing(engine::shareSettingsFromEnvironment);
    ASSERT_TRUE(sharing.addGrowing(
        kSite, kShareHash, engine::UniqueFd(::open(part.c_str(), O_RDONLY | O_CLOEXEC)), board));
    ASSERT_NE(sharing.port(), 0);
    boundHolds(sharing.port(), target(kSite, kShareHash), bytes, 200);
}

// A peer is its address and the share port it names: one holding three
// connections gets about what one holding one gets, where sharing by
// connection would give it three times as much.
TEST_F(ShareFairnessTest, TheUploadRateIsSharedByPeerNotByConnection) {
    constexpr int64_t kRate = 256 * 1024;
    shareSetting("QUARN_SHARE_RATE", std::to_string(kRate));
    const std::string bytes = sampleBytes(8 * kMiB, 53);
    share(kShareHash, "c:\\share\\a.bin", bytes);
    const std::string path = target(kSite, kShareHash);
    const std::string host = otherHost(0);
    Clients many, one;
    for (int i = 0; i < 3; ++i) {
        many.push_back(std::make_unique<LoopbackClient>(sharePort(), ClientOptions{host.c_str()}));
        ASSERT_TRUE(many.back()->send(get(path, "Quarn-Peer-Port: 40001\r\n")));
    }
    one.push_back(std::make_unique<LoopbackClient>(sharePort(), ClientOptions{host.c_str()}));
    ASSERT_TRUE(one.back()->send(get(path, "Quarn-Peer-Port: 40002\r\n")));

    const auto bytesOf = [](Clients& clients) {
        std::size_t n = 0;
        for (auto& c : clients) {
            c->receiveSome(std::size_t{4} * kMiB);
            n += c->received().size();
        }
        return n;
    };
    ASSERT_TRUE(waitFor([&] {
        bytesOf(many);
        bytesOf(one);
        return std::all_of(many.begin(), many.end(), [](auto& c) { return headIn(*c); }) &&
               headIn(*one.front());
    })) << "not every connection was answered";
    // From when all four are under way, for about three seconds' worth.
    const std::size_t manyBefore = bytesOf(many), oneBefore = bytesOf(one);
    std::size_t manyGot = 0, oneGot = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            manyGot = bytesOf(many) - manyBefore;
            oneGot = bytesOf(one) - oneBefore;
            return manyGot + oneGot >= static_cast<std::size_t>(3 * kRate);
        },
        30s))
        << manyGot << " and " << oneGot << " bytes";
    ASSERT_GT(oneGot, 0u);
    const double ratio = static_cast<double>(manyGot) / static_cast<double>(oneGot);
    EXPECT_LT(ratio, 2.0) << manyGot << " bytes to three connections, " << oneGot << " to one";
    EXPECT_GT(ratio, 0.5) << manyGot << " bytes to three connections, " << oneGot << " to one";
}

} // namespace
} // namespace quarn::test
