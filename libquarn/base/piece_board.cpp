/*
 * Tracks which fixed-length pieces of a file are verified, using one bit per piece in atomic bytes
 * plus an atomic count. Threads can therefore mark and query pieces without a lock. Only the text
 * listing the pieces being fetched sits behind a mutex.
 */
#include "libquarn/base/piece_board.h"

#include <stdexcept>

namespace quarn::engine {
namespace {

std::size_t piecesOf(int64_t fileSize, int64_t pieceLength) {
    if (pieceLength <= 0 || fileSize < 0)
        throw std::invalid_argument("a piece board needs pieceLength > 0 and fileSize >= 0");
    // Rounds up: 10 bytes in pieces of 4 make 2 + 1 = 3 pieces. An empty file has no pieces and is
    // complete at once.
    return static_cast<std::size_t>(fileSize / pieceLength + (fileSize % pieceLength != 0));
}

std::uint8_t bitOf(std::size_t piece) noexcept {
    // Most significant bit first: piece 0 is 0x80 of byte 0, and piece 9 is 0x40 of byte 1.
    return static_cast<std::uint8_t>(0x80U >> (piece % 8));
}

} // namespace

PieceBoard::PieceBoard(int64_t fileSize, int64_t pieceLength)
    : fileSize_(fileSize), pieceLength_(pieceLength), count_(piecesOf(fileSize, pieceLength)),
      bits_(std::make_unique<std::atomic<std::uint8_t>[]>((count_ + 7) / 8)) {}

void PieceBoard::markVerified(std::size_t piece) {
    if (piece >= count_) return;
    // Release: whoever sees the mark sees everything the download did
    // before it (the bytes written and made durable).
    const std::uint8_t before = bits_[piece / 8].fetch_or(bitOf(piece), std::memory_order_acq_rel);
    // fetch_or returns the old byte, so marking a piece twice counts it once.
    if ((before & bitOf(piece)) == 0) marked_.fetch_add(1, std::memory_order_release);
}

bool PieceBoard::marked(std::size_t piece) const noexcept {
    return (bits_[piece / 8].load(std::memory_order_acquire) & bitOf(piece)) != 0;
}

bool PieceBoard::verified(int64_t first, int64_t last) const {
    if (first < 0 || last < first || last >= fileSize_) return false;
    // With a length of 4, bytes 3 to 5 need pieces 0 and 1. The check last < fileSize keeps every
    // index below the piece count, as marked() requires.
    const auto from = static_cast<std::size_t>(first / pieceLength_),
               to = static_cast<std::size_t>(last / pieceLength_);
    for (std::size_t piece = from; piece <= to; ++piece)
        if (!marked(piece)) return false;
    return true;
}

std::size_t PieceBoard::verifiedCount() const {
    return marked_.load(std::memory_order_acquire);
}

bool PieceBoard::complete() const {
    return verifiedCount() == count_;
}

std::string PieceBoard::bitmap() const {
    std::string out((count_ + 7) / 8, '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(bits_[i].load(std::memory_order_acquire));
    return out;
}

void PieceBoard::setFetching(const std::vector<std::size_t>& pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size() && i < kMaxFetching; ++i) {
        if (pieces[i] >= count_) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(pieces[i]);
    }
    // The text is built before locking, so the lock covers only the assignment.
    std::lock_guard lock(fetchingMutex_);
    fetching_ = std::move(text);
}

std::string PieceBoard::fetching() const {
    std::lock_guard lock(fetchingMutex_);
    return fetching_;
}

} // namespace quarn::engine
