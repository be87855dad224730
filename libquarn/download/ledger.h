// The ledger of a download's bytes: which are on disk and how far each is
// trusted, and the verifier that moves them on. Written bytes are handed to
// the verifier whole pieces at a time when the origin's document gives
// piece hashes (each checked before it counts), else in runs that only have
// to reach the disk; a byte is good, and goes into the map, only once its
// verdict is in. A piece that one response brought whole, hashed as its
// bytes were written, is only flushed and compared; the others are read
// back (pieceCheck says which). Which pieces are hashed on arrival at all
// hangs on whether the verifier keeps up (hashOnArrival).
#pragma once

#include "libquarn/download/pieces.h"
#include "libquarn/download/verifier.h"
#include "libquarn/metalink/metalink.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarn::engine {

// How a whole piece is checked against its hash once all its bytes are in.
enum class PieceCheck {
    Streamed, // flushed, and the digest taken as its bytes were written compared
    ReadBack, // flushed (unless durable already), read back and hashed
};

// What is known of a piece when it goes to the verifier.
struct PieceFacts {
    bool streamed = false;           // a response wrote every byte, from the first, hashing them
    uint64_t streamedGeneration = 0; // the piece's generation after that response's last write
    uint64_t generation = 0;         // the piece's generation now
    int writers = 0;                 // sources that wrote its bytes in this run
    bool earlier = false;            // holds bytes an earlier run left
};

// The digest taken as bytes arrive stands for the bytes on disk only while
// nothing else has touched the piece since: no other writer, no bytes of an
// earlier run, no drop or rewrite (each moves the generation).
PieceCheck pieceCheck(const PieceFacts& piece) noexcept;

// Whether a piece whose first byte arrives now is hashed on arrival, on the
// transfer's thread. While the verifier's threads keep up they hash beside
// the receiving: the read-back costs little beside the hash, and hashing on
// the receiving thread would slow it. Once read-backs pile up, hashing on
// arrival spares their reads and slows the intake until they catch up, so
// verdicts (and the map) never fall far behind the bytes.
inline constexpr std::size_t kReadBacksBeforeHashingOnArrival = 8;
bool hashOnArrival(std::size_t readBacksWaiting) noexcept;

// A piece one response wrote whole, from its first byte to its last.
struct StreamedPiece {
    Sha256 digest;       // of the bytes as they were written
    uint64_t generation; // the piece's generation after that response's previous write to
                         // it (before this last one when the piece took one write)
};

class Ledger {
public:
    // `fd` (the .part) is borrowed; `wake` is called from the verifier's
    // threads when verdicts are ready. `claimed`: what an earlier run left.
    Ledger(int64_t fileSize, RangeSet claimed, int fd, std::function<void()> wake);
    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // The origin's document, once known (nullptr: there is none).
    // `wholeFile`: the whole file's SHA-256 is to be checked at the end.
    // Claimed pieces are read back and verified when there are hashes.
    void setDocument(const MetalinkFile* document, bool wholeFile);
    bool hashed() const noexcept { return !hashes_.empty(); }
    int64_t alignment() const noexcept;

    const FileBytes& bytes() const noexcept { return bytes_; }
    // Bytes [from, to) came from `source` (0..63) and are in the .part.
    // `streamed`: they end a piece the same response wrote whole.
    void wrote(int source, int64_t from, int64_t to,
               const std::optional<StreamedPiece>& streamed = std::nullopt);
    // Whether a piece that starts arriving now should be hashed on arrival.
    bool hashOnArrival() const noexcept {
        return grid_ && engine::hashOnArrival(verifier_->readBacksWaiting());
    }
    // The piece grid when there are piece hashes, else nullptr.
    const PieceGrid* grid() const noexcept { return grid_ ? &*grid_ : nullptr; }
    // Moves whenever piece `piece`'s bytes change.
    uint64_t generation(std::size_t piece) const noexcept { return generation_[piece]; }
    // Written bytes in [from, to) may go to the disk now, as far as they are
    // not waiting for a piece's verdict.
    void settle(int64_t from, int64_t to);
    // The origin confirmed what an earlier run left (all, or one run).
    void confirmClaimed(int64_t from, int64_t to);
    void confirmAllClaimed();
    void dropClaimed();                         // the .part's old bytes are not the origin's file
    void dropClaimed(int64_t from, int64_t to); // these of them are not
    void dropWritten(int64_t from, int64_t to); // a copy that lost: the winner overwrites
    void forget();                              // the file starts over

    struct Verdicts {
        std::vector<uint64_t> blamed; // per bad piece: the sources that wrote it (bit mask)
        uint64_t vouched = 0;         // the sources that wrote a good piece (bit mask)
        int64_t badBytes = 0;         // of this run's bytes, those in bad pieces
        bool ioError = false;
    };
    // Applies the verdicts that are ready.
    Verdicts collect();
    // Everything written goes to the disk, every verdict is waited for.
    Verdicts windDown();

    bool complete() const noexcept { return bytes_.complete() && verifier_->outstanding() == 0; }
    bool checking() const noexcept { return verifier_->outstanding() > 0; } // verdicts to come
    // Waits for the digest to take in every block that is in.
    std::optional<Sha256> wholeFileDigest() {
        verifier_->drain();
        return verifier_->wholeFileDigest();
    }
    // Whether the map is written at `now`: when `forced`, else when what it
    // may claim changed, no sooner than kMapEvery after the last time.
    bool mapDue(std::chrono::steady_clock::time_point now, bool forced) noexcept;
    static constexpr auto kMapEvery = std::chrono::milliseconds(200);
    // The pieces found good (verified and durable) since the last call.
    std::vector<std::size_t> takeVerified() { return std::exchange(verified_, {}); }

private:
    enum class Job { Piece, Flush };
    struct Pending {
        Job kind;
        int64_t from, to;
        uint64_t generation;  // of the piece, for Piece jobs
        bool earlier = false; // holds bytes an earlier run left: a bad one blames no source
    };
    void submit(Job kind, int64_t from, int64_t to, bool flush);
    void submitPiece(std::size_t piece, bool flush);
    void apply(const VerifyVerdict& v, Verdicts& out);
    void restartVerifier();
    void hurryAtTheEnd();

    int fd_;
    std::function<void()> wake_;
    FileBytes bytes_;
    std::optional<PieceGrid> grid_;
    std::vector<Sha256> hashes_;
    std::vector<uint64_t> contributors_;
    std::vector<bool> checking_;
    std::vector<uint64_t> generation_; // moves whenever a piece's bytes change
    struct Streamed {
        Sha256 digest;
        uint64_t generation; // the piece's when its last byte was written
    };
    std::vector<std::optional<Streamed>> streamed_; // per piece, until it is submitted
    RangeSet submitted_; // handed to the verifier, verdict not yet applied
    RangeSet rewritten_; // written again while submitted: their verdict is stale
    std::unordered_map<uint64_t, Pending> pending_;
    uint64_t nextJob_ = 0;
    bool wholeFile_ = false;
    bool dirty_ = false;    // since the map was last looked at
    bool mapDirty_ = false; // since it was last written
    std::chrono::steady_clock::time_point mapSaved_{};
    std::vector<std::size_t> verified_;
    std::unique_ptr<Verifier> verifier_;
};

} // namespace quarn::engine
