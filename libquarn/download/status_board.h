// The status of the current download as one consistent snapshot, readable
// from any thread without a lock: polls may come at any rate and must never
// wait for the transfer thread's disk or network I/O.
//
// A sequence lock: the single writer makes the counter odd while it updates
// and even again afterwards; a reader retries when it saw an odd counter or
// the counter moved. Every field is atomic, so there is no data race to
// speak of, only the retry for consistency (state 3 always comes with the
// full file size, for instance). Fields use release/acquire instead of
// fences (which ThreadSanitizer does not model); on x86 both are plain moves.
#pragma once

#include "libquarn/download/failure.h"

#include "libquarn/base/contract.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::engine {

struct StatusSnapshot {
    int32_t state = kStatePreparing;
    int32_t speedKiB = 0;   // KiB/s
    int32_t remainSec = 0;  // -1 while unknown
    int64_t received = 0;   // bytes from the server in this download
    int64_t fileBytes = 0;  // local file size, resumed bytes included
    int64_t fileSize = 0;   // requested size
    FailureCause cause;     // why, in states 5 and 6; in state 1, the fault waited out
    int32_t retryInSec = 0; // state 1 with a cause: seconds to the next try
    // Why the tracker's latest announce failed, as the tracker client put
    // it (the tracker's own reason included); empty when it did not fail.
    std::array<char, 96> trackerNote{};

    std::string_view tracker() const noexcept {
        return {trackerNote.data(), std::char_traits<char>::length(trackerNote.data())};
    }
    void setTracker(std::string_view text) noexcept {
        const std::size_t n = std::min(text.size(), trackerNote.size() - 1);
        text.copy(trackerNote.data(), n);
        trackerNote[n] = '\0';
    }
};

class StatusBoard {
public:
    // One writer at a time: the engine guarantees it (the start before the
    // transfer thread exists, then that thread alone).
    void publish(const StatusSnapshot& s) noexcept {
        const uint64_t seq = seq_.load(std::memory_order_relaxed);
        seq_.store(seq + 1, std::memory_order_relaxed);
        state_.store(s.state, std::memory_order_release);
        speed_.store(s.speedKiB, std::memory_order_release);
        remain_.store(s.remainSec, std::memory_order_release);
        received_.store(s.received, std::memory_order_release);
        fileBytes_.store(s.fileBytes, std::memory_order_release);
        fileSize_.store(s.fileSize, std::memory_order_release);
        causeKind_.store(static_cast<int32_t>(s.cause.kind), std::memory_order_release);
        causeDetail_.store(s.cause.detail, std::memory_order_release);
        retryIn_.store(s.retryInSec, std::memory_order_release);
        for (std::size_t i = 0; i < note_.size(); ++i)
            note_[i].store(s.trackerNote[i], std::memory_order_release);
        seq_.store(seq + 2, std::memory_order_release);
    }

    StatusSnapshot read() const noexcept {
        StatusSnapshot s;
        for (;;) {
            const uint64_t before = seq_.load(std::memory_order_acquire);
            s.state = state_.load(std::memory_order_acquire);
            s.speedKiB = speed_.load(std::memory_order_acquire);
            s.remainSec = remain_.load(std::memory_order_acquire);
            s.received = received_.load(std::memory_order_acquire);
            s.fileBytes = fileBytes_.load(std::memory_order_acquire);
            s.fileSize = fileSize_.load(std::memory_order_acquire);
            s.cause.kind = static_cast<Failure>(causeKind_.load(std::memory_order_acquire));
            s.cause.detail = causeDetail_.load(std::memory_order_acquire);
            s.retryInSec = retryIn_.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < note_.size(); ++i)
                s.trackerNote[i] = note_[i].load(std::memory_order_acquire);
            s.trackerNote.back() = '\0';
            if ((before & 1) == 0 && seq_.load(std::memory_order_relaxed) == before) return s;
        }
    }

private:
    std::atomic<uint64_t> seq_{0};
    std::atomic<int32_t> state_{0}, speed_{0}, remain_{0}, causeKind_{0}, causeDetail_{0},
        retryIn_{0};
    std::atomic<int64_t> received_{0}, fileBytes_{0}, fileSize_{0};
    std::array<std::atomic<char>, std::tuple_size_v<decltype(StatusSnapshot::trackerNote)>> note_{};
};

} // namespace quarn::engine
