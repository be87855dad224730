// Which pieces may stand on the digest taken as their bytes arrived and
// which are read back (pieceCheck), and the ledger and verifier on a real
// .part: a streamed digest is believed only where that rule allows, a piece
// the rule sends back to the disk is judged by the bytes there, and a
// streamed digest that does not match blames the one who wrote the piece.
#include "libquarn/base/handles.h"
#include "libquarn/download/ledger.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace quarn::engine {
namespace {

TEST(PieceCheck, WhichPiecesAreReadBack) {
    const struct {
        const char* what;
        PieceFacts facts;
        PieceCheck want;
    } cases[] = {
        {"one response wrote it whole, nothing since",
         {true, 7, 7, 1, false},
         PieceCheck::Streamed},
        {"assembled from several responses, cut, or compared: no digest",
         {false, 0, 7, 1, false},
         PieceCheck::ReadBack},
        {"written again after that response (a race's winner, a rewrite while submitted)",
         {true, 7, 8, 1, false},
         PieceCheck::ReadBack},
        {"dropped and written again since", {true, 7, 9, 1, false}, PieceCheck::ReadBack},
        {"another source wrote some of it", {true, 7, 7, 2, false}, PieceCheck::ReadBack},
        {"holds bytes an earlier run left", {true, 7, 7, 1, true}, PieceCheck::ReadBack},
        {"resumed, nobody wrote it in this run", {false, 0, 0, 0, true}, PieceCheck::ReadBack},
        {"no writer on record", {true, 7, 7, 0, false}, PieceCheck::ReadBack},
    };
    for (const auto& c : cases) EXPECT_EQ(pieceCheck(c.facts), c.want) << c.what;
}

TEST(PieceCheck, APieceIsHashedOnArrivalOnlyOnceReadBacksPileUp) {
    const struct {
        const char* what;
        std::size_t waiting;
        bool want;
    } cases[] = {
        {"the verifier is idle", 0, false},
        {"a few read-backs wait", kReadBacksBeforeHashingOnArrival - 1, false},
        {"they pile up", kReadBacksBeforeHashingOnArrival, true},
        {"far behind", 1000, true},
    };
    for (const auto& c : cases) EXPECT_EQ(hashOnArrival(c.waiting), c.want) << c.what;
}

constexpr int64_t kPiece = 64 * 1024;
constexpr int kPieces = 4;
constexpr int64_t kSize = kPiece * kPieces - 100; // the last piece shorter

std::string pattern(char seed, int64_t length) {
    std::string s(static_cast<std::size_t>(length), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + i * 31 + i / 7);
    return s;
}

// A ledger over a .part that holds the right bytes, except where a case
// spoils them on disk after the fact.
class LedgerStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        bytes_ = pattern('a', kSize);
        document_ = MetalinkFile{};
        document_.size = kSize;
        document_.pieceLength = kPiece;
        for (int64_t at = 0; at < kSize; at += kPiece)
            document_.pieces.push_back(sha256(std::string_view(bytes_).substr(
                static_cast<std::size_t>(at),
                static_cast<std::size_t>(std::min(kPiece, kSize - at)))));
        test::writeFile(dir_.path() / "f.part", bytes_);
        fd_.reset(::open((dir_.path() / "f.part").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd_);
    }

    // The bytes on disk of [at, at + length) are not those the document hashes.
    void spoil(int64_t at, int64_t length) {
        const std::string other = pattern('z', length);
        ASSERT_EQ(::pwrite(fd_.get(), other.data(), other.size(), at),
                  static_cast<ssize_t>(other.size()));
    }

    // Applies verdicts until none is to come.
    static Ledger::Verdicts settle(Ledger& ledger) {
        Ledger::Verdicts all;
        EXPECT_TRUE(test::waitFor([&] {
            const Ledger::Verdicts v = ledger.collect();
            all.blamed.insert(all.blamed.end(), v.blamed.begin(), v.blamed.end());
            all.badBytes += v.badBytes;
            all.ioError = all.ioError || v.ioError;
            return !ledger.checking();
        }));
        return all;
    }

    test::TempDir dir_{"quarn-ledger"};
    std::string bytes_;
    MetalinkFile document_;
    UniqueFd fd_;
};

