/*
 * Keeps each download byte in one of the sets of bytes_ (claimed from an earlier run, written now,
 * good) and moves bytes between them through verifier jobs. wrote() records new bytes and submits
 * a piece once it is whole; settle() and windDown() submit Flush runs. collect() and windDown()
 * feed each verdict to apply(), which finds the job in pending_ by id. Per-piece generation
 * counters, and the submitted_ and rewritten_ ranges, make apply() ignore a verdict on bytes that
 * changed after the job was submitted.
 */
#include "libquarn/download/ledger.h"

#include <algorithm>
#include <bit>

namespace quarn::engine {
namespace {

// Two threads read back and hash: resuming a large file verifies every
// piece it claims before the download goes on.
constexpr int kVerifierThreads = 2;

// Sources outside 0..63 give 0 and so never show in a contributor mask: source 3 gives bit 0b1000,
// source 64 gives nothing.
uint64_t bit(int source) {
    return source >= 0 && source < 64 ? uint64_t{1} << source : 0;
}

} // namespace

// Example: streamedGeneration 5, generation 5, one writer, no earlier bytes gives Streamed; a
// write by a second source makes writers 2, and any later write or drop moves generation to 6, so
// either gives ReadBack.
PieceCheck pieceCheck(const PieceFacts& piece) noexcept {
    const bool untouched = piece.streamed && piece.streamedGeneration == piece.generation;
    return untouched && piece.writers == 1 && !piece.earlier ? PieceCheck::Streamed
                                                             : PieceCheck::ReadBack;
}

// With the threshold of 8, seven waiting read-backs keep hashing on the verifier's threads and the
// eighth switches new pieces to hashing on arrival.
bool hashOnArrival(std::size_t readBacksWaiting) noexcept {
    return readBacksWaiting >= kReadBacksBeforeHashingOnArrival;
}

Ledger::Ledger(int64_t fileSize, RangeSet claimed, int fd, std::function<void()> wake)
    : fd_(fd), wake_(std::move(wake)), bytes_(fileSize),
      verifier_(std::make_unique<Verifier>(fd_, wake_, kVerifierThreads)) {
    bytes_.claimed = std::move(claimed);
}

Ledger::~Ledger() = default;

int64_t Ledger::alignment() const noexcept {
    // The piece length when there are piece hashes, else 64 KiB.
    return grid_ ? grid_->length() : int64_t{64} * 1024;
}

// Whole-file hashing starts even when the document has no usable pieces. The grid and the
// per-piece vectors exist only with a positive piece length and at least one piece hash. Only
// pieces that lie wholly in claimed are submitted here, with flush false; a partly claimed piece
// waits until wrote() completes it.
void Ledger::setDocument(const MetalinkFile* document, bool wholeFile) {
    wholeFile_ = wholeFile;
    if (wholeFile_) verifier_->hashWholeFile(bytes_.size);
    if (document == nullptr || document->pieceLength <= 0 || document->pieces.empty()) return;
    grid_.emplace(bytes_.size, document->pieceLength);
    hashes_ = document->pieces;
    contributors_.assign(grid_->count(), 0);
    checking_.assign(grid_->count(), false);
    generation_.assign(grid_->count(), 0);
    streamed_.assign(grid_->count(), std::nullopt);
    // What an earlier run left is read back and checked before it counts.
    for (std::size_t i = 0; i < grid_->count(); ++i)
        if (bytes_.claimed.contains(grid_->start(i), grid_->end(i))) submitPiece(i, false);
}

// Job ids only grow and are never reset, so an id from before restartVerifier() never matches a
// later job. Adding to submitted_ keeps settle() and windDown() from sending the same range twice.
void Ledger::submit(Job kind, int64_t from, int64_t to, bool flush) {
    const uint64_t id = nextJob_++;
    pending_[id] = Pending{kind, from, to, 0};
    submitted_.add(from, to);
    verifier_->submit(VerifyJob{id, from, to - from, std::nullopt, flush});
}

// The generation saved in Pending lets apply() tell whether the piece changed while it was
// checked. The streamed digest is handed over only if pieceCheck still picks Streamed: writers is
// the popcount of the contributor mask, and earlier is true when any claimed byte lies in the
// piece.
void Ledger::submitPiece(std::size_t piece, bool flush) {
    const uint64_t id = nextJob_++;
    const int64_t from = grid_->start(piece), to = grid_->end(piece);
    const bool earlier = bytes_.claimed.intersects(from, to);
    pending_[id] = Pending{Job::Piece, from, to, generation_[piece], earlier};
    checking_[piece] = true;
    submitted_.add(from, to);
    // A streamed digest is used once: should this check go stale, the next reads back.
    std::optional<Sha256> streamed;
    if (const auto s = std::exchange(streamed_[piece], std::nullopt);
        s && pieceCheck({true, s->generation, generation_[piece],
                         std::popcount(contributors_[piece]), earlier}) == PieceCheck::Streamed)
        streamed = s->digest;
    verifier_->submit(VerifyJob{id, from, to - from, hashes_[piece], flush, streamed});
}

// Bytes that overlap a range still at the verifier are marked rewritten, so a Flush verdict on
// that range does not count them durable.
void Ledger::wrote(int source, int64_t from, int64_t to,
                   const std::optional<StreamedPiece>& streamed) {
    if (to <= from) return;
    if (submitted_.intersects(from, to)) {
        const RangeSet again = submitted_.within(from, to);
        for (const auto& [a, b] : again.runs()) rewritten_.add(a, b);
    }
    bytes_.written.add(from, to);
    if (!grid_) return;
    // A digest is kept only when this write ends the piece, stays inside it, the piece is not
    // being checked, and no write came between. It is stored as generation + 1 because the loop
    // below moves the generation once: with generation 4 it is stored as 5, the loop makes it 5,
    // and submitPiece finds them equal.
    if (const std::size_t last = grid_->index(to - 1); streamed && grid_->index(from) == last &&
                                                       to == grid_->end(last) && !checking_[last] &&
                                                       streamed->generation == generation_[last])
        streamed_[last] = Streamed{streamed->digest, generation_[last] + 1};
    bool whole = false; // a piece went to the verifier
    // Every piece the range touches gets the source's bit and a new generation; one that
    // bytes_.held covers whole and is not already being checked goes to the verifier with flush.
    for (std::size_t i = grid_->index(from); i <= grid_->index(to - 1); ++i) {
        contributors_[i] |= bit(source);
        ++generation_[i];
        if (!checking_[i] && bytes_.held(grid_->start(i), grid_->end(i))) {
            submitPiece(i, true);
            whole = true;
        }
    }
    if (whole) hurryAtTheEnd();
}

// Example: written [0,100) with [40,60) already submitted sends Flush jobs for [0,40) and
// [60,100).
void Ledger::settle(int64_t from, int64_t to) {
    if (grid_) return; // pieces go to the verifier as they complete
    RangeSet runs = bytes_.written.within(from, to);
    const RangeSet waiting = submitted_.within(from, to);
    for (const auto& [a, b] : waiting.runs()) runs.remove(a, b);
    for (const auto& [a, b] : runs.runs()) submit(Job::Flush, a, b, true);
    if (!runs.empty()) hurryAtTheEnd();
}

// With every byte in hand, no further job is coming to wait for: the last
// verdicts are synced as soon as they are ready, so the download completes.
void Ledger::hurryAtTheEnd() {
    if (bytes_.held(0, bytes_.size)) verifier_->hurry();
}

// With whole-file hashing the confirmed bytes go back to written and pass through a Flush job
// without flush, so the digest reads them; apply() then moves them on.
void Ledger::confirmClaimed(int64_t from, int64_t to) {
    const RangeSet confirmed = bytes_.claimed.within(from, to);
    for (const auto& [a, b] : confirmed.runs()) {
        bytes_.claimed.remove(a, b);
        if (wholeFile_) {
            // The whole file's digest has to see these bytes too.
            bytes_.written.add(a, b);
            submit(Job::Flush, a, b, false);
        } else {
            bytes_.good.add(a, b);
        }
    }
    dirty_ = dirty_ || !confirmed.empty();
}

void Ledger::confirmAllClaimed() {
    confirmClaimed(0, bytes_.size);
}

void Ledger::dropClaimed() {
    dropClaimed(0, bytes_.size);
}

// Moving the generation of each piece under a dropped run makes any pending verdict on it, and any
// streamed digest, stale.
void Ledger::dropClaimed(int64_t from, int64_t to) {
    if (!bytes_.claimed.intersects(from, to)) return;
    if (grid_) {
        const RangeSet dropped = bytes_.claimed.within(from, to);
        for (const auto& [a, b] : dropped.runs())
            for (std::size_t i = grid_->index(a); i <= grid_->index(b - 1); ++i) ++generation_[i];
    }
    bytes_.claimed.remove(from, to);
    dirty_ = true;
}

void Ledger::dropWritten(int64_t from, int64_t to) {
    bytes_.written.remove(from, to);
    if (grid_ && to > from)
        for (std::size_t i = grid_->index(from); i <= grid_->index(to - 1); ++i) ++generation_[i];
}

// Clearing pending_ makes apply() skip verdicts of the old jobs, since their ids are no longer
// found.
void Ledger::restartVerifier() {
    verifier_.reset(); // drops what it has not begun
    pending_.clear();
    submitted_.clear();
    rewritten_.clear();
    verifier_ = std::make_unique<Verifier>(fd_, wake_, kVerifierThreads);
    if (wholeFile_) verifier_->hashWholeFile(bytes_.size);
}

// Generations are raised, not reset, so a StreamedPiece taken before the restart never matches
// again.
void Ledger::forget() {
    restartVerifier();
    bytes_.forget();
    std::fill(contributors_.begin(), contributors_.end(), 0);
    std::fill(checking_.begin(), checking_.end(), false);
    std::fill(streamed_.begin(), streamed_.end(), std::nullopt);
    for (uint64_t& g : generation_) ++g;
    dirty_ = true;
}

// Any verdict removes its range from submitted_ first, so the range can be submitted again. A
// stale Piece verdict resubmits the piece if it is whole. A bad piece leaves written and claimed
// so its bytes count missing again; it blames its sources only when it held no earlier-run bytes.
void Ledger::apply(const VerifyVerdict& v, Verdicts& out) {
    const auto it = pending_.find(v.block);
    if (it == pending_.end()) return;
    const Pending job = it->second;
    pending_.erase(it);
    submitted_.remove(job.from, job.to);
    if (v.kind == VerifyVerdict::Kind::IoError) {
        out.ioError = true;
        return;
    }
    if (job.kind == Job::Piece) {
        const std::size_t i = grid_->index(job.from);
        checking_[i] = false;
        rewritten_.remove(job.from, job.to);
        if (job.generation != generation_[i]) {
            // Its bytes changed since: judge them again once they are whole.
            if (bytes_.held(job.from, job.to)) submitPiece(i, true);
            return;
        }
        bytes_.written.remove(job.from, job.to);
        bytes_.claimed.remove(job.from, job.to);
        if (v.kind == VerifyVerdict::Kind::Good) {
            bytes_.good.add(job.from, job.to);
            verified_.push_back(i);
            out.vouched |= contributors_[i];
            dirty_ = true;
        } else {
            if (!job.earlier) {
                out.blamed.push_back(contributors_[i]);
                out.badBytes += job.to - job.from;
            }
            dirty_ = true;
        }
        contributors_[i] = 0;
        return;
    }
    // Example: Flush job [0,100) with [20,30) rewritten meanwhile keeps [0,20) and [30,100) as
    // durable; [20,30) stays written and unsubmitted, so a later settle() or windDown() sends it
    // again.
    RangeSet durable = bytes_.written.within(job.from, job.to);
    const RangeSet stale = rewritten_.within(job.from, job.to);
    for (const auto& [a, b] : stale.runs()) durable.remove(a, b);
    rewritten_.remove(job.from, job.to);
    for (const auto& [a, b] : durable.runs()) {
        bytes_.written.remove(a, b);
        // Without hashes a durable byte is good; with them, a piece not yet
        // whole is only kept for the next run, which checks it then.
        (grid_ ? bytes_.claimed : bytes_.good).add(a, b);
    }
    dirty_ = dirty_ || !durable.empty();
}

Ledger::Verdicts Ledger::collect() {
    Verdicts out;
    for (const VerifyVerdict& v : verifier_->take()) apply(v, out);
    return out;
}

// The loop runs until nothing is outstanding because apply() can submit a piece job again when its
// generation moved.
Ledger::Verdicts Ledger::windDown() {
    RangeSet runs = bytes_.written;
    for (const auto& [a, b] : submitted_.runs()) runs.remove(a, b);
    for (const auto& [a, b] : runs.runs()) submit(Job::Flush, a, b, true);
    Verdicts out;
    while (verifier_->outstanding() > 0) {
        verifier_->drain();
        for (const VerifyVerdict& v : verifier_->take()) apply(v, out);
    }
    return out;
}

// A change seen too soon after the last save is carried in mapDirty_. Example: saved at 0 ms,
// change at 50 ms returns false; a call at 210 ms with no new change finds mapDirty_ set and 210
// ms past, and returns true.
bool Ledger::mapDue(std::chrono::steady_clock::time_point now, bool forced) noexcept {
    const bool dirty = std::exchange(dirty_, false);
    if (!forced && (!dirty || now - mapSaved_ < kMapEvery)) {
        if (dirty) mapDirty_ = true;
        if (!mapDirty_ || now - mapSaved_ < kMapEvery) return false;
    }
    mapDirty_ = false;
    mapSaved_ = now;
    return true;
}

} // namespace quarn::engine
