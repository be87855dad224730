#include "libquarn/download/transfer.h"

#include "libquarn/base/contract.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace quarn::engine {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kDocumentTimeout = std::chrono::seconds(10);

std::chrono::milliseconds documentTimeout(Clock::duration stallTimeout) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(stallTimeout, kDocumentTimeout));
}

} // namespace

Transfer::Transfer(PreparedDownload job, TransferSetup setup, TransferOptions options,
                   StatusBoard& board)
    : job_(std::move(job)), options_(std::move(options)), progress_(board, job_.fileSize),
      origin_(originOf(job_.url)), part_(std::move(setup.part)), identity_(setup.identity),
      facts_(identity_.validator), multi_(curl_multi_init()),
      discovery_(job_, origin_, documentTimeout(options_.stallTimeout)),
      sources_(job_,
               job_.fileSize > kSegmentThreshold ? options_.peers : std::vector<std::string>()),
      flights_(multi_.get(), sources_),
      // Small files are not worth a crowd.
      crowd_(job_.fileSize > kSegmentThreshold ? options_.swarm : nullptr, sources_, flights_.all(),
             job_.fileSize),
      faults_(sources_, flights_, options_.retryFor) {
    if (!multi_ || origin_.empty() || !part_) throw std::runtime_error("curl unavailable");
    options_.swarm.reset(); // the crowd's from here on
    mapLoaded_ = setup.mapFits;
    ledger_ = std::make_unique<Ledger>(job_.fileSize, std::move(setup.claimed), part_->fd(),
                                       [this] { curl_multi_wakeup(multi_.get()); });
    const bool segmented = job_.fileSize > kSegmentThreshold &&
                           (options_.connections > 1 || !options_.peers.empty() || crowd_.wanted());
    maxConnections_ = segmented ? std::clamp(options_.connections, 1, 16) : 1;
    if (segmented && crowd_.wanted()) {
        // Peers get connections of their own; the origin no more than before.
        sources_.origin().policy.limit = maxConnections_;
        maxConnections_ = std::max(maxConnections_, Crowd::kConnections);
    }
    intake_ = std::make_unique<Intake>(*part_, *ledger_, static_cast<std::size_t>(maxConnections_),
                                       Intake::Hooks{[this](Failure f) { fail(f); },
                                                     [this](Connection& c) {
                                                         flights_.breakOffOthers(c);
                                                         return saveMap(true, true);
                                                     }});
    flights_.open(maxConnections_, job_, *this, *intake_, *ledger_);
}

