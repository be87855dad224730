#include "libquarn/download/transfer.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/url.h"

#include "libquarn/base/contract.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <random>
#include <stdexcept>

namespace quarn::engine {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kMapEvery = std::chrono::milliseconds(200);
constexpr auto kDocumentTimeout = std::chrono::seconds(10);
// In a crowd: connections in all (the origin keeps its own number), a
// partial peer's share of them, how often the tracker hears of progress,
// and how few working peers make the download ask for more.
constexpr int kCrowdConnections = 12;
constexpr int kPartialPeerConnections = 2;
constexpr int kCrowdOriginConnections = 2;
constexpr int kManyPeers = 4;
constexpr auto kTrackerWait = std::chrono::seconds(2);
constexpr auto kOriginTurn = std::chrono::seconds(1); // kept after an origin flight ends
constexpr auto kReplanEvery = std::chrono::milliseconds(50);
constexpr auto kLateWait = std::chrono::milliseconds(600); // a map asked for after the start
constexpr int64_t kCrowdFirstRequest = int64_t{64} * 1024;
constexpr auto kProgressEvery = std::chrono::seconds(1);
constexpr int kFewPeers = 4;
constexpr auto kPeersWantedEvery = std::chrono::seconds(5);

// Nothing received for this long ends the request as a stall.
// QUARN_STALL_TIMEOUT_MS shortens it so a test need not wait half a minute.
Clock::duration stallTimeout() {
    if (const auto ms = positiveEnv("QUARN_STALL_TIMEOUT_MS"))
        return std::chrono::milliseconds(*ms);
    return std::chrono::seconds(30);
}

// What names the origin's document in the map: its whole-file hash, else a
// hash of its pieces.
std::string documentId(const MetalinkFile& d) {
    if (d.sha256) return toHex(*d.sha256);
    std::string all = std::to_string(d.pieceLength);
    for (const Sha256& p : d.pieces) all.append(reinterpret_cast<const char*>(p.data()), p.size());
    return toHex(sha256(all));
}

std::string lastSegment(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// QUARN_RETRY_FOR: seconds without a byte from any source before a fault
// that waiting may cure ends the download; 0 ends it at the first.
Clock::duration retryFor() {
    constexpr auto kDefault = std::chrono::seconds(600);
    const char* text = std::getenv("QUARN_RETRY_FOR");
    if (text == nullptr || *text == '\0') return kDefault;
    const std::optional<long long> seconds = parseDecimal(text);
    if (!seconds) return kDefault;
    return std::chrono::seconds(std::min<long long>(*seconds, 365LL * 24 * 3600));
}

} // namespace

StatusSnapshot Transfer::initialStatus(int64_t onDisk, int64_t fileSize) {
    StatusSnapshot s;
    s.state = kStatePreparing;
    s.remainSec = -1;
    s.fileBytes = onDisk;
    s.fileSize = fileSize;
    return s;
}

Transfer::Transfer(PreparedDownload job, TransferSetup setup, TransferOptions options,
                   StatusBoard& board)
    : job_(std::move(job)), options_(std::move(options)), board_(board),
      origin_(originOf(job_.url)), part_(std::move(setup.part)), identity_(setup.identity),
      facts_(identity_.validator), multi_(curl_multi_init()),
      sources_(job_,
               job_.fileSize > kSegmentThreshold ? options_.peers : std::vector<std::string>()),
      stallTimeout_(stallTimeout()), retryFor_(retryFor()) {
    if (!multi_ || origin_.empty() || !part_) throw std::runtime_error("curl unavailable");
    mapLoaded_ = setup.mapFits;
    ledger_ = std::make_unique<Ledger>(job_.fileSize, std::move(setup.claimed), part_->fd(),
                                       [this] { curl_multi_wakeup(multi_.get()); });
    const bool segmented = job_.fileSize > kSegmentThreshold &&
                           (options_.connections > 1 || !options_.peers.empty() || options_.swarm);
    maxConnections_ = segmented ? std::clamp(options_.connections, 1, 16) : 1;
    if (segmented && options_.swarm) {
        // Peers get connections of their own; the origin no more than before.
        sources_.origin().policy.limit = maxConnections_;
        maxConnections_ = std::max(maxConnections_, kCrowdConnections);
    }
    if (job_.fileSize <= kSegmentThreshold) options_.swarm.reset(); // not worth a crowd
    seed_ = (static_cast<std::uint64_t>(std::random_device()()) << 32) ^ std::random_device()();
    random_.seed(seed_);
    for (int i = 0; i < maxConnections_; ++i)
        connections_.push_back(
            std::make_unique<Connection>(i, job_, static_cast<ConnectionSink&>(*this)));
    intake_ = std::make_unique<Intake>(*part_, *ledger_, connections_.size(),
                                       Intake::Hooks{[this](Failure f) { fail(f); },
                                                     [this](Connection& c) {
                                                         for (auto& o : connections_)
                                                             if (o.get() != &c && o->active() &&
                                                                 o->ending == Ending::None)
                                                                 o->ending = Ending::Transient;
                                                         return saveMap(true, true);
                                                     }});
}

Transfer::~Transfer() {
    if (thread_.joinable()) {
        requestStop();
        thread_.join();
    }
    // Handles leave the multi before either is cleaned up.
    for (auto& c : connections_) c->remove(multi_.get());
}

void Transfer::launch() {
    thread_ = std::thread(&Transfer::run, this);
}

void Transfer::requestStop() noexcept {
    stop_.store(true, std::memory_order_release);
    curl_multi_wakeup(multi_.get());
}

void Transfer::join() {
    if (thread_.joinable()) thread_.join();
}

// The other connections on c's source that are receiving: whether that
// source still works without c.
int Transfer::othersReceiving(const Connection& c) const {
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(), [&](auto& o) {
        return o.get() != &c && o->source == c.source && o->phase == Phase::Receiving;
    }));
}

