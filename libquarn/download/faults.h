// What a fault means for a download's sources: a request's end that waiting
// may cure, a refusal, a stall, a partial peer's gap, a bad piece. Each
// source is waited for with a back-off, given fewer connections, or
// dropped; the origin is waited for as long as the download is patient.
// Keeps the download's failure (the first, or the origin's) and the
// origin's fault while it is waited out.
#pragma once

#include "libquarn/download/connection.h"
#include "libquarn/download/failure.h"
#include "libquarn/download/flights.h"
#include "libquarn/download/ledger.h"
#include "libquarn/download/sources.h"

namespace quarn::engine {

class Faults {
public:
    // `retryFor`: how long a download without a byte waits out a fault that
    // waiting may cure; zero: not at all.
    Faults(Sources& sources, Flights& flights, Clock::duration retryFor);

    bool patient() const noexcept { return retryFor_ > Clock::duration::zero(); }
    // A fault of a source's answer that waiting may cure, and will be.
    bool waitedOut(const FailureCause& cause) const noexcept {
        return patient() && isTransient(cause);
    }

    // The download's failure, unless it has one already.
    void fail(FailureCause why) noexcept;
    const FailureCause& failure() const noexcept { return failure_; }
    // The origin's fault being waited out; none once it answers.
    const FailureCause& waitingFor() const noexcept { return waitingFor_; }
    void waitFor(FailureCause why) noexcept { waitingFor_ = why; }

    // Not asked again: its connections end, and its fault is the download's
    // failure if the origin's, or the first.
    void drop(Source& s, FailureCause why);
    // A fault of the source with none of its connections working. `crowd`:
    // a busy peer of a crowd is asked again later.
    void faulted(Source& s, FailureCause why, bool throttledAnswer, bool crowd);
    // A request on `s` ended as `ending` (Throttled, Transient, a fault
    // waited out, or none said), with `working` other connections of `s`
    // receiving.
    void ended(Source& s, Ending ending, FailureCause cause, int working, bool crowd);
    // A partial peer lacked [from, to): asked again after its next map, or
    // dropped when it keeps lacking what it said it holds.
    void missed(Source& s, int64_t from, int64_t to);
    // The verifier's verdicts: peers that vouched, and peers blamed for bad
    // pieces are dropped. False: the origin's own piece was bad.
    bool judged(const Ledger::Verdicts& v);

private:
    Sources& sources_;
    Flights& flights_;
    Clock::duration retryFor_;
    FailureCause failure_;
    FailureCause waitingFor_;
};

} // namespace quarn::engine
