// Taking part in a crowd of downloaders of the same file, found through a
// tracker or a share server (Swarm): the pieces offered once verified, the
// peers it names, the origin's turns and draws, and the pieces fetched from
// the origin that peers are told to wait for. Only with piece hashes:
// nothing unverified is ever offered. The scheduler weighs what the crowd
// says (fill()); the transfer carries out its plan.
#pragma once

#include "libquarn/base/piece_board.h"
#include "libquarn/download/connection.h"
#include "libquarn/download/pieces.h"
#include "libquarn/download/scheduler.h"
#include "libquarn/download/sources.h"
#include "libquarn/download/swarm.h"
#include "libquarn/metalink/metalink.h"

#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quarn::engine {

// The pieces a download names to its peers as fetched from the origin: those
// of its origin flights [cursor, to), then those it holds from the origin,
// whole, and has yet to verify; at most PieceBoard::kMaxFetching, in that
// order. `fromOrigin` keeps the pieces asked of the origin until verified.
std::vector<std::size_t> fetchingFromOrigin(const std::vector<std::pair<int64_t, int64_t>>& flights,
                                            std::set<int64_t>& fromOrigin, const FileBytes& bytes,
                                            int64_t pieceLength);

class Crowd {
public:
    // `swarm`: the crowd to take part in; null: none. The sources and the
    // connections are the download's, and outlive the crowd.
    Crowd(std::shared_ptr<Swarm> swarm, Sources& sources, const Connections& connections,
          int64_t fileSize);

    // There is a crowd to join, once the document's pieces are known.
    bool wanted() const noexcept { return swarm_ != nullptr; }
    // Taking part: pieces are offered and the tracker is told.
    bool joined() const noexcept { return pieces_ != nullptr; }
    // Offers verified pieces of the .part (`partFd`, duplicated) of the
    // document's `pieceLength`, and announces `left` bytes to fetch. Without
    // a document or a descriptor the download only takes, as alone.
    void join(int partFd, const MetalinkFile* document, int64_t left,
              Clock::time_point now = Clock::now());
    void verified(std::size_t piece);
    // The download is over: a complete file stays offered.
    void leave(bool complete);

    // Per turn: peers the tracker named join, the tracker hears of progress
    // and is asked again when few peers work, and peers learn which pieces
    // come from the origin. `peersAllowed`: peers may be asked.
    void tend(Clock::time_point now, const FileBytes& bytes, int64_t received, CURLM* multi,
              bool peersAllowed);
    // The crowd's half of the scheduler's situation.
    void fill(schedule::Situation& s) const;
    // Whether a plan is made at `now`: in a crowd it weighs every piece
    // against every peer, so only as often as it may change.
    bool plansNow(Clock::time_point now);
    void planned(Clock::time_point now, bool gaveWork) noexcept;
    // Before the document, a crowd's first requests all ask for the same
    // first bytes: only a few of them, to learn the origin's answer.
    int64_t firstRequestEnd(int64_t from, int64_t to) const noexcept;
    // Nothing runs, yet the origin is there, held back only for its turn.
    bool originWaitsItsTurn() const;

    std::uint64_t seed() const noexcept { return seed_; }
    const std::string& trackerNote() const noexcept { return trackerNote_; }

    // Connections in all when peers may come; the origin keeps its own number.
    static constexpr int kConnections = 12;

private:
    bool hearingPeers(Clock::time_point now) const;
    void markFetching(const FileBytes& bytes);
    void takePeers(Swarm& swarm);

    std::shared_ptr<Swarm> swarm_;
    Sources& sources_;
    const Connections& connections_;
    int64_t fileSize_;
    std::shared_ptr<PieceBoard> pieces_;
    std::uint64_t answers_ = 0; // the tracker's answers taken in
    bool late_ = false;         // many peers were there before this download
    Clock::time_point told_{}, peersWanted_{}, joinedAt_{};
    std::uint64_t seed_ = 0;
    std::mt19937_64 random_;
    double originDraw_ = 0; // this round's lot for a free origin flight
    Clock::time_point originDrawnAt_{};
    Clock::time_point lastOriginFlight_{};
    std::uint64_t selfId_ = 0; // this download's share port, its id in a crowd
    Clock::time_point marksAt_{};
    std::set<int64_t> fromOrigin_;
    Clock::time_point lastPlan_{};
    std::ptrdiff_t lastIdle_ = 0;
    bool planned_ = false;              // the last plan gave work or cut a flight
    std::vector<std::size_t> fetching_; // as offered
    std::string trackerNote_;           // why the latest announce failed
};

} // namespace quarn::engine