// -- Inside libcurl's callbacks: no handle is added or removed here ----------

bool Transfer::onHead(Connection& c) {
    Source& s = sources_[c.source];
    if (!s.origin && s.holds && c.head.status == 416) {
        c.ending = Ending::Missing; // a peer still downloading lacks these bytes
        return false;
    }
    const HeadKind kind = c.classifyHead();
    if (s.origin) originAnswered_ = true; // whatever it said, it is there
    switch (kind) {
    case HeadKind::Redirect: c.phase = Phase::Redirected; return true;
    case HeadKind::Throttled:
        c.ending = Ending::Throttled;
        s.retryAfter = retryAfter(c.head, std::time(nullptr));
        return false;
    case HeadKind::Refused: c.ending = Ending::SourceFault; return false;
    case HeadKind::Accept:
    case HeadKind::Unranged: break;
    }
    // The origin's redirects speak for it; only credentials stay with its host.
    if (s.origin) {
        const bool first = !facts_.pinned();
        if (!facts_.observe(c.head)) {
            if (!fileChanged(c)) return false;
        } else if (first) {
            acceptFirstAnswer(c);
        }
    }
    if (kind == HeadKind::Unranged) {
        // The whole file instead of a range: alone, this connection takes it
        // from the start, comparing what the .part holds; beside others,
        // this source is of no use.
        const bool alone = std::none_of(connections_.begin(), connections_.end(), [&](auto& o) {
            return o.get() != &c && o->active() && o->ending == Ending::None;
        });
        if (!alone) {
            c.ending = Ending::SourceFault;
            c.cause = {Failure::BadResponse, 0};
            return false;
        }
        singleStream_ = true;
        c.from = 0;
        c.to = c.asked = job_.fileSize;
    }
    if (c.head.status == 206) s.policy.rangesKnown = true;
    c.judgement = judge(c.head, c.expectation());
    c.cursor = c.flushMark = c.judgement.bodyStart;
    c.phase = Phase::Receiving;
    s.policy.working = othersReceiving(c) + 1;
    schedule::answered(s.policy);
    if (s.origin) waitingFor_ = {};
    return true;
}

// The origin's first answer pins its file and says where its document is.
void Transfer::acceptFirstAnswer(Connection& c) {
    identity_.validator = facts_.validator();
    // The origin said, through If-Range, that what an earlier run left is
    // still its file; with piece hashes the pieces are read back anyway.
    validatorConfirmed_ = facts_.validatorFromMap() && c.head.status == 206 &&
                          pinnedValidator(c.head) == facts_.validator();
    documentUrl_ = documentLocation(c.head, c.url(), job_.documentUrl, origin_);
    discovery_ = Discovery::Wanted;
}

// An answer of the origin shows another file than the pinned one. Without
// piece hashes the download starts over from this answer; with them the
// document no longer describes the file.
bool Transfer::fileChanged(Connection& c) {
    if (document_) {
        fail(Failure::FileChanged);
        c.ending = Ending::Fatal;
        return false;
    }
    for (auto& o : connections_)
        if (o.get() != &c && o->active() && o->ending == Ending::None)
            o->ending = Ending::Transient;
    facts_.repin(c.head);
    identity_.validator = facts_.validator();
    validatorConfirmed_ = false;
    ledger_->forget();
    intake_->forgetUnproven();
    saveMap(true, true); // no map may claim the old file's bytes once new ones land
    if (discovery_ == Discovery::Waiting) {
        documentUrl_ = documentLocation(c.head, c.url(), job_.documentUrl, origin_);
        discovery_ = Discovery::Wanted;
    }
    return true;
}

