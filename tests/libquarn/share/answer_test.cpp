// An answer's way out without the server: head and file bytes through a
// socket pair, from a mapping or block by block, and what a file changed
// meanwhile does to it; a file still being downloaded, withdrawn meanwhile.
#include "libquarn/base/piece_board.h"
#include "libquarn/share/answer.h"
#include "tests/integration/engine_test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>

namespace quarn::test {
namespace {

using engine::Outgoing;
using Sent = Outgoing::Sent;

// Each test gets a connected pair of non-blocking Unix stream sockets. Answers go out on ours_ and
// are read on peer_, so a full socket buffer makes send return Blocked instead of hanging until
// drain empties it.
class OutgoingTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ours_.reset(pair[0]);
        peer_.reset(pair[1]);
        ASSERT_EQ(::fcntl(ours_.get(), F_SETFL, O_NONBLOCK), 0);
        ASSERT_EQ(::fcntl(peer_.get(), F_SETFL, O_NONBLOCK), 0);
    }

    // The file as registered now, open for an answer of bytes [first, end).
    engine::FileBody body(const fs::path& path, long long first, long long end, bool mapped) {
        engine::FileBody b;
        b.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        EXPECT_EQ(::fstat(b.file.get(), &info), 0);
        // The registration comes from fstat on the open descriptor, so it matches the file as it
        // is now; a later truncation or rewrite leaves the file different from it.
        b.registered = {path.string(), info.st_size, info.st_dev, info.st_ino,
                        info.st_mtim,  info.st_ctim, 1,           nullptr,
                        nullptr,       nullptr};
        b.site = "s";
        b.hash = "h";
        b.next = first;
        b.end = end;
        // mapped chooses between a shared mapping of the whole file and reading it block by block.
        if (mapped) b.map = std::make_shared<const engine::FileMapping>(b.file.get(), info.st_size);
        return b;
    }

    // Sends until the answer ends one way or another, reading the peer's
    // side meanwhile; `midway` runs once, when the socket first fills.
    Sent pump(Outgoing& out, const std::function<void()>& midway = {}) {
        bool changed = false;
        for (;;) {
            const Sent sent = out.send(ours_.get(), nullptr, engine::ShareClock::now(), pool_, 4);
            // Blocked and Again both mean there is more to send; any other result ends the answer.
            if (sent != Sent::Blocked && sent != Sent::Again) return sent;
            // midway runs only on the first Blocked, so the change lands after part of the body
            // has gone out and before the rest.
            if (sent == Sent::Blocked && midway && !changed) {
                changed = true;
                midway();
            }
            // Draining makes room for the next send; without it every later call would see
            // Blocked.
            drain();
        }
    }

    void drain() {
        char buffer[65536];
        // Reads until recv gives 0 or -1; on this non-blocking socket -1 means nothing is waiting
        // right now.
        for (ssize_t n; (n = ::recv(peer_.get(), buffer, sizeof buffer, 0)) > 0;)
            received_.append(buffer, static_cast<std::size_t>(n));
    }

    // ours_ is the side answers are sent on, and peer_ is the side drain reads.
    engine::UniqueFd ours_, peer_;
    engine::BlockPool pool_;
    // received_ gathers everything drain has read since it was last cleared.
    std::string received_;
    TempDir dir_{"quarn-outgoing"};
};

TEST_F(OutgoingTest, HeadThenTheRangeExactlyMappedOrNot) {
    const std::string bytes = sampleBytes(5 * kMiB + 13, 3);
    writeFile(dir_.path() / "f.bin", bytes);
    // The ranges are the whole file, one from byte 4097 to 3 MiB, and a short one of 100 bytes,
    // each sent both mapped and read.
    for (const bool mapped : {true, false}) {
        for (const auto& [first, end] :
             {std::pair<long long, long long>{0, 5 * kMiB + 13}, {4097, 3 * kMiB}, {100, 200}}) {
            received_.clear();
            Outgoing out;
            out.start("HEAD\r\n");
            out.attach(body(dir_.path() / "f.bin", first, end, mapped));
            EXPECT_EQ(pump(out), Sent::Done);
            drain();
            // The comparison sits inside EXPECT_TRUE, so a failure prints the range and received
            // size instead of megabytes of bytes.
            EXPECT_TRUE(received_ ==
                        "HEAD\r\n" + bytes.substr(static_cast<std::size_t>(first),
                                                  static_cast<std::size_t>(end - first)))
                << (mapped ? "mapped " : "read ") << first << "-" << end << ": " << received_.size()
                << " bytes";
            out.clear(pool_);
        }
    }
}

// At 16 MiB the socket fills long before the body is out, so the change lands midway. Each change
// must end the answer with Changed, short of its full 6 head bytes plus 16 MiB.
TEST_F(OutgoingTest, AFileChangedMeanwhileEndsTheAnswerBeforeItsLength) {
    const std::size_t size = 16 * kMiB;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"truncated", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
        {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }},
        {"rewritten, mtime put back",
         [](const fs::path& p) {
             // After this the size and mtime match the registration again, but the ctime, which
             // the write and the mtime reset both advance, does not, and neither do the first
             // bytes.
             const auto when = fs::last_write_time(p);
             std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
             file.write("changed", 7);
             file.close();
             fs::last_write_time(p, when);
         }},
    };
    for (const bool mapped : {true, false}) {
        for (const Case& c : cases) {
            const fs::path path = dir_.path() / "changing.bin";
            writeFile(path, sampleBytes(size, 5));
            received_.clear();
            Outgoing out;
            out.start("HEAD\r\n");
            out.attach(body(path, 0, static_cast<long long>(size), mapped));
            EXPECT_EQ(pump(out, [&] { c.change(path); }), Sent::Changed)
                << c.name << (mapped ? ", mapped" : ", read");
            drain();
            EXPECT_LT(received_.size(), size + 6) << c.name;
            out.clear(pool_);
        }
    }
}