Transfer::~Transfer() {
    if (thread_.joinable()) {
        requestStop();
        thread_.join();
    }
    // Handles leave the multi before either is cleaned up.
    for (const auto& c : flights_.all()) c->remove(multi_.get());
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

// -- Inside libcurl's callbacks: no handle is added or removed here ----------

bool Transfer::onHead(Connection& c) {
    Source& s = sources_[c.source()];
    const HeadDecision d = decideHead(c.head(), c.expectation(),
                                      {!s.origin && s.holds.has_value(), std::time(nullptr)});
    if (s.origin) originAnswered_ = true; // whatever it said, it is there
    switch (d.verdict) {
    case Verdict::Redirect: c.awaitRedirect(); return true;
    case Verdict::Throttled:
        c.endAs(Ending::Throttled, d.cause);
        s.retryAfter = d.retryAfter;
        return false;
    case Verdict::Missing: c.endAs(Ending::Missing, d.cause); return false;
    case Verdict::Reject: c.endAs(Ending::SourceFault, d.cause); return false;
    case Verdict::Accept:
    case Verdict::Unranged: break;
    }
    // The origin's redirects speak for it; only credentials stay with its host.
    if (s.origin && !originAgrees(c)) return false;
    if (d.verdict == Verdict::Unranged) {
        // The whole file instead of a range: alone, this connection takes it
        // from the start, comparing what the .part holds; beside others,
        // this source is of no use.
        if (!flights_.alone(c)) {
            c.endAs(Ending::SourceFault, {Failure::BadResponse, 0});
            return false;
        }
        singleStream_ = true;
        c.takeWholeFile();
    }
    if (c.head().status == 206) s.policy.rangesKnown = true;
    c.receive(d);
    s.policy.working = flights_.othersReceiving(c) + 1;
    schedule::answered(s.policy);
    if (s.origin) faults_.waitFor({});
    return true;
}

// The origin's first answer pins its file and says where its document is;
// a later one may show that the file changed.
bool Transfer::originAgrees(Connection& c) {
    if (!facts_.observe(c.head())) return fileChanged(c);
    identity_.validator = facts_.validator();
    discovery_.locate(c.head(), c.url());
    return true;
}

// An answer of the origin shows another file than the pinned one. Without
// piece hashes the download starts over from this answer; with them the
// document no longer describes the file.
bool Transfer::fileChanged(Connection& c) {
    if (discovery_.document()) {
        fail(Failure::FileChanged);
        c.endAs(Ending::Fatal);
        return false;
    }
    flights_.breakOffOthers(c);
    facts_.repin(c.head());
    identity_.validator = facts_.validator();
    ledger_->forget();
    intake_->forgetUnproven();
    saveMap(true, true); // no map may claim the old file's bytes once new ones land
    discovery_.locate(c.head(), c.url());
    return true;
}

std::size_t Transfer::onBody(Connection& c, const char* data, std::size_t length) {
    // Returning short makes curl abort with CURLE_WRITE_ERROR; c.ending() says why.
    if (stop_.load(std::memory_order_acquire)) {
        c.endAs(Ending::Stopped);
        return 0;
    }
    if (c.ending() != Ending::None) return 0;
    if (!c.receiving()) {
        c.endAs(Ending::SourceFault);
        return 0;
    }
    // Not a byte is written before the origin's document is known.
    if (!discovery_.done()) return CURL_WRITEFUNC_PAUSE;
    const int64_t before = intake_->received();
    if (!intake_->take(c, sources_[c.source()].origin, data, length)) return 0;
    receiving_ = true;
    // Only new bytes: a server that sends what is held and breaks off again
    // and again makes no progress.
    if (intake_->received() != before) lastByteAt_ = Clock::now();
    return length;
}

// -- The loop ------------------------------------------------------------------

Transfer::Outcome Transfer::documentArrived(long result) {
    switch (discovery_.arrived(multi_.get(), result, faults_.patient())) {
    case Discovery::Arrival::Redirected: return Outcome::Running;
    case Discovery::Arrival::Retrying: faults_.waitFor(discovery_.fault()); return Outcome::Running;
    case Discovery::Arrival::Broken: fail(Failure::BrokenDocument); return Outcome::ServerError;
    case Discovery::Arrival::Mismatch: fail(Failure::DocumentMismatch); return Outcome::ServerError;
    case Discovery::Arrival::Known: break;
    }
    return documentKnown();
}

// The origin's document is known, or that there is none. From here on bytes
// may be written, and checked against its pieces.
Transfer::Outcome Transfer::documentKnown() {
    const std::optional<MetalinkFile>& document = discovery_.document();
    const std::string id = document ? documentId(*document) : std::string();
    // A map written against another document is another download's.
    if (mapLoaded_ && id != identity_.document) ledger_->dropClaimed();
    identity_.document = id;
    ledger_->setDocument(document ? &*document : nullptr,
                         !wholeFileDigests(facts_, document).empty());
    // With piece hashes the pieces are read back anyway.
    if (!ledger_->hashed() && facts_.confirmed()) ledger_->confirmAllClaimed();
    faults_.waitFor({});
    peersAllowed_ = ledger_->hashed() || options_.trustPeers;
    // Only what is checked against the origin's pieces is ever offered.
    if (crowd_.wanted() && ledger_->hashed())
        crowd_.join(part_->fd(), document ? &*document : nullptr,
                    job_.fileSize - ledger_->bytes().good.bytes());
    if (peersAllowed_) sources_.probe(multi_.get());
    flights_.resume();
    return saveMap(true) ? Outcome::Running : Outcome::WriteError;
}

// A request has ended: what its end means for its source and the download.
Transfer::Outcome Transfer::requestEnded(Connection& c, long result) {
    const RequestEnd end = flights_.ended(c, result);
    if (end.followed) return Outcome::Running;
    Source& s = sources_[end.source];
    switch (end.ending) {
    case Ending::Done: return Outcome::Running;
    case Ending::Stopped: return Outcome::Stopped;
    case Ending::WriteError: return Outcome::WriteError;
    case Ending::Fatal: return Outcome::ServerError;
    case Ending::Missing: faults_.missed(s, end.from, end.to); return Outcome::Running;
    case Ending::SourceFault:
        // A server in trouble says so with a status; that passes.
        if (faults_.waitedOut(end.cause)) break;
        faults_.drop(s, end.cause);
        return Outcome::Running;
    case Ending::Throttled:
    case Ending::Transient:
    case Ending::None:
    case Ending::FileChanged: break;
    }
    if (stop_.load(std::memory_order_acquire)) return Outcome::Stopped;
    faults_.ended(s, end.ending, end.cause, end.working, crowd_.joined());
    return Outcome::Running;
}

Transfer::Outcome Transfer::applyVerdicts(const Ledger::Verdicts& v) {
    if (v.ioError) {
        fail(Failure::IoError);
        return Outcome::WriteError;
    }
    intake_->discount(v.badBytes);
    return faults_.judged(v) ? Outcome::Running : Outcome::ServerError;
}

schedule::Situation Transfer::situation(Clock::time_point now) const {
    schedule::Situation s;
    s.now = now;
    s.alignment = ledger_->alignment();
    s.maxConnections = maxConnections_;
    s.probing = sources_.probing(now);
    s.fileSize = job_.fileSize;
    sources_.describe(s, ledger_->hashed());
    crowd_.fill(s);
    flights_.describe(s);
    s.wanted = flights_.wanted(ledger_->hashed(), kOverlap);
    return s;
}

Transfer::Outcome Transfer::schedule() {
    const bool busy = flights_.anyActive();
    // Until the origin has answered and its document is known, one request.
    const bool waiting = !discovery_.done();
    // One instant for the plan and the verdict below: a back-off that ends
    // between two readings of the clock would leave the source neither
    // planned nor waited for.
    const Clock::time_point now = Clock::now();
    const bool replan = crowd_.plansNow(now);
    if (!(singleStream_ || (waiting && busy)) && replan) {
        const schedule::Plan plan = schedule::plan(situation(now));
        crowd_.planned(now, !plan.assignments.empty() || !plan.cuts.empty());
        flights_.cut(plan.cuts);
        if (const Outcome o = startAssigned(plan.assignments, waiting); o != Outcome::Running)
            return o;
    }
    if (flights_.anyActive() || discovery_.underWay() || ledger_->complete() || ledger_->checking())
        return Outcome::Running;
    return nothingRuns(now);
}

Transfer::Outcome Transfer::startAssigned(const std::vector<schedule::Assignment>& assignments,
                                          bool waiting) {
    for (const schedule::Assignment& a : assignments) {
        Connection& c = flights_[a.connection];
        if (waiting && !sources_[a.source].origin) continue;
        const int64_t to = waiting ? crowd_.firstRequestEnd(a.from, a.to) : a.to;
        if (!c.start(multi_.get(), sources_.request(a, to, facts_.validator()))) {
            flights_.release(c);
            fail(Failure::IoError);
            return Outcome::ServerError;
        }
        if (waiting) break;
    }
    return Outcome::Running;
}

// Nothing runs: a source still answering or waiting out a back-off may yet
// take it; in a crowd the origin may be held back only for its turn (see
// the scheduler), it is still there. Else no source is left.
Transfer::Outcome Transfer::nothingRuns(Clock::time_point now) {
    if (sources_.mayStillTakeWork(now) || crowd_.originWaitsItsTurn()) return Outcome::Running;
    faults_.fail({Failure::NoSource, 0});
    return Outcome::ServerError;
}

// What curl says has ended: the document's fetch, a probe, or a request.
Transfer::Outcome Transfer::takeEnded() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The message lives in its handle: it goes with the removal.
        CURL* const easy = message->easy_handle;
        const long result = message->data.result;
        if (discovery_.carries(easy)) {
            if (const Outcome o = documentArrived(result); o != Outcome::Running) return o;
            continue;
        }
        if (sources_.probeEnded(easy, result)) continue;
        if (Connection* c = flights_.carrying(easy))
            if (const Outcome o = requestEnded(*c, result); o != Outcome::Running) return o;
    }
    return Outcome::Running;
}