std::size_t Transfer::onBody(Connection& c, const char* data, std::size_t length) {
    // Returning short makes curl abort with CURLE_WRITE_ERROR; c.ending says why.
    if (stop_.load(std::memory_order_acquire)) {
        c.ending = Ending::Stopped;
        return 0;
    }
    if (c.ending != Ending::None) return 0;
    if (c.phase != Phase::Receiving) {
        c.ending = Ending::SourceFault;
        return 0;
    }
    // Not a byte is written before the origin's document is known.
    if (discovery_ != Discovery::Done) return CURL_WRITEFUNC_PAUSE;
    const int64_t before = intake_->received();
    if (!intake_->take(c, sources_[c.source].origin, data, length)) return 0;
    receiving_ = true;
    // Only new bytes: a server that sends what is held and breaks off again
    // and again makes no progress.
    if (intake_->received() != before) lastByteAt_ = Clock::now();
    return length;
}

// -- The loop ------------------------------------------------------------------

void Transfer::startDiscovery() {
    const auto timeout = std::min<Clock::duration>(stallTimeout_, kDocumentTimeout);
    documentFetch_ = std::make_unique<DocumentFetch>(
        job_, documentUrl_, origin_,
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    discovery_ = Discovery::Fetching;
    if (!documentFetch_->start(multi_.get())) documentArrived(CURLE_FAILED_INIT);
}

// The origin's document arrived, or that there is none. From here on bytes
// may be written, and checked against its pieces.
Transfer::Outcome Transfer::documentArrived(long result) {
    if (documentFetch_->followRedirect(multi_.get(), result)) return Outcome::Running;
    const MetalinkResult r =
        documentFetch_->finish(multi_.get(), result, lastSegment(job_.serverFileName));
    const FailureCause fault = documentFetch_->fault();
    documentFetch_.reset();
    if (fault.kind != Failure::None && patient()) {
        // The origin could not say whether it has a document: ask again,
        // never go on as if it had none.
        documentRetryAt_ = Clock::now() + schedule::backoff(documentTries_++);
        discovery_ = Discovery::Retrying;
        waitingFor_ = fault;
        return Outcome::Running;
    }
    if (r.kind == MetalinkResult::Kind::Broken) {
        fail(Failure::BrokenDocument);
        return Outcome::ServerError;
    }
    if (r.kind == MetalinkResult::Kind::Ok) {
        if (r.file.size != job_.fileSize) {
            fail(Failure::DocumentMismatch);
            return Outcome::ServerError;
        }
        document_ = r.file;
    }
    const std::string id = document_ ? documentId(*document_) : std::string();
    // A map written against another document is another download's.
    if (mapLoaded_ && id != identity_.document) ledger_->dropClaimed();
    identity_.document = id;
    const bool wholeFile = facts_.reprDigest().has_value() ||
                           (document_ && document_->sha256 && document_->pieces.empty());
    ledger_->setDocument(document_ ? &*document_ : nullptr, wholeFile);
    if (!ledger_->hashed() && validatorConfirmed_) ledger_->confirmAllClaimed();
    discovery_ = Discovery::Done;
    waitingFor_ = {};
    peersAllowed_ = ledger_->hashed() || options_.trustPeers;
    // Only what is checked against the origin's pieces is ever offered.
    if (options_.swarm && ledger_->hashed()) joinSwarm();
    if (peersAllowed_) sources_.probe(multi_.get());
    for (auto& c : connections_) c->resume();
    return saveMap(true) ? Outcome::Running : Outcome::WriteError;
}

// Ends the connection's part in the download; its range goes back.
void Transfer::release(Connection& c, bool reachedEnd) {
    c.remove(multi_.get());
    intake_->finish(c, reachedEnd);
    if (c.duplicate && reachedEnd) {
        // The second copy arrived first: the flight it raced no longer waits for those bytes.
        for (auto& o : connections_)
            if (o.get() != &c && o->active() && !o->duplicate && o->cursor < c.to && o->to > c.from)
                o->to = std::max(o->cursor, std::min(o->to, ledger_->bytes().heldFrom(o->to)));
    }
    c.phase = Phase::Idle;
    c.source = -1;
    c.duplicate = false;
}

void Transfer::dropSource(Source& s, FailureCause why) {
    if (s.state == Source::State::Probing) curl_multi_remove_handle(multi_.get(), s.probe.get());
    s.state = Source::State::Dropped;
    s.policy.usable = false;
    if (s.origin || failure_.kind == Failure::None) failure_ = why;
    for (auto& c : connections_)
        if (c->source >= 0 && &sources_[c->source] == &s) release(*c);
}

// A fault of the source with none of its connections working. One that
// waiting may cure is waited out with a back-off, the origin for as long as
// the download is patient, a peer for a few tries; others drop the source.
void Transfer::faulted(Source& s, FailureCause why, bool throttledAnswer) {
    // A peer that refuses connections, none of its own working, has gone:
    // nothing listens where it served. Waited for, it held the pieces only
    // it was known to hold back from the origin for its back-offs.
    if (!s.origin && why.kind == Failure::ConnectionRefused) {
        s.left = true;
        dropSource(s, why);
        return;
    }
    if (!isTransient(why) || (!patient() && !throttledAnswer)) {
        dropSource(s, why);
        return;
    }
    s.policy.working = 0;
    // Several connections of one try fail together: one step of the back-off.
    if (patient() && s.policy.strikes > 0 && Clock::now() < s.policy.retryAt) {
        if (s.origin) waitingFor_ = why;
        s.retryAfter.reset();
        return;
    }
    if (!patient()) {
        if (!schedule::throttled(s.policy, Clock::now(), s.retryAfter)) dropSource(s, why);
        s.retryAfter.reset();
        return;
    }
    const bool again = schedule::throttled(s.policy, Clock::now(), s.retryAfter);
    s.retryAfter.reset();
    if (s.origin)
        waitingFor_ = why;
    else if (!again && !(crowd() && throttledAnswer))
        dropSource(s, why); // a busy peer of a crowd is asked again later
}

bool Transfer::anyReceiving() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return c->phase == Phase::Receiving; });
}

