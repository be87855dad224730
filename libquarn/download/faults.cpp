#include "libquarn/download/faults.h"

namespace quarn::engine {

Faults::Faults(Sources& sources, Flights& flights, Clock::duration retryFor)
    : sources_(sources), flights_(flights), retryFor_(retryFor) {}

void Faults::fail(FailureCause why) noexcept {
    if (failure_.kind == Failure::None) failure_ = why;
}

void Faults::drop(Source& s, FailureCause why) {
    sources_.drop(s);
    if (s.origin || failure_.kind == Failure::None) failure_ = why;
    flights_.releaseOn(s);
}

// One that waiting may cure is waited out with a back-off, the origin for
// as long as the download is patient, a peer for a few tries; others drop
// the source.
void Faults::faulted(Source& s, FailureCause why, bool throttledAnswer, bool crowd) {
    // A peer that refuses connections, none of its own working, has gone:
    // nothing listens where it served. Waited for, it held the pieces only
    // it was known to hold back from the origin for its back-offs.
    if (!s.origin && why.kind == Failure::ConnectionRefused) {
        s.left = true;
        drop(s, why);
        return;
    }
    if (!isTransient(why) || (!patient() && !throttledAnswer)) {
        drop(s, why);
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
        if (!schedule::throttled(s.policy, Clock::now(), s.retryAfter)) drop(s, why);
        s.retryAfter.reset();
        return;
    }
    const bool again = schedule::throttled(s.policy, Clock::now(), s.retryAfter);
    s.retryAfter.reset();
    if (s.origin)
        waitingFor_ = why;
    else if (!again && !(crowd && throttledAnswer))
        drop(s, why); // a busy peer of a crowd is asked again later
}

void Faults::ended(Source& s, Ending ending, FailureCause cause, int working, bool crowd) {
    if ((ending == Ending::Transient || ending == Ending::SourceFault) && working > 0) return;
    if (working == 0) {
        faulted(s, cause, ending == Ending::Throttled, crowd);
        return;
    }
    // A 503 or 429, or a refusal beside connections that work: the source
    // carries no more than those for now.
    if (ending == Ending::Throttled || cause.kind == Failure::ConnectionRefused) {
        s.policy.working = working;
        schedule::throttled(s.policy, Clock::now(), s.retryAfter);
        s.retryAfter.reset();
    }
}

void Faults::missed(Source& s, int64_t from, int64_t to) {
    if (!sources_.missed(s, from, to, Clock::now())) drop(s, {Failure::BadResponse, 0});
}

// A bad piece blames its source: a peer is dropped and the piece fetched
// again elsewhere; the origin's own bad piece ends the download.
bool Faults::judged(const Ledger::Verdicts& v) {
    for (std::size_t i = 1; i < sources_.size(); ++i)
        if ((v.vouched >> i) & 1U) sources_[static_cast<int>(i)].policy.unproven = false;
    for (const uint64_t blamed : v.blamed) {
        bool peer = false;
        for (std::size_t i = 1; i < sources_.size(); ++i)
            if ((blamed >> i) & 1U) {
                peer = true;
                Source& s = sources_[static_cast<int>(i)];
                if (s.state != Source::State::Dropped) drop(s, {Failure::PieceMismatch, 0});
            }
        if (!peer && (blamed & 1U)) {
            fail({Failure::PieceMismatch, 0});
            return false;
        }
    }
    return true;
}

} // namespace quarn::engine
