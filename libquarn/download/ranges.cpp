/*
 * Keeps the run map and a running byte total in step: every change adjusts bytes_ by each run it
 * erases or inserts, so bytes() needs no walk. Lookups take upper_bound on the start key and step
 * back one run to reach the run that could hold a position, since runs are sorted by start and
 * disjoint. add merges every run it touches or overlaps; remove trims or splits runs that straddle
 * either edge.
 */
#include "libquarn/download/ranges.h"

#include <algorithm>
#include <iterator>

namespace quarn::engine {

void RangeSet::add(int64_t from, int64_t to) {
    if (from >= to) return;
    // Runs that touch or overlap [from, to) merge into one.
    auto it = runs_.upper_bound(from);
    // The test is >= so a run that merely ends at `from` is merged too: with {[0,10)}, add(10,20)
    // steps back onto [0,10), erases it and inserts [0,20), leaving bytes_ at 20.
    if (it != runs_.begin() && std::prev(it)->second >= from) --it;
    // A run starting exactly at `to` is adjacent, so it joins as well; this keeps runs
    // non-adjacent.
    while (it != runs_.end() && it->first <= to) {
        from = std::min(from, it->first);
        to = std::max(to, it->second);
        bytes_ -= it->second - it->first;
        it = runs_.erase(it);
    }
    runs_.emplace(from, to);
    bytes_ += to - from;
}

void RangeSet::remove(int64_t from, int64_t to) {
    if (from >= to) return;
    auto it = runs_.upper_bound(from);
    // Strictly greater here: a run ending at `from` shares no byte with the range and stays whole.
    if (it != runs_.begin() && std::prev(it)->second > from) --it;
    while (it != runs_.end() && it->first < to) {
        const int64_t start = it->first, end = it->second;
        bytes_ -= end - start;
        it = runs_.erase(it);
        // The run is erased whole, then its outer parts come back: {[0,100)} minus [30,60) leaves
        // [0,30) and [60,100), so bytes_ goes 100, 0, 30, 70.
        if (start < from) {
            runs_.emplace(start, from);
            bytes_ += from - start;
        }
        if (end > to) {
            runs_.emplace(to, end);
            bytes_ += end - to;
            // A run reaching past `to` is the last one the range can touch.
            break;
        }
    }
}

void RangeSet::clear() noexcept {
    runs_.clear();
    bytes_ = 0;
}

int64_t RangeSet::runEnd(int64_t at) const {
    auto it = runs_.upper_bound(at);
    if (it == runs_.begin()) return -1;
    --it;
    // A position in a gap between runs, or past the last one, gives -1.
    return at < it->second ? it->second : -1;
}

int64_t RangeSet::runStart(int64_t at) const {
    auto it = runs_.upper_bound(at);
    if (it == runs_.begin()) return -1;
    --it;
    return at < it->second ? it->first : -1;
}

bool RangeSet::contains(int64_t from, int64_t to) const {
    if (from >= to) return true;
    // Runs are never adjacent, so every byte of [from, to) is held only when the one run holding
    // `from` reaches `to`.
    return runEnd(from) >= to;
}

bool RangeSet::intersects(int64_t from, int64_t to) const {
    if (from >= to) return false;
    const int64_t next = nextIn(from);
    return next >= 0 && next < to;
}

int64_t RangeSet::nextIn(int64_t at) const {
    auto it = runs_.upper_bound(at);
    // Inside a run, `at` itself is the answer; otherwise the next run's start, or -1 past the last
    // run.
    if (it != runs_.begin() && std::prev(it)->second > at) return at;
    return it == runs_.end() ? -1 : it->first;
}

RangeSet RangeSet::within(int64_t from, int64_t to) const {
    RangeSet out;
    auto it = runs_.upper_bound(from);
    // The previous run may end before `from`; it then clips to nothing and is skipped.
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first < to; ++it) {
        const int64_t a = std::max(from, it->first), b = std::min(to, it->second);
        if (a < b) {
            // Runs are visited in ascending order, so each new run goes at the end of `out`.
            out.runs_.emplace_hint(out.runs_.end(), a, b);
            out.bytes_ += b - a;
        }
    }
    return out;
}

int64_t RangeSet::bytesIn(int64_t from, int64_t to) const {
    int64_t sum = 0;
    auto it = runs_.upper_bound(from);
    if (it != runs_.begin()) --it;
    for (; it != runs_.end() && it->first < to; ++it)
        sum += std::max<int64_t>(0, std::min(to, it->second) - std::max(from, it->first));
    return sum;
}

} // namespace quarn::engine