// A request has ended: follow a redirect, or settle what it brought and
// decide what its end means for its source and the download.
Transfer::Outcome Transfer::requestEnded(Connection& c, long result) {
    Source& s = sources_[c.source];
    const Phase phase = c.phase;
    c.remove(multi_.get());
    if (phase == Phase::Redirected && result == CURLE_OK && c.ending == Ending::None) {
        if (c.followRedirect(multi_.get())) return Outcome::Running;
        c.ending = Ending::SourceFault;
        c.cause = {Failure::Redirect, 0};
    }
    const bool reachedEnd = result == CURLE_OK && phase == Phase::Receiving && c.cursor == c.asked;
    const int64_t from = c.from, to = c.to;
    const Ending ending = reachedEnd ? Ending::Done : c.ending;
    FailureCause cause = c.cause.kind != Failure::None ? c.cause : causeOf(c.easy(), result);
    const int working = othersReceiving(c);
    release(c, reachedEnd);
    switch (ending) {
    case Ending::Done: return Outcome::Running;
    case Ending::Stopped: return Outcome::Stopped;
    case Ending::WriteError: return Outcome::WriteError;
    case Ending::Fatal: return Outcome::ServerError;
    case Ending::Missing:
        if (!sources_.missed(s, from, to, Clock::now())) dropSource(s, {Failure::BadResponse, 0});
        return Outcome::Running;
    case Ending::SourceFault:
        // A server in trouble says so with a status; that passes.
        if (patient() && isTransient(cause)) break;
        dropSource(s, cause);
        return Outcome::Running;
    case Ending::Throttled:
    case Ending::Transient:
    case Ending::None:
    case Ending::FileChanged: break;
    }
    if (stop_.load(std::memory_order_acquire)) return Outcome::Stopped;
    if ((ending == Ending::Transient || ending == Ending::SourceFault) && working > 0)
        return Outcome::Running;
    // A 503 or 429, or a refusal beside connections that work: the source
    // carries no more than those for now.
    const bool refused = cause.kind == Failure::ConnectionRefused && working > 0;
    if (working == 0) {
        faulted(s, cause, ending == Ending::Throttled);
        return Outcome::Running;
    }
    if (ending == Ending::Throttled || refused) {
        s.policy.working = working;
        schedule::throttled(s.policy, Clock::now(), s.retryAfter);
        s.retryAfter.reset();
        return Outcome::Running;
    }
    return Outcome::Running;
}

// A bad piece blames its source: a peer is dropped and the piece fetched
// again elsewhere; the origin's own bad piece ends the download.
Transfer::Outcome Transfer::applyVerdicts(const Ledger::Verdicts& v) {
    if (v.ioError) {
        fail(Failure::IoError);
        return Outcome::WriteError;
    }
    intake_->discount(v.badBytes);
    for (std::size_t i = 1; i < sources_.size(); ++i)
        if ((v.vouched >> i) & 1U) sources_[static_cast<int>(i)].policy.unproven = false;
    for (const uint64_t blamed : v.blamed) {
        bool peer = false;
        for (std::size_t i = 1; i < sources_.size(); ++i)
            if ((blamed >> i) & 1U) {
                peer = true;
                Source& s = sources_[static_cast<int>(i)];
                if (s.state != Source::State::Dropped) dropSource(s, {Failure::PieceMismatch, 0});
            }
        if (!peer && (blamed & 1U)) {
            fail(Failure::PieceMismatch);
            return Outcome::ServerError;
        }
    }
    return Outcome::Running;
}

// Bytes to fetch that no request brings: what is not on disk, and, where
// nothing else can vouch for what an earlier run left, the last bytes of
// each of its runs, to compare.
RangeSet Transfer::wanted() const {
    const FileBytes& bytes = ledger_->bytes();
    RangeSet w;
    w.add(0, job_.fileSize);
    for (const RangeSet* set : {&bytes.good, &bytes.claimed, &bytes.written})
        for (const auto& [a, b] : set->runs()) w.remove(a, b);
    if (!ledger_->hashed())
        for (const auto& [a, b] : bytes.claimed.runs()) w.add(std::max(a, b - kOverlap), b);
    for (const auto& c : connections_)
        if (c->active() && !c->duplicate) w.remove(c->cursor, c->to);
    return w;
}

