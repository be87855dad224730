#include "libquarn/download/crowd.h"

#include "libquarn/base/url.h"

#include <algorithm>
#include <fcntl.h>

namespace quarn::engine {
namespace {

// The origin's connections among peers, and how many working peers leave
// it only one.
constexpr int kOriginConnections = 2;
constexpr int kManyPeers = 4;
constexpr auto kTrackerWait = std::chrono::seconds(2);
constexpr auto kOriginTurn = std::chrono::seconds(1); // kept after an origin flight ends
constexpr auto kReplanEvery = std::chrono::milliseconds(50);
constexpr auto kLateWait = std::chrono::milliseconds(600); // a map asked for after the start
constexpr int64_t kFirstRequest = int64_t{64} * 1024;
constexpr auto kProgressEvery = std::chrono::seconds(1);
// How few working peers make the download ask the tracker for more.
constexpr int kFewPeers = 4;
constexpr auto kPeersWantedEvery = std::chrono::seconds(5);

} // namespace

std::vector<std::size_t> fetchingFromOrigin(const std::vector<std::pair<int64_t, int64_t>>& flights,
                                            std::set<int64_t>& fromOrigin, const FileBytes& bytes,
                                            int64_t pieceLength) {
    std::vector<std::size_t> fetching;
    const auto note = [&](int64_t from, int64_t to) {
        for (int64_t at = from; at < to && fetching.size() < PieceBoard::kMaxFetching;
             at = (at / pieceLength + 1) * pieceLength)
            if (std::find(fetching.begin(), fetching.end(), at / pieceLength) == fetching.end())
                fetching.push_back(static_cast<std::size_t>(at / pieceLength));
    };
    for (const auto& [cursor, to] : flights) {
        note(cursor, to);
        for (int64_t p = cursor / pieceLength; p * pieceLength < to; ++p) fromOrigin.insert(p);
    }
    // Whole pieces only: a piece half here waits for nobody's copy of it.
    // Only the origin's: what a peer brought is no flight of the origin's,
    // which peers count.
    for (auto it = fromOrigin.begin(); it != fromOrigin.end();) {
        const int64_t from = *it * pieceLength;
        const int64_t to = std::min<int64_t>(bytes.size, from + pieceLength);
        if (bytes.good.contains(from, to)) {
            it = fromOrigin.erase(it);
            continue;
        }
        if (bytes.held(from, to)) note(from, to);
        ++it;
    }
    return fetching;
}

Crowd::Crowd(std::shared_ptr<Swarm> swarm, Sources& sources, const Connections& connections,
             int64_t fileSize)
    : swarm_(std::move(swarm)), sources_(sources), connections_(connections), fileSize_(fileSize) {
    seed_ = (static_cast<std::uint64_t>(std::random_device()()) << 32) ^ std::random_device()();
    random_.seed(seed_);
}

void Crowd::join(int partFd, const MetalinkFile* document, int64_t left, Clock::time_point now) {
    UniqueFd part(::fcntl(partFd, F_DUPFD_CLOEXEC, 0));
    if (!part || document == nullptr) {
        swarm_.reset(); // it only takes, as without a tracker
        return;
    }
    pieces_ = std::make_shared<PieceBoard>(fileSize_, document->pieceLength);
    swarm_->begin(pieces_, std::move(part), left);
    if (const std::uint16_t port = swarm_->port(); port != 0) {
        sources_.sharePort = std::to_string(port);
        selfId_ = port;
        for (const auto& c : connections_) c->tellPeersPort(sources_.sharePort);
    }
    told_ = peersWanted_ = joinedAt_ = now;
}

void Crowd::verified(std::size_t piece) {
    if (pieces_) pieces_->markVerified(piece);
}

void Crowd::leave(bool complete) {
    if (!swarm_ || !pieces_) return;
    // A complete file stays offered, as a registered one would be.
    if (complete)
        swarm_->completed();
    else
        swarm_->ended();
}

void Crowd::markFetching(const FileBytes& bytes) {
    std::vector<std::pair<int64_t, int64_t>> flights;
    for (const auto& c : connections_)
        if (c->active() && !c->duplicate() && c->source() == 0)
            flights.emplace_back(c->cursor(), c->to());
    std::vector<std::size_t> fetching =
        fetchingFromOrigin(flights, fromOrigin_, bytes, pieces_->pieceLength());
    if (fetching != fetching_) {
        fetching_ = std::move(fetching);
        pieces_->setFetching(fetching_);
    }
}

void Crowd::takePeers(Swarm& swarm) {
    const std::uint64_t answers = swarm.answers();
    if (answers == answers_) return;
    if (answers_ == 0) late_ = swarm.peers().size() >= std::size_t{schedule::kCrowdOriginFlights};
    answers_ = answers;
    for (const std::string& peer : swarm.peers())
        if (const auto endpoint = peerEndpoint(peer)) sources_.add(*endpoint);
}

void Crowd::tend(Clock::time_point now, const FileBytes& bytes, int64_t received, CURLM* multi,
                 bool peersAllowed) {
    Swarm& swarm = *swarm_;
    if (now - marksAt_ >= kReplanEvery) {
        marksAt_ = now;
        markFetching(bytes);
    }
    takePeers(swarm);
    if (peersAllowed) {
        const bool hungry = !planned_ && lastIdle_ > 0;
        sources_.probe(multi, now, !bytes.complete(), hungry);
    }
    if (now - originDrawnAt_ >= Sources::kHaveEvery) {
        originDrawnAt_ = now;
        originDraw_ = std::uniform_real_distribution<double>(0, 1)(random_);
    }
    if (now - told_ >= kProgressEvery) {
        told_ = now;
        trackerNote_ = swarm.lastError();
        swarm.progress(fileSize_ - bytes.good.bytes(), received);
    }
    int working = 0;
    for (std::size_t i = 1; i < sources_.size(); ++i)
        working += sources_[static_cast<int>(i)].policy.usable;
    if (working < kFewPeers && now - peersWanted_ >= kPeersWantedEvery) {
        peersWanted_ = now;
        swarm.wantPeers();
    }
}

// Briefly after joining a crowd: the tracker has yet to answer; or, when it
// named many peers, until their maps show which pieces they already fetch
// from the origin. A crowd that starts together would otherwise all ask
// the origin at once, each piece coming slowly and none to pass on early;
// the first few to arrive keep it busy meanwhile.
bool Crowd::hearingPeers(Clock::time_point now) const {
    const Clock::duration since = now - joinedAt_;
    return (answers_ == 0 && since < kTrackerWait) || (late_ && since < kLateWait);
}

// Among peers, even ones not asked yet, the origin is the last resort:
// fewer of its pieces in flight at once, the fewer the more peers there
// are, so that downloaders fetch fewer of the same ones. Until the
// tracker's first answer (briefly) as if among peers: a crowd that starts
// together would otherwise ask the origin for everything. Alone, the
// download keeps every connection.
void Crowd::fill(schedule::Situation& s) const {
    s.seed = seed_;
    s.crowd = joined();
    if (!s.crowd) return;
    const Clock::time_point now = s.now;
    int peers = 0;
    for (std::size_t i = 1; i < sources_.size(); ++i)
        peers += sources_[static_cast<int>(i)].state != Source::State::Dropped;
    // Downloaders that may want the origin: this one and its partial peers.
    int candidates = 1;
    for (std::size_t i = 0; i < s.sources.size(); ++i) {
        s.originFlightsElsewhere += s.sources[i].fetching != nullptr;
        candidates += i > 0 && s.sources[i].usable && s.sources[i].holds != nullptr;
    }
    s.hearing = hearingPeers(now);
    s.originDraw = originDraw_;
    s.originHolder = now - lastOriginFlight_ < kOriginTurn;
    s.selfId = selfId_;
    // The wall clock: the one every downloader of the crowd counts alike.
    s.originTurn = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                         schedule::kCrowdTurn);
    s.originCandidates = candidates;
    const bool hearing = answers_ == 0 && now - joinedAt_ < kTrackerWait;
    if (peers > 0 || hearing)
        s.sources.front().limit =
            std::min(s.sources.front().limit, peers >= kManyPeers ? 1 : kOriginConnections);
}

bool Crowd::plansNow(Clock::time_point now) {
    if (joined() && std::any_of(connections_.begin(), connections_.end(), [](const auto& c) {
            return c->active() && c->source() == 0 && !c->duplicate();
        }))
        lastOriginFlight_ = now;
    // Made again at once when a connection comes free or the last plan gave
    // work, else now and then, as peers' maps and rates change.
    const auto idle = std::count_if(connections_.begin(), connections_.end(),
                                    [](const auto& c) { return !c->active(); });
    const bool replan =
        !joined() || idle > lastIdle_ || planned_ || now - lastPlan_ >= kReplanEvery;
    lastIdle_ = idle;
    return replan;
}

void Crowd::planned(Clock::time_point now, bool gaveWork) noexcept {
    lastPlan_ = now;
    planned_ = gaveWork;
}

int64_t Crowd::firstRequestEnd(int64_t from, int64_t to) const noexcept {
    return swarm_ ? std::min(to, from + kFirstRequest) : to;
}

bool Crowd::originWaitsItsTurn() const {
    const Source& origin = sources_[0];
    return joined() && origin.policy.usable && origin.state != Source::State::Dropped;
}

} // namespace quarn::engine
