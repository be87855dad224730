// Which pieces of a file still being downloaded are verified and durable,
// as the download tells the share server. Thread-safe (the download marks,
// the server reads); marks never go back, so a range once found verified
// stays so, and the server may send it without asking again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::engine {

// Piece i is the bytes [i*L, min((i+1)*L, fileSize)).
class PieceBoard {
public:
    PieceBoard(int64_t fileSize, int64_t pieceLength); // pieceLength > 0; fileSize >= 0
    PieceBoard(const PieceBoard&) = delete;
    PieceBoard& operator=(const PieceBoard&) = delete;

    int64_t fileSize() const noexcept { return fileSize_; }
    int64_t pieceLength() const noexcept { return pieceLength_; }
    std::size_t count() const noexcept { return count_; } // ceil(fileSize / pieceLength)
    void markVerified(std::size_t piece);                 // out of range: ignored
    // Every byte of [first, last] (inclusive) in marked pieces; false if the
    // range is empty or reaches outside the file.
    bool verified(int64_t first, int64_t last) const;
    std::size_t verifiedCount() const;
    bool complete() const; // every piece marked (so also a file of no pieces)
    // The .have body: ceil(count/8) bytes, piece i the bit (7 - i % 8) of
    // byte i / 8, spare bits 0.
    std::string bitmap() const;

    // The pieces the download is fetching from the origin right now, so
    // that other downloaders wait for them here instead of asking the
    // origin too. As the Quarn-Fetching field writes them: "7, 12";
    // at most kMaxFetching, empty for none.
    void setFetching(const std::vector<std::size_t>& pieces);
    std::string fetching() const;
    static constexpr std::size_t kMaxFetching = 16;

private:
    bool marked(std::size_t piece) const noexcept;

    const int64_t fileSize_;
    const int64_t pieceLength_;
    const std::size_t count_;
    // Bit (7 - i % 8) of byte i / 8 is piece i, as in the bitmap.
    std::unique_ptr<std::atomic<std::uint8_t>[]> bits_;
    std::atomic<std::size_t> marked_{0};
    mutable std::mutex fetchingMutex_;
    std::string fetching_;
};

} // namespace quarn::engine