schedule::Situation Transfer::situation(Clock::time_point now) const {
    schedule::Situation s;
    s.now = now;
    s.alignment = ledger_->alignment();
    s.maxConnections = maxConnections_;
    s.probing = sources_.probing(now);
    s.fileSize = job_.fileSize;
    s.crowd = crowd();
    s.seed = seed_;
    int peers = 0;
    int atOrigin = 0;   // peers that say they fetch from the origin
    int candidates = 1; // downloaders that may want it: this one and partial peers
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const Source& src = sources_[static_cast<int>(i)];
        s.sources.push_back(src.policy);
        // Without piece hashes nothing is ever proven: peers are trusted.
        if (!ledger_->hashed()) s.sources.back().unproven = false;
        peers += i > 0 && src.state != Source::State::Dropped;
        if (src.holds) {
            s.sources.back().holds = &*src.holds;
            s.sources.back().limit = kPartialPeerConnections;
        }
        s.sources.back().fetching = Sources::fetching(src, now);
        if (s.sources.back().fetching) ++atOrigin;
        candidates += i > 0 && src.policy.usable && src.holds.has_value();
    }
    // Among peers, even ones not asked yet, the origin is the last resort:
    // fewer of its pieces in flight at once, the fewer the more peers there
    // are, so that downloaders fetch fewer of the same ones. Until the
    // tracker's first answer (briefly) as if among peers: a crowd that
    // starts together would otherwise ask the origin for everything. Alone,
    // the download keeps every connection.
    const bool hearing = swarmAnswers_ == 0 && now - swarmJoined_ < kTrackerWait;
    if (s.crowd) {
        s.originFlightsElsewhere = atOrigin;
        s.hearing = hearingPeers(now);
        s.originDraw = originDraw_;
        s.originHolder = now - lastOriginFlight_ < kOriginTurn;
        s.selfId = selfId_;
        // The wall clock: the one every downloader of the crowd counts alike.
        s.originTurn = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                             schedule::kCrowdTurn);
        s.originCandidates = candidates;
    }
    if (s.crowd && (peers > 0 || hearing))
        s.sources.front().limit =
            std::min(s.sources.front().limit, peers >= kManyPeers ? 1 : kCrowdOriginConnections);
    for (const auto& c : connections_) {
        if (!c->active()) {
            s.idle.push_back(c->id);
            continue;
        }
        auto& policy = s.sources[static_cast<std::size_t>(c->source)];
        ++policy.active;
        policy.working += c->phase == Phase::Receiving;
        const bool raced = std::any_of(connections_.begin(), connections_.end(), [&](auto& o) {
            return o->active() && o->duplicate && o->cursor < c->to && o->to > c->cursor;
        });
        s.flights.push_back(
            {c->id, c->source, c->cursor, c->to, c->rate(now), c->duplicate, raced});
    }
    s.wanted = wanted();
    return s;
}