TEST_F(LedgerStreamTest, AStreamedDigestStandsOnlyWhereTheRuleAllows) {
    const Sha256 right = document_.pieces[0];
    const Sha256 wrong = sha256("other bytes");
    const int64_t half = kPiece / 2;
    using Steps = std::function<void(Ledger&)>;
    const struct {
        const char* what;
        RangeSet claimed; // what an earlier run left
        bool spoiled;     // piece 0's bytes on disk differ from what was hashed on arrival
        Steps steps;
        bool good;
        std::vector<uint64_t> blamed;
    } cases[] = {
        {"read back, no digest, right on disk",
         {},
         false,
         [](Ledger& l) { l.wrote(3, 0, kPiece); },
         true,
         {}},
        {"streamed by one response: flushed and compared, not read",
         {},
         true,
         [&](Ledger& l) {
             l.wrote(3, 0, kPiece, StreamedPiece{right, l.generation(0)});
         },
         true,
         {}},
        {"streamed digest that does not match blames its writer",
         {},
         false,
         [&](Ledger& l) {
             l.wrote(3, 0, kPiece, StreamedPiece{wrong, l.generation(0)});
         },
         false,
         {uint64_t{1} << 3}},
        {"streamed in two writes, untouched between",
         {},
         true,
         [&](Ledger& l) {
             l.wrote(3, 0, half);
             l.wrote(3, half, kPiece, StreamedPiece{right, l.generation(0)});
         },
         true,
         {}},
        {"another source wrote the first half: read back",
         {},
         true,
         [&](Ledger& l) {
             l.wrote(1, 0, half);
             l.wrote(3, half, kPiece, StreamedPiece{right, l.generation(0)});
         },
         false,
         {(uint64_t{1} << 1) | (uint64_t{1} << 3)}},
        {"a copy lost a race and was rewritten since the stream's last write: read back",
         {},
         true,
         [&](Ledger& l) {
             l.wrote(3, 0, half);
             const uint64_t seen = l.generation(0);
             l.dropWritten(0, half);
             l.wrote(3, 0, half);
             l.wrote(3, half, kPiece, StreamedPiece{right, seen});
         },
         false,
         {uint64_t{1} << 3}},
        {"bytes an earlier run left in the piece: read back, nobody blamed",
         [] {
             RangeSet r;
             r.add(0, half);
             return r;
         }(),
         true,
         [&](Ledger& l) {
             l.wrote(3, half, kPiece, StreamedPiece{right, l.generation(0)});
         },
         false,
         {}},
        {"rewritten while its streamed check was under way: judged again by a read-back",
         {},
         true,
         [&](Ledger& l) {
             l.wrote(3, 0, kPiece, StreamedPiece{right, l.generation(0)});
             l.wrote(3, 0, half); // before its verdict is applied
         },
         false,
         {uint64_t{1} << 3}},
    };
    for (const auto& c : cases) {
        SetUp();
        if (c.spoiled) spoil(0, kPiece);
        Ledger ledger(kSize, c.claimed, fd_.get(), [] {});
        ledger.setDocument(&document_, false);
        c.steps(ledger);
        const Ledger::Verdicts v = settle(ledger);
        EXPECT_FALSE(v.ioError) << c.what;
        EXPECT_EQ(ledger.bytes().good.contains(0, kPiece), c.good) << c.what;
        EXPECT_EQ(v.blamed, c.blamed) << c.what;
        EXPECT_EQ(v.badBytes, c.good || c.blamed.empty() ? 0 : kPiece) << c.what;
        // A bad piece is fetched again: none of its bytes stays.
        if (!c.good) {
            EXPECT_FALSE(ledger.bytes().held(0, 1)) << c.what;
        }
    }
}

// The last, shorter piece and a digest handed for a range that is not one
// whole piece: only a digest of exactly one whole piece is kept.
TEST_F(LedgerStreamTest, ADigestOnlyCountsForTheWholePieceItEnds) {
    const std::size_t last = kPieces - 1;
    const int64_t lastStart = kPiece * static_cast<int64_t>(last);
    spoil(lastStart, kSize - lastStart);
    spoil(0, 2 * kPiece);
    Ledger ledger(kSize, {}, fd_.get(), [] {});
    ledger.setDocument(&document_, false);
    // The short last piece, streamed: believed.
    ledger.wrote(2, lastStart, kSize,
                 StreamedPiece{document_.pieces[last], ledger.generation(last)});
    // One write over two pieces with piece 1's digest: not a stream of either.
    ledger.wrote(2, 0, 2 * kPiece, StreamedPiece{document_.pieces[1], ledger.generation(1)});
    const Ledger::Verdicts v = settle(ledger);
    EXPECT_TRUE(ledger.bytes().good.contains(lastStart, kSize));
    EXPECT_FALSE(ledger.bytes().good.intersects(0, 2 * kPiece));
    EXPECT_EQ(v.blamed.size(), 2U);
    EXPECT_EQ(v.badBytes, 2 * kPiece);
}

} // namespace
} // namespace quarn::engine
