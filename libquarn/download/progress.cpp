/*
 * Turns the counters handed in by tally() into status snapshots posted on a board. receiving()
 * first feeds the speed estimate; waiting() posts a retry countdown and no speed.
 */
#include "libquarn/download/progress.h"

#include <algorithm>

namespace quarn::engine {

StatusSnapshot Progress::initial(int64_t onDisk, int64_t fileSize) {
    StatusSnapshot s;
    s.state = kStatePreparing;
    s.remainSec = -1;
    s.fileBytes = onDisk;
    s.fileSize = fileSize;
    return s;
}

void Progress::tally(int64_t received, int64_t onDisk, std::string_view trackerNote) {
    received_ = received;
    onDisk_ = onDisk;
    trackerNote_ = trackerNote;
}

void Progress::receiving(Clock::time_point now) {
    // The remaining count is what the file still lacks on disk, not what is still to be received.
    speed_.sample(now, received_, fileSize_ - onDisk_);
    publish(kStateReceiving);
}

void Progress::waiting(Clock::time_point now, const FailureCause& cause,
                       Clock::time_point retryAt) {
    StatusSnapshot s = snapshot(kStateConnecting);
    s.remainSec = -1;
    s.cause = cause;
    // Rounded up and floored at zero: a retryAt 1.2 s ahead shows 2, and one already past shows 0.
    s.retryInSec = static_cast<int32_t>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::seconds>(retryAt - now).count()));
    board_.publish(s);
}

void Progress::publish(int32_t state, const FailureCause& failure) {
    StatusSnapshot s = snapshot(state);
    s.speedKiB = speed_.kiB();
    s.remainSec = speed_.remainSec();
    // A cause is attached only in the two error states.
    if (state == kStateWriteError || state == kStateServerError) s.cause = failure;
    board_.publish(s);
}

StatusSnapshot Progress::snapshot(int32_t state) const {
    StatusSnapshot s;
    s.state = state;
    // A file that changed on the server starts over: never more than all of it.
    s.received = std::min<int64_t>(received_, fileSize_);
    s.fileBytes = onDisk_;
    s.fileSize = fileSize_;
    s.setTracker(trackerNote_);
    return s;
}

} // namespace quarn::engine