Transfer::Outcome Transfer::schedule() {
    const bool busy = std::any_of(connections_.begin(), connections_.end(),
                                  [](const auto& c) { return c->active(); });
    // Until the origin has answered and its document is known, one request.
    const bool waiting = discovery_ != Discovery::Done;
    // One instant for the plan and the verdict below: a back-off that ends
    // between two readings of the clock would leave the source neither
    // planned nor waited for.
    const Clock::time_point now = Clock::now();
    if (crowd() && std::any_of(connections_.begin(), connections_.end(), [](const auto& c) {
            return c->active() && c->source == 0 && !c->duplicate;
        }))
        lastOriginFlight_ = now;
    // A crowd's plan weighs every piece against every peer: made again at
    // once when a connection comes free or the last one gave work, else
    // now and then, as peers' maps and rates change.
    const auto idle = std::count_if(connections_.begin(), connections_.end(),
                                    [](const auto& c) { return !c->active(); });
    const bool replan = !crowd() || idle > lastIdle_ || planned_ || now - lastPlan_ >= kReplanEvery;
    lastIdle_ = idle;
    if (!(singleStream_ || (waiting && busy)) && replan) {
        lastPlan_ = now;
        const schedule::Plan plan = schedule::plan(situation(now));
        planned_ = !plan.assignments.empty() || !plan.cuts.empty();
        for (const schedule::Cut& cut : plan.cuts) {
            Connection& c = *connections_[static_cast<std::size_t>(cut.connection)];
            if (!c.active()) continue;
            if (cut.to <= c.cursor) {
                // Handed over for being slow: its source is known by that now.
                auto& policy = sources_[c.source].policy;
                if (const double rate = c.rate(Clock::now()); rate >= 0)
                    policy.rate = policy.rate < 0 ? rate : std::min(policy.rate, rate);
                release(c);
            } else
                c.to = cut.to;
        }
        for (const schedule::Assignment& a : plan.assignments) {
            Connection& c = *connections_[static_cast<std::size_t>(a.connection)];
            Source& s = sources_[a.source];
            if (waiting && !s.origin) continue;
            // Before the document a crowd's first requests all ask for the
            // same first bytes: only a few of them, to learn the origin's answer.
            const int64_t to =
                waiting && options_.swarm ? std::min(a.to, a.from + kCrowdFirstRequest) : a.to;
            const bool ranged = a.from > 0 || to < job_.fileSize;
            c.source = a.source;
            c.duplicate = a.duplicate;
            if (!c.start(multi_.get(), s.url, a.from, to, job_.fileSize, s.origin ? origin_ : "",
                         s.origin && ranged ? facts_.validator() : "")) {
                release(c);
                fail(Failure::IoError);
                return Outcome::ServerError;
            }
            if (waiting) break;
        }
    }
    if (std::any_of(connections_.begin(), connections_.end(),
                    [](const auto& c) { return c->active(); }) ||
        discovery_ == Discovery::Fetching || discovery_ == Discovery::Retrying ||
        ledger_->complete() || ledger_->checking())
        return Outcome::Running;
    // Nothing runs: a source still answering or waiting out a back-off may
    // yet take it; else no source is left.
    // In a crowd the origin may be held back only for its turn (see the
    // scheduler): it is still there.
    const bool originWaitsItsTurn = crowd() && sources_.origin().policy.usable &&
                                    sources_.origin().state != Source::State::Dropped;
    if (sources_.mayStillTakeWork(now) || originWaitsItsTurn) return Outcome::Running;
    if (failure_.kind == Failure::None) failure_ = {Failure::NoSource, 0};
    return Outcome::ServerError;
}

// Briefly after joining a crowd: the tracker has yet to answer; or, when it
// named many peers, until their maps show which pieces they already fetch
// from the origin. A crowd that starts together would otherwise all ask
// the origin at once, each piece coming slowly and none to pass on early;
// the first few to arrive keep it busy meanwhile.
bool Transfer::hearingPeers(Clock::time_point now) const {
    const Clock::duration since = now - swarmJoined_;
    return (swarmAnswers_ == 0 && since < kTrackerWait) || (lateInCrowd_ && since < kLateWait);
}

// The crowd from here on: verified pieces offered from the .part, the
// download announced.
void Transfer::joinSwarm() {
    UniqueFd part(::fcntl(part_->fd(), F_DUPFD_CLOEXEC, 0));
    if (!part || !document_) {
        options_.swarm.reset(); // it only takes, as without a tracker
        return;
    }
    pieces_ = std::make_shared<PieceBoard>(job_.fileSize, document_->pieceLength);
    options_.swarm->begin(pieces_, std::move(part), job_.fileSize - ledger_->bytes().good.bytes());
    if (const std::uint16_t port = options_.swarm->port(); port != 0) {
        sources_.sharePort = std::to_string(port);
        selfId_ = port;
        for (auto& c : connections_) c->sharePort = sources_.sharePort;
    }
    swarmTold_ = peersWanted_ = swarmJoined_ = Clock::now();
}

// The pieces this download fetches from the origin, or has from it and
// has yet to verify: its peers wait for them rather than ask the origin too.
void Transfer::markFetching() {
    std::vector<std::size_t> fetching;
    const int64_t length = pieces_->pieceLength();
    const auto note = [&](int64_t from, int64_t to) {
        for (int64_t at = from; at < to && fetching.size() < PieceBoard::kMaxFetching;
             at = (at / length + 1) * length)
            if (std::find(fetching.begin(), fetching.end(), at / length) == fetching.end())
                fetching.push_back(static_cast<std::size_t>(at / length));
    };
    for (const auto& c : connections_)
        if (c->active() && !c->duplicate && c->source == 0) {
            note(c->cursor, c->to);
            for (int64_t p = c->cursor / length; p * length < c->to; ++p) fromOrigin_.insert(p);
        }
    // Whole pieces only: a piece half here waits for nobody's copy of it.
    // Only the origin's: what a peer brought is no flight of the origin's,
    // which peers count.
    const FileBytes& bytes = ledger_->bytes();
    for (auto it = fromOrigin_.begin(); it != fromOrigin_.end();) {
        const int64_t from = *it * length, to = std::min<int64_t>(job_.fileSize, from + length);
        if (bytes.good.contains(from, to)) {
            it = fromOrigin_.erase(it);
            continue;
        }
        if (bytes.held(from, to)) note(from, to);
        ++it;
    }
    if (fetching != fetching_) {
        fetching_ = fetching;
        pieces_->setFetching(fetching_);
    }
}

