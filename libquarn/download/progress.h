// What the polls see of one download, as its thread publishes it: the
// state, the bytes it brought and holds, speed and time left, why it waits
// or failed, and why the tracker's announce failed.
#pragma once

#include "libquarn/download/connection.h"
#include "libquarn/download/failure.h"
#include "libquarn/download/speed_meter.h"
#include "libquarn/download/status_board.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::engine {

class Progress {
public:
    Progress(StatusBoard& board, int64_t fileSize) : board_(board), fileSize_(fileSize) {}

    // What the first snapshot of a download says.
    static StatusSnapshot initial(int64_t onDisk, int64_t fileSize);

    // The figures every status shows, as they stand now.
    void tally(int64_t received, int64_t onDisk, std::string_view trackerNote);
    // Bytes arrive: the speed and time left go with them.
    void receiving(Clock::time_point now);
    // Nothing arrives while the origin's fault is waited out: no speed, no
    // time left, and what is waited for until when.
    void waiting(Clock::time_point now, const FailureCause& cause, Clock::time_point retryAt);
    // `failure` shows in the error states only.
    void publish(int32_t state, const FailureCause& failure = {});
    void ended() noexcept { speed_.ended(); }

private:
    StatusSnapshot snapshot(int32_t state) const;

    StatusBoard& board_;
    int64_t fileSize_;
    int64_t received_ = 0, onDisk_ = 0;
    std::string trackerNote_;
    SpeedMeter speed_;
};

} // namespace quarn::engine