// The registry entry holds its own descriptor to the .part file and a board of verified pieces.
// The answer reads through that descriptor even after the file is unlinked, and it is cut when the
// entry is withdrawn or replaced midway.
TEST_F(OutgoingTest, AGrowingFileIsReadThroughItsEntrysDescriptorUntilWithdrawn) {
    const std::size_t size = 16 * kMiB + 5;
    const std::string bytes = sampleBytes(size, 9);
    const std::string hash = "d4301f3edae670bde22305e444e4c2a1";
    struct Case {
        const char* name;
        // Runs when the socket first fills; whether the answer is then cut.
        std::function<void(engine::ShareRegistry&, const engine::Registration&)> meanwhile;
        bool cut;
    };
    const Case cases[] = {
        {"left alone", [](engine::ShareRegistry&, const engine::Registration&) {}, false},
        {"withdrawn",
         [](engine::ShareRegistry& r, const engine::Registration& g) {
             r.forget(g.site, g.hash, g.generation);
         },
         true},
        {"replaced by another growing entry",
         [&](engine::ShareRegistry& r, const engine::Registration& g) {
             // The first addGrowing, on a directory, must be refused and leave the entry as it is;
             // the second, on a regular file, replaces it.
             auto board = std::make_shared<engine::PieceBoard>(1, 1);
             ASSERT_TRUE(
                 r.addGrowing(g.site, g.hash,
                              engine::UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC)),
                              board) == std::nullopt)
                 << "a directory is no .part";
             ASSERT_TRUE(r.addGrowing(
                 g.site, g.hash,
                 engine::UniqueFd(::open((dir_.path() / "other").c_str(), O_RDONLY | O_CLOEXEC)),
                 board));
         },
         true},
    };
    writeFile(dir_.path() / "other", "x");
    for (const Case& c : cases) {
        const fs::path part = dir_.path() / "f.bin.part";
        writeFile(part, bytes);
        engine::ShareRegistry registry;
        // 16 MiB + 5 in pieces of 1 MiB gives 17 pieces; marking each one verified makes every
        // byte of the range available.
        auto board = std::make_shared<engine::PieceBoard>(static_cast<int64_t>(size), kMiB);
        for (std::size_t i = 0; i < board->count(); ++i) board->markVerified(i);
        const auto added = registry.addGrowing(
            "s", hash, engine::UniqueFd(::open(part.c_str(), O_RDONLY | O_CLOEXEC)), board);
        ASSERT_TRUE(added) << c.name;
        // Unlinked: the entry's descriptor still reads it.
        fs::remove(part);
        engine::FileBody body;
        body.registered = *registry.find("s", hash);
        body.site = "s";
        body.hash = hash;
        // The body starts at byte 3, so a full answer is 6 + size - 3 = size + 3 bytes, the bound
        // the cut cases must stay under.
        body.next = 3;
        body.end = static_cast<long long>(size);
        // With the registry attached, the answer can see the withdrawal or replacement while it is
        // still sending.
        body.registry = &registry;
        received_.clear();
        Outgoing out;
        out.start("HEAD\r\n");
        out.attach(std::move(body));
        EXPECT_EQ(pump(out, [&] { c.meanwhile(registry, *added); }),
                  c.cut ? Sent::Changed : Sent::Done)
            << c.name;
        drain();
        if (c.cut) {
            EXPECT_LT(received_.size(), size + 3) << c.name;
        } else {
            EXPECT_TRUE(received_ == "HEAD\r\n" + bytes.substr(3)) << c.name;
        }
        out.clear(pool_);
    }
}

// With a budget that has saved nothing, the head still goes out (Again) and then the body waits
// (Budget) at the same instant. Five seconds later the budget lets body bytes follow the head.
TEST_F(OutgoingTest, TheHeadGoesOutWhileTheBudgetWaits) {
    writeFile(dir_.path() / "f.bin", sampleBytes(kMiB, 1));
    const auto now = engine::ShareClock::now();
    engine::RateBudget budget(1000, now); // nothing saved yet
    Outgoing out;
    out.start("HEAD\r\n");
    out.attach(body(dir_.path() / "f.bin", 0, kMiB, true));
    EXPECT_EQ(out.send(ours_.get(), &budget, now, pool_, 1), Sent::Again);
    EXPECT_EQ(out.send(ours_.get(), &budget, now, pool_, 1), Sent::Budget);
    drain();
    // Only the six head bytes arrived while the budget was empty.
    EXPECT_EQ(received_, "HEAD\r\n");
    EXPECT_EQ(out.send(ours_.get(), &budget, now + std::chrono::seconds(5), pool_, 1), Sent::Again);
    drain();
    // More than the head now, so the wait ended once time advanced.
    EXPECT_GT(received_.size(), 6u);
}

} // namespace
} // namespace quarn::test