// Per turn in a crowd: peers the tracker named join, the tracker hears of
// progress, and is asked again when few peers work.
void Transfer::tendSwarm(Clock::time_point now) {
    Swarm& swarm = *options_.swarm;
    if (now - marksAt_ >= kReplanEvery) {
        marksAt_ = now;
        markFetching();
    }
    if (const std::uint64_t answers = swarm.answers(); answers != swarmAnswers_) {
        if (swarmAnswers_ == 0)
            lateInCrowd_ = swarm.peers().size() >= std::size_t{schedule::kCrowdOriginFlights};
        swarmAnswers_ = answers;
        for (const std::string& peer : swarm.peers())
            if (const auto endpoint = peerEndpoint(peer)) sources_.add(*endpoint);
    }
    if (peersAllowed_) {
        const bool hungry = !planned_ && lastIdle_ > 0;
        sources_.probe(multi_.get(), now, !ledger_->bytes().complete(), hungry);
    }
    if (now - originDrawnAt_ >= Sources::kHaveEvery) {
        originDrawnAt_ = now;
        originDraw_ = std::uniform_real_distribution<double>(0, 1)(random_);
    }
    if (now - swarmTold_ >= kProgressEvery) {
        swarmTold_ = now;
        trackerNote_ = swarm.lastError();
        swarm.progress(job_.fileSize - ledger_->bytes().good.bytes(), intake_->received());
    }
    int working = 0;
    for (std::size_t i = 1; i < sources_.size(); ++i)
        working += sources_[static_cast<int>(i)].policy.usable;
    if (working < kFewPeers && now - peersWanted_ >= kPeersWantedEvery) {
        peersWanted_ = now;
        swarm.wantPeers();
    }
}

// Per turn: rates, stalls, and races whose bytes are all in.
void Transfer::checkFlights(Clock::time_point now) {
    std::vector<double> best(sources_.size(), -1);
    for (auto& c : connections_) {
        if (!c->active()) continue;
        Source& s = sources_[c->source];
        c->sample(now);
        best[static_cast<std::size_t>(c->source)] =
            std::max(best[static_cast<std::size_t>(c->source)], c->rate(now));
        if (c->ending != Ending::None && c->ending != Ending::Throttled) {
            release(*c); // told to give up while curl had nothing to deliver
            continue;
        }
        const bool raced =
            c->duplicate || std::any_of(connections_.begin(), connections_.end(), [&](auto& o) {
                return o.get() != c.get() && o->active() && o->duplicate;
            });
        if (raced && c->phase == Phase::Receiving) {
            // What the other copy brought first is not waited for again.
            const int64_t end = std::max(c->cursor, ledger_->bytes().heldFrom(c->to));
            if (end == c->cursor) {
                release(*c);
                continue;
            }
            c->to = end;
        }
        // Only body bytes count: a head trickled line by line is a stall too.
        if (!c->paused && now - c->lastProgress > stallTimeout_) {
            const int working = othersReceiving(*c);
            release(*c);
            if (working == 0) faulted(s, {Failure::Stalled, 0}, false);
        }
    }
    for (std::size_t i = 0; i < sources_.size(); ++i)
        if (best[i] >= 0) sources_[static_cast<int>(i)].policy.rate = best[i];
}

Transfer::Outcome Transfer::step() {
    if (discovery_ == Discovery::Retrying && Clock::now() >= documentRetryAt_)
        discovery_ = Discovery::Wanted;
    if (discovery_ == Discovery::Wanted) startDiscovery();
    if (const Outcome o = schedule(); o != Outcome::Running) return o;
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) return Outcome::ServerError;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message lives in its handle: it goes with the removal.
        CURL* const easy = message->easy_handle;
        const long result = message->data.result;
        if (documentFetch_ && documentFetch_->easy() == easy) {
            if (const Outcome o = documentArrived(result); o != Outcome::Running) return o;
            continue;
        }
        if (sources_.probeEnded(easy, result)) continue;
        for (auto& c : connections_)
            if (c->easy() == easy && c->source >= 0)
                if (const Outcome o = requestEnded(*c, result); o != Outcome::Running) return o;
    }
    if (const Outcome o = applyVerdicts(ledger_->collect()); o != Outcome::Running) return o;
    for (const std::size_t piece : ledger_->takeVerified())
        if (pieces_) pieces_->markVerified(piece);
    const Clock::time_point now = Clock::now();
    checkFlights(now);
    if (pieces_) tendSwarm(now);
    // Before the completion below, so the last bytes show as received
    // while the closing flush runs.
    if (waitingFor_.kind != Failure::None &&
        (!anyReceiving() || discovery_ == Discovery::Retrying)) {
        if (schedule::givesUp(lastByteAt_, now, originAnswered_, retryFor_)) {
            fail(waitingFor_.kind, waitingFor_.detail);
            return Outcome::ServerError;
        }
        publishWaiting(now);
    } else if (receiving_) {
        speed_.sample(now, intake_->received(), job_.fileSize - ledger_->bytes().onDisk());
        publish(kStateReceiving);
    }
    if (discovery_ == Discovery::Done && ledger_->complete()) {
        const auto digest = ledger_->wholeFileDigest();
        const bool wrong = (facts_.reprDigest() && digest != facts_.reprDigest()) ||
                           (document_ && document_->pieces.empty() && document_->sha256 &&
                            digest != document_->sha256);
        if (!wrong) return Outcome::Complete;
        fail(Failure::DigestMismatch);
        ledger_->forget(); // nothing of it can be trusted for a resume
        return Outcome::ServerError;
    }
    if (stop_.load(std::memory_order_acquire)) return Outcome::Stopped;
    if (!saveMap(false)) return Outcome::WriteError;
    // The document is asked for at once once the origin said where it is.
    if (discovery_ != Discovery::Wanted)
        curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    return Outcome::Running;
}