Transfer::Outcome Transfer::step() {
    if (discovery_.due(Clock::now()) && !discovery_.start(multi_.get()))
        documentArrived(CURLE_FAILED_INIT);
    if (const Outcome o = schedule(); o != Outcome::Running) return o;
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) return Outcome::ServerError;
    if (const Outcome o = takeEnded(); o != Outcome::Running) return o;
    if (const Outcome o = applyVerdicts(ledger_->collect()); o != Outcome::Running) return o;
    for (const std::size_t piece : ledger_->takeVerified()) crowd_.verified(piece);
    const Clock::time_point now = Clock::now();
    flights_.check(now, options_.stallTimeout, [this](Source& s) {
        faults_.faulted(s, {Failure::Stalled, 0}, false, crowd_.joined());
    });
    if (crowd_.joined())
        crowd_.tend(now, ledger_->bytes(), intake_->received(), multi_.get(), peersAllowed_);
    if (const Outcome o = waitOrReport(now); o != Outcome::Running) return o;
    if (discovery_.done() && ledger_->complete()) return completion();
    if (stop_.load(std::memory_order_acquire)) return Outcome::Stopped;
    if (!saveMap(false)) return Outcome::WriteError;
    // The document is asked for at once once the origin said where it is.
    if (!discovery_.wanted())
        curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    return Outcome::Running;
}

