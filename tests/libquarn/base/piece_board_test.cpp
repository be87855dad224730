// The board a download marks and the share server reads: its piece grid,
// which byte ranges it vouches for, the .have bitmap's bytes, and marking
// while another thread reads (run under tsan as well).
#include "libquarn/base/piece_board.h"
#include "tests/support/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarn::engine {
namespace {

// Builds a byte string from values, each cast to char, to compare with bitmaps.
std::string bytes(std::initializer_list<unsigned> values) {
    std::string out;
    for (const unsigned v : values) out += static_cast<char>(v);
    return out;
}

// There are ceil(size / length) pieces, the last one short. The bitmap has one bit per piece, most
// significant first, with spare bits 0. For example, 64 bytes in 16-byte pieces make four pieces,
// and marks 1 and 3 set 0101 0000, which is 0x50. An empty file has no pieces and is complete at
// once. A mark past the last piece is ignored, and a repeated mark counts once.
TEST(PieceBoard, GridAndBitmapByMarks) {
    struct Case {
        const char* name;
        int64_t size, length;
        std::vector<std::size_t> marks;
        std::size_t count, verified;
        bool complete;
        std::string bitmap;
    };
    const Case cases[] = {
        {"empty file", 0, 16, {}, 0, 0, true, ""},
        {"empty file, marks ignored", 0, 16, {0, 1}, 0, 0, true, ""},
        {"one short piece", 5, 16, {}, 1, 0, false, bytes({0x00})},
        {"one short piece held", 5, 16, {0}, 1, 1, true, bytes({0x80})},
        {"exact multiple", 64, 16, {1, 3}, 4, 2, false, bytes({0x50})},
        {"last piece short", 65, 16, {4}, 5, 1, false, bytes({0x08})},
        {"eight pieces all held", 8, 1, {0, 1, 2, 3, 4, 5, 6, 7}, 8, 8, true, bytes({0xff})},
        {"ninth piece in a second byte", 9, 1, {0, 8}, 9, 2, false, bytes({0x80, 0x80})},
        {"spare bits stay 0", 9, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 9, true, bytes({0xff, 0x80})},
        {"out of range and repeated marks", 40, 16, {2, 2, 3, 99}, 3, 1, false, bytes({0x20})},
        {"piece larger than the file", 10, 1 << 20, {0}, 1, 1, true, bytes({0x80})},
    };
    for (const Case& c : cases) {
        // The board is built afresh for each case, so no marks carry over.
        PieceBoard board(c.size, c.length);
        for (const std::size_t piece : c.marks) board.markVerified(piece);
        EXPECT_EQ(board.fileSize(), c.size) << c.name;
        EXPECT_EQ(board.pieceLength(), c.length) << c.name;
        EXPECT_EQ(board.count(), c.count) << c.name;
        EXPECT_EQ(board.verifiedCount(), c.verified) << c.name;
        EXPECT_EQ(board.complete(), c.complete) << c.name;
        EXPECT_EQ(board.bitmap(), c.bitmap) << c.name;
    }
}

// verified takes an inclusive byte range and holds only if the range lies in the file and every
// piece it touches is marked. For example, 16 to 48 ends in byte 48 of piece 3, which is unmarked,
// so it is false; 64 to 70 reaches past byte 69, the last; 20 to 19 is empty and false.
TEST(PieceBoard, VerifiedRangesStayInsideMarkedPieces) {
    // 70 bytes in pieces of 16: [0,16) [16,32) [32,48) [48,64) [64,70).
    PieceBoard board(70, 16);
    board.markVerified(1);
    board.markVerified(2);
    board.markVerified(4);
    struct Case {
        int64_t first, last;
        bool verified;
    };
    const Case cases[] = {
        {16, 16, true},  {16, 47, true},  {31, 32, true},  // across an edge of two held pieces
        {15, 16, false}, {47, 48, false}, {0, 0, false},   // an edge into a missing piece
        {16, 48, false}, {64, 69, true},  {69, 69, true},  // the short last piece
        {64, 70, false}, {70, 70, false}, {-1, 20, false}, // outside the file
        {20, 19, false}, {40, 40, true},  {48, 63, false}, // empty, inside, missing
    };
    for (const Case& c : cases)
        EXPECT_EQ(board.verified(c.first, c.last), c.verified) << c.first << "-" << c.last;
    // A file of zero bytes has no byte 0, so not even the first byte is vouched for.
    EXPECT_FALSE(PieceBoard(0, 16).verified(0, 0));
}

// A zero or negative piece length, or a negative size, makes the constructor throw
// invalid_argument.
TEST(PieceBoard, RefusesANonPositivePieceLengthOrNegativeSize) {
    EXPECT_THROW(PieceBoard(10, 0), std::invalid_argument);
    EXPECT_THROW(PieceBoard(10, -1), std::invalid_argument);
    EXPECT_THROW(PieceBoard(-1, 16), std::invalid_argument);
}

TEST(PieceBoard, MarksSeenWhileAnotherThreadReads) {
    constexpr int64_t kLength = 4;
    constexpr std::size_t kPieces = 4096;
    // 4096 four-byte pieces less one byte makes 16383 bytes, with a last piece three bytes long,
    // so a prefix's byte end must be clamped to the file.
    PieceBoard board(static_cast<int64_t>(kPieces) * kLength - 1, kLength);
    std::atomic<bool> backwards{false};
    test::TestThreads readers;
    // Two readers run while the main thread marks; each sets backwards if the count shrank, or if
    // the counted prefix is not vouched for by verified() or by the bitmap.
    for (int r = 0; r < 2; ++r) {
        readers.start([&](std::stop_token stop) {
            std::size_t seen = 0;
            // A reader ends once it is asked to stop or once it has seen every piece counted.
            while (!stop.stop_requested() && seen < kPieces) {
                // Marks come in order: what is verified is always a prefix,
                // and never shrinks.
                const std::size_t now = board.verifiedCount();
                if (now < seen) backwards = true;
                // The counted prefix's byte end, clamped to the file: with all 4096 counted, 16384
                // becomes 16383, so bytes 0 to 16382 are checked.
                const int64_t end = std::min(static_cast<int64_t>(now) * kLength, board.fileSize());
                if (now > 0 && !board.verified(0, end - 1)) backwards = true;
                const std::string bitmap = board.bitmap();
                // Piece 0's bit is the top bit of the first bitmap byte and must be set once
                // anything is counted.
                if (now > 0 && (static_cast<unsigned char>(bitmap[0]) & 0x80U) == 0)
                    backwards = true;
                seen = now;
            }
        });
    }
    for (std::size_t piece = 0; piece < kPieces; ++piece) board.markVerified(piece);
    // The readers are stopped and joined before the flag is read, so nothing writes it any more.
    readers.stopAndJoin();
    EXPECT_FALSE(backwards);
    EXPECT_TRUE(board.complete());
    // 4096 pieces fill exactly 512 bytes, each 0xff.
    EXPECT_EQ(board.bitmap(), std::string(kPieces / 8, '\xff'));
}

} // namespace
} // namespace quarn::engine