Transfer::Outcome Transfer::loop() {
    // Bound to this download at once: a map left by another one goes.
    if (!saveMap(true)) return Outcome::WriteError;
    for (;;)
        if (const Outcome o = step(); o != Outcome::Running) return o;
}

bool Transfer::saveMap(bool force, bool durable) {
    const Clock::time_point now = Clock::now();
    const bool dirty = ledger_->takeDirty();
    if (!force && (!dirty || now - mapSaved_ < kMapEvery)) {
        if (dirty) mapDirty_ = true;
        if (!mapDirty_ || now - mapSaved_ < kMapEvery) return true;
    }
    mapDirty_ = false;
    mapSaved_ = now;
    if (part_->saveMap(serialiseMap(identity_, ledger_->bytes().recorded()), durable)) return true;
    fail(diskFailure(errno));
    return false;
}

void Transfer::publish(int32_t state) {
    StatusSnapshot s = snapshot(state);
    s.speedKiB = speed_.kiB();
    s.remainSec = speed_.remainSec();
    if (state == kStateWriteError || state == kStateServerError) s.cause = failure_;
    board_.publish(s);
}

// Nothing arrives while the origin's fault is waited out: no speed, no
// time left, and what is waited for.
void Transfer::publishWaiting(Clock::time_point now) {
    StatusSnapshot s = snapshot(kStateConnecting);
    s.remainSec = -1;
    s.cause = waitingFor_;
    const auto left =
        (discovery_ == Discovery::Retrying ? documentRetryAt_ : sources_.origin().policy.retryAt) -
        now;
    s.retryInSec = static_cast<int32_t>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count()));
    board_.publish(s);
}

StatusSnapshot Transfer::snapshot(int32_t state) const {
    StatusSnapshot s;
    s.state = state;
    // A file that changed on the server starts over: never more than all of it.
    s.received = std::min<int64_t>(intake_->received(), job_.fileSize);
    s.fileBytes = ledger_ ? ledger_->bytes().onDisk() : finalOnDisk_;
    s.fileSize = job_.fileSize;
    s.setTracker(trackerNote_);
    return s;
}

void Transfer::fail(Failure kind, int32_t detail) {
    if (failure_.kind == Failure::None) failure_ = {kind, detail};
}

void Transfer::run() {
    lastByteAt_ = Clock::now();
    publish(kStateConnecting);
    Outcome outcome = loop();
    for (auto& c : connections_)
        if (c->active()) release(*c);
    if (outcome != Outcome::Complete) {
        // What arrived goes to the disk and into the map for the next start.
        if (ledger_->windDown().ioError && outcome != Outcome::WriteError) {
            fail(Failure::IoError);
            outcome = Outcome::WriteError;
        }
        if (!saveMap(true)) outcome = Outcome::WriteError;
    }
    finish(outcome);
}

void Transfer::finish(Outcome outcome) {
    finalOnDisk_ = ledger_->bytes().onDisk();
    ledger_.reset(); // its threads borrow the .part
    if (outcome == Outcome::Complete) {
        if (!part_->complete(job_.fileSize)) {
            fail(diskFailure(errno));
            outcome = Outcome::WriteError;
        }
    } else {
        // A download that never got a byte leaves nothing behind.
        part_->close(finalOnDisk_ == 0);
    }
    int32_t state = kStateServerError;
    switch (outcome) {
    case Outcome::Complete: state = kStateComplete; break;
    case Outcome::Stopped: state = kStateStopped; break;
    case Outcome::WriteError:
        state = kStateWriteError;
        fail(Failure::IoError); // unless the cause is known already
        break;
    default: fail(Failure::NoSource); break;
    }
    if (options_.swarm && pieces_) {
        // A complete file stays offered, as a registered one would be.
        if (outcome == Outcome::Complete)
            options_.swarm->completed();
        else
            options_.swarm->ended();
    }
    speed_.ended();
    publish(state);
    finished_.store(true, std::memory_order_release);
}

} // namespace quarn::engine