// Before the completion, so the last bytes show as received while the
// closing flush runs.
Transfer::Outcome Transfer::waitOrReport(Clock::time_point now) {
    const FailureCause& waitingFor = faults_.waitingFor();
    if (waitingFor.kind != Failure::None && (!flights_.anyReceiving() || discovery_.retrying())) {
        if (schedule::givesUp(lastByteAt_, now, originAnswered_, options_.retryFor)) {
            fail(waitingFor.kind, waitingFor.detail);
            return Outcome::ServerError;
        }
        tally();
        progress_.waiting(now, waitingFor,
                          discovery_.retrying() ? discovery_.retryAt()
                                                : sources_.origin().policy.retryAt);
    } else if (receiving_) {
        tally();
        progress_.receiving(now);
    }
    return Outcome::Running;
}

Transfer::Outcome Transfer::completion() {
    const auto digest = ledger_->wholeFileDigest();
    const std::vector<Sha256> vouched = wholeFileDigests(facts_, discovery_.document());
    if (std::all_of(vouched.begin(), vouched.end(), [&](const Sha256& d) { return digest == d; }))
        return Outcome::Complete;
    fail(Failure::DigestMismatch);
    ledger_->forget(); // nothing of it can be trusted for a resume
    return Outcome::ServerError;
}

Transfer::Outcome Transfer::loop() {
    // Bound to this download at once: a map left by another one goes.
    if (!saveMap(true)) return Outcome::WriteError;
    for (;;)
        if (const Outcome o = step(); o != Outcome::Running) return o;
}

bool Transfer::saveMap(bool force, bool durable) {
    if (!ledger_->mapDue(Clock::now(), force)) return true;
    if (part_->saveMap(serialiseMap(identity_, ledger_->bytes().recorded()), durable)) return true;
    fail(diskFailure(errno));
    return false;
}

void Transfer::tally() {
    progress_.tally(intake_->received(), ledger_->bytes().onDisk(), crowd_.trackerNote());
}

void Transfer::fail(Failure kind, int32_t detail) {
    faults_.fail({kind, detail});
}

void Transfer::run() {
    lastByteAt_ = Clock::now();
    tally();
    progress_.publish(kStateConnecting);
    Outcome outcome = loop();
    flights_.releaseAll();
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
    tally();
    const int64_t onDisk = ledger_->bytes().onDisk();
    ledger_.reset(); // its threads borrow the .part
    if (outcome == Outcome::Complete) {
        if (!part_->complete(job_.fileSize)) {
            fail(diskFailure(errno));
            outcome = Outcome::WriteError;
        }
    } else {
        // A download that never got a byte leaves nothing behind.
        part_->close(onDisk == 0);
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
    crowd_.leave(outcome == Outcome::Complete);
    progress_.ended();
    progress_.publish(state, faults_.failure());
    finished_.store(true, std::memory_order_release);
}

} // namespace quarn::engine
