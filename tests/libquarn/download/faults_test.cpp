// What a fault means for a source, without a socket: which are waited out,
// for how long, and which drop the source; the origin waited for only while
// the download is patient, a peer of a crowd asked again later.
#include "libquarn/download/faults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quarn::engine {
namespace {

using namespace std::chrono_literals;

PreparedDownload job() {
    PreparedDownload j;
    j.url = "http://127.0.0.1:1/site/file";
    j.site = "site";
    j.hash = "0123456789abcdef0123456789abcdef";
    // 64 MiB, which is 64 shifted left by 20.
    j.fileSize = int64_t{64} << 20;
    return j;
}

// One fault and what should follow: dropped and left record how the source ended, waitingFor the
// origin fault that is waited out, and backedOff whether retryAt moved.
struct Row {
    const char* name;
    bool origin;
    FailureCause why;
    Ending ending; // None: the source faulted with none of its connections working
    int working;   // its other connections receiving
    bool patient, crowd;
    int strikes;        // refusals in a row before
    bool midTry;        // its back-off from an earlier connection of the same try runs
    bool dropped, left; // what became of it
    Failure waitingFor; // the origin's fault waited out
    bool backedOff;     // a new back-off began
};

// Each cause is a failure kind and, for HttpStatus, the status code, with 0 where none applies.
constexpr FailureCause kRefused{Failure::ConnectionRefused, 0};
constexpr FailureCause kBusy{Failure::HttpStatus, 503};
constexpr FailureCause kStalled{Failure::Stalled, 0};
constexpr FailureCause kGone{Failure::HttpStatus, 404};
constexpr Ending kNone = Ending::None;

// A peer refusing a connection has left, and a 404 from the origin drops it even when the download
// is patient. An impatient download drops a stalled origin but backs off a throttled one. A
// patient one waits out a stalled origin, with no new back-off while the same try's back-off runs.
// A peer is retried until kMaxStrikes, except a busy peer of a crowd, which is asked again later.
// An ending beside working connections drops nothing.
const Row kRows[] = {
    {"APeerThatRefusesHasLeft", false, kRefused, kNone, 0, true, false, 0, false, true, true,
     Failure::None, false},
    {"WaitingCannotCureIt", true, kGone, kNone, 0, true, false, 0, false, true, false,
     Failure::None, false},
    {"AnImpatientDownloadGivesUpAtOnce", true, kStalled, kNone, 0, false, false, 0, false, true,
     false, Failure::None, false},
    {"AnImpatientDownloadStillHonoursAThrottle", true, kBusy, Ending::Throttled, 0, false, false, 0,
     false, false, false, Failure::None, true},
    {"ThePatientWaitForTheOrigin", true, kStalled, kNone, 0, true, false, 0, false, false, false,
     Failure::Stalled, true},
    {"OneTryIsOneStepOfTheBackOff", true, kStalled, kNone, 0, true, false, 1, true, false, false,
     Failure::Stalled, false},
    {"APeerGetsAFewTries", false, kStalled, kNone, 0, true, false, 1, false, false, false,
     Failure::None, true},
    {"APeerThatKeepsFailingIsDropped", false, kStalled, kNone, 0, true, false,
     schedule::kMaxStrikes, false, true, false, Failure::None, true},
    {"ABusyPeerOfACrowdIsAskedAgainLater", false, kBusy, Ending::Throttled, 0, true, true,
     schedule::kMaxStrikes, false, false, false, Failure::None, true},
    {"ATransientEndBesideWorkingOnesPasses", true, kStalled, Ending::Transient, 2, true, false, 0,
     false, false, false, Failure::None, false},
    {"AThrottleBesideWorkingOnesCapsTheSource", false, kBusy, Ending::Throttled, 2, true, false, 0,
     false, false, false, Failure::None, true},
    {"ARefusalBesideWorkingOnesCapsTheSource", true, kRefused, Ending::None, 2, true, false, 0,
     false, false, false, Failure::None, true},
};

TEST(Faults, WhatAFaultMeansForItsSource) {
    for (const Row& row : kRows) {
        const PreparedDownload j = job();
        // Source 0 is the origin from the job's URL, and source 1 is the peer URL given.
        Sources sources(j, {"http://127.0.0.1:40001"});
        Flights flights(nullptr, sources);
        // A patient download gets a 600 s window, an impatient one a zero duration.
        Faults faults(sources, flights, row.patient ? Clock::duration(600s) : Clock::duration());
        Source& s = sources[row.origin ? 0 : 1];
        s.state = Source::State::Ready;
        s.policy.strikes = row.strikes;
        // midTry puts retryAt an hour ahead, as if a back-off from the same try were already
        // running; otherwise it is the clock's epoch.
        const Clock::time_point before = row.midTry ? Clock::now() + 1h : Clock::time_point();
        s.policy.retryAt = before;
        // A fault with no ending and no working connection goes through faulted; every other row
        // goes through ended, with its ending and working count.
        if (row.ending == kNone && row.working == 0)
            faults.faulted(s, row.why, false, row.crowd);
        else
            faults.ended(s, row.ending, row.why, row.working, row.crowd);
        EXPECT_EQ(s.state == Source::State::Dropped, row.dropped) << row.name;
        EXPECT_EQ(s.left, row.left) << row.name;
        EXPECT_EQ(faults.waitingFor().kind, row.waitingFor) << row.name;
        // A new back-off shows as retryAt having moved from where the row set it.
        EXPECT_EQ(s.policy.retryAt != before, row.backedOff) << row.name;
        // The download's failure takes the cause only when the source was dropped.
        EXPECT_EQ(faults.failure().kind, row.dropped ? row.why.kind : Failure::None) << row.name;
        // When connections still work, the back-off caps the source at that many, which is 2 in
        // these rows.
        if (row.working > 0 && row.backedOff) {
            EXPECT_EQ(s.policy.cap, row.working) << row.name;
        }
    }
}

// Verdict bits name sources, bit i for source i: vouched 1 << 2 proves peer 2, blamed 1 << 1 drops
// peer 1, and judged returns true, so the download goes on.
TEST(Faults, ABadPieceDropsThePeerThatSentItAndEndsItAtTheOrigin) {
    const PreparedDownload j = job();
    Sources sources(j, {"http://127.0.0.1:40001", "http://127.0.0.1:40002"});
    Flights flights(nullptr, sources);
    Faults faults(sources, flights, 600s);
    Ledger::Verdicts v;
    v.vouched = 1U << 2;
    v.blamed = {1U << 1};
    EXPECT_TRUE(faults.judged(v));
    EXPECT_EQ(sources[1].state, Source::State::Dropped);
    EXPECT_FALSE(sources[2].policy.unproven) << "a good piece proves its peer";
    EXPECT_EQ(faults.failure().kind, Failure::PieceMismatch);

    // A new Faults over the same sources, so source 1 stays dropped from before. Blaming bit 0,
    // the origin, makes judged false and records PieceMismatch without dropping the origin.
    Faults origin(sources, flights, 600s);
    v.blamed = {1U};
    EXPECT_FALSE(origin.judged(v)) << "the origin's own bad piece ends the download";
    EXPECT_NE(sources[0].state, Source::State::Dropped);
    EXPECT_EQ(origin.failure().kind, Failure::PieceMismatch);
}

} // namespace
} // namespace quarn::engine
