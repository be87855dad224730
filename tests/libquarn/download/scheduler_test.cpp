// The scheduling rules, without a socket: which connection fetches which
// bytes from which source, when a flight is cut, split or raced, and how a
// source that refuses connections is backed off.
#include "libquarn/download/scheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace quarn::engine::schedule {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMiB = 1024 * 1024;
// A fixed now shared by every case, so retryAt values such as kNow + 1s lie ahead and kNow - 1s
// stands for a back-off already over.
const Clock::time_point kNow = Clock::time_point() + 1h;

// An origin; rate -1 leaves it unmeasured, and rangesKnown false is what the first case expects to
// limit the plan to one connection.
SourceStanding origin(bool rangesKnown = true, double rate = -1) {
    SourceStanding s;
    s.origin = true;
    s.rangesKnown = rangesKnown;
    s.rate = rate;
    return s;
}

// A non-origin source with known ranges; as with the origin, rate -1 means no rate has been
// measured, so it counts as untried.
SourceStanding peer(double rate = -1) {
    SourceStanding s;
    s.rangesKnown = true;
    s.rate = rate;
    return s;
}

// A situation of `connections` connections over a file of `size` bytes, all
// of it wanted and every connection idle; cases change what they need.
Situation fresh(int64_t size, int connections, std::vector<SourceStanding> sources) {
    Situation s;
    s.now = kNow;
    s.maxConnections = connections;
    s.sources = std::move(sources);
    // Connection ids run 0 to connections-1, every one idle until fly takes it.
    for (int i = 0; i < connections; ++i) s.idle.push_back(i);
    s.wanted.add(0, size);
    return s;
}

// Puts connection `id` in flight on [cursor, to) from `source`.
void fly(Situation& s, int id, int source, int64_t cursor, int64_t to, double rate = -1) {
    // The flight's fields are connection, source, cursor, to and rate; both trailing flags stay
    // false in every case here.
    s.flights.push_back({id, source, cursor, to, rate, false, false});
    // Bytes in flight leave wanted, so plan sees them only as flights it may cut, split or race,
    // not as new work to assign.
    s.wanted.remove(cursor, to);
    // active counts what the source carries against its cap; working is what throttled takes as
    // the new cap, as the Throttling tests show.
    ++s.sources[static_cast<std::size_t>(source)].active;
    ++s.sources[static_cast<std::size_t>(source)].working;
    // A busy connection leaves the idle list; if it stayed, plan could give it a second assignment
    // on top of its flight.
    std::erase(s.idle, id);
}

// Each case builds its situation only when its test runs, and check receives the Plan made from
// it.
struct Case {
    const char* name;
    std::function<Situation()> situation;
    std::function<void(const Plan&)> check;
};

const Case kCases[] = {
    {"UnknownRangesGetOneConnectionWithAFairShare",
     [] { return fresh(24 * kMiB, 4, {origin(false)}); },
     [](const Plan& p) {
         // Ranges unknown: one request only, sized as a fair share, 24 MiB over 4 connections
         // giving [0, 6 MiB).
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].from, 0);
         EXPECT_EQ(p.assignments[0].to, 6 * kMiB);
     }},
    {"KnownRangesShareTheFileEvenly",
     [] {
         Situation s = fresh(24 * kMiB, 4, {origin()});
         fly(s, 0, 0, 0, 6 * kMiB);
         return s;
     },
     [](const Plan& p) {
         // 18 MiB remain after the flight, split over three idle connections: 6 MiB each.
         ASSERT_EQ(p.assignments.size(), 3u);
         for (std::size_t i = 0; i < 3; ++i) {
             EXPECT_EQ(p.assignments[i].from, static_cast<int64_t>(i + 1) * 6 * kMiB);
             EXPECT_EQ(p.assignments[i].to, static_cast<int64_t>(i + 2) * 6 * kMiB);
         }
         EXPECT_TRUE(p.cuts.empty());
     }},
    {"TinyGapsAreFetchedAsOneRequestPerConnection",
     [] {
         Situation s = fresh(64 * kMiB, 4, {origin()});
         s.wanted.clear();
         // 500 wanted bytes in every 1000, about 67,000 gaps; four requests must cover them all,
         // so each request also spans the unwanted bytes between its gaps.
         for (int64_t at = 0; at < 64 * kMiB; at += 1000) s.wanted.add(at, at + 500);
         return s;
     },
     [](const Plan& p) {
         EXPECT_EQ(p.assignments.size(), 4u);
         RangeSet left;
         for (int64_t at = 0; at < 64 * kMiB; at += 1000) left.add(at, at + 500);
         for (const Assignment& a : p.assignments) left.remove(a.from, a.to);
         EXPECT_TRUE(left.empty()) << left.bytes() << " wanted bytes in no request";
     }},
    {"UntriedPeerBeforeTheOrigin",
     [] {
         // Both sources are unmeasured; the single connection is expected to go to the untried
         // peer.
         return fresh(64 * kMiB, 1, {origin(), peer()});
     },
     [](const Plan& p) {
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].source, 1);
     }},
    {"FasterSourceGetsNewWork",
     [] {
         // The third, idle connection is expected on the origin, which is measured at four times
         // the peer's rate.
         Situation s = fresh(64 * kMiB, 3, {origin(true, 4e6), peer(1e6)});
         fly(s, 0, 0, 0, 8 * kMiB, 4e6);
         fly(s, 1, 1, 8 * kMiB, 16 * kMiB, 1e6);
         return s;
     },
     [](const Plan& p) {
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].source, 0);
     }},
    {"OriginWaitsWhilePeersAnswerTheirProbe",
     [] {
         Situation s = fresh(64 * kMiB, 4, {origin()});
         // While peers answer their probe, the three idle connections stay unassigned.
         s.probing = true;
         fly(s, 0, 0, 0, 16 * kMiB);
         return s;
     },
     [](const Plan& p) { EXPECT_TRUE(p.assignments.empty()); }},
    {"SlowFlightHandsTheRestOverWhateverItsSize",
     [] {
         Situation s = fresh(64 * kMiB, 4, {origin(true, 4e6), peer(1e5)});
         fly(s, 0, 0, 0, 16 * kMiB, 4e6);
         fly(s, 1, 0, 16 * kMiB, 32 * kMiB, 4e6);
         fly(s, 2, 0, 32 * kMiB, 48 * kMiB, 4e6);
         // 300,000 bytes at 1e5 bytes/s take 3 s; the origin's flights run at 4e6.
         fly(s, 3, 1, 48 * kMiB, 48 * kMiB + 300000, 1e5); // the rest of a small piece
         s.wanted.clear();
         return s;
     },
     [](const Plan& p) {
         ASSERT_EQ(p.cuts.size(), 1u);
         EXPECT_EQ(p.cuts[0].connection, 3);
         // The cut ends at the flight's own cursor, so the slow flight keeps nothing and
         // connection 3 is reassigned from 48 MiB on the origin.
         EXPECT_EQ(p.cuts[0].to, 48 * kMiB);
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].connection, 3);
         EXPECT_EQ(p.assignments[0].source, 0) << "back to the slow peer";
         EXPECT_EQ(p.assignments[0].from, 48 * kMiB);
     }},
    {"SlowerButNotSlowIsLeftAlone",
     [] {
         // The peer, at a quarter of the origin's rate, needs about 34 s for its 32 MiB; the test
         // expects that not to be cut.
         Situation s = fresh(64 * kMiB, 2, {origin(true, 4e6), peer(1e6)});
         fly(s, 0, 0, 0, 32 * kMiB, 4e6);
         fly(s, 1, 1, 32 * kMiB, 64 * kMiB, 1e6);
         return s;
     },
     [](const Plan& p) {
         EXPECT_TRUE(p.cuts.empty());
         EXPECT_TRUE(p.assignments.empty());
     }},
    {"UnmeasuredFlightIsNeverCalledSlow",
     [] {
         Situation s = fresh(64 * kMiB, 2, {origin(true, 4e6)});
         fly(s, 0, 0, 0, 32 * kMiB, 4e6);
         // An unmeasured flight is never cut, however fast the origin is measured.
         fly(s, 1, 0, 32 * kMiB, 64 * kMiB, -1);
         return s;
     },
     [](const Plan& p) { EXPECT_TRUE(p.cuts.empty()); }},
    {"StealSplitsByRateOnTheGrid",
     [] {
         Situation s = fresh(64 * kMiB, 2, {origin(true, 3e6)});
         fly(s, 0, 0, 0, 40 * kMiB, 1e6);
         s.wanted.clear();
         return s;
     },
     [](const Plan& p) {
         ASSERT_EQ(p.cuts.size(), 1u);
         ASSERT_EQ(p.assignments.size(), 1u);
         // The thief is three times as fast: it takes three quarters.
         EXPECT_EQ(p.cuts[0].to, 10 * kMiB);
         EXPECT_EQ(p.assignments[0].from, 10 * kMiB);
         EXPECT_EQ(p.assignments[0].to, 40 * kMiB);
         // The grid is 64 KiB; 10 MiB is 160 of its steps.
         EXPECT_EQ(p.cuts[0].to % (64 * 1024), 0);
     }},
    {"UnknownRatesStealHalf",
     [] {
         Situation s = fresh(64 * kMiB, 2, {origin()});
         fly(s, 0, 0, 8 * kMiB, 16 * kMiB);
         s.wanted.clear();
         return s;
     },
     [](const Plan& p) {
         ASSERT_EQ(p.cuts.size(), 1u);
         // With no rates known, the 8 MiB flight splits at its midpoint: 8 + 4 = 12 MiB.
         EXPECT_EQ(p.cuts[0].to, 12 * kMiB);
     }},
    {"EndGameRacesTheSlowestTailOnce",
     [] {
         Situation s = fresh(64 * kMiB, 3, {origin(true, 4e6), peer(5e5)});
         // One of two idle connections races the tail on the faster origin, flagged duplicate,
         // over exactly [10, 11) MiB.
         fly(s, 0, 1, 10 * kMiB, 11 * kMiB, 5e5); // two seconds left
         s.wanted.clear();
         return s;
     },
     [](const Plan& p) {
         ASSERT_EQ(p.assignments.size(), 1u) << "one copy is enough";
         EXPECT_TRUE(p.assignments[0].duplicate);
         EXPECT_EQ(p.assignments[0].source, 0);
         EXPECT_EQ(p.assignments[0].from, 10 * kMiB);
         EXPECT_EQ(p.assignments[0].to, 11 * kMiB);
     }},
    {"AFlightJustBegunIsNotRacedOnItsOwnSource",
     [] {
         Situation s = fresh(64 * kMiB, 2, {origin()});
         // The only source is unmeasured and already carries this flight, so nothing races it.
         fly(s, 0, 0, 10 * kMiB, 11 * kMiB);
         s.wanted.clear();
         return s;
     },
     [](const Plan& p) { EXPECT_TRUE(p.assignments.empty()); }},
    {"NoRaceForAFlightAboutToEnd",
     [] {
         Situation s = fresh(64 * kMiB, 2, {origin(true, 4e6)});
         // 100,000 bytes at 4e6 bytes/s end within about 25 ms, too soon for a race to help.
         fly(s, 0, 0, 10 * kMiB, 10 * kMiB + 100000, 4e6);
         s.wanted.clear();
         return s;
     },
     [](const Plan& p) { EXPECT_TRUE(p.assignments.empty()); }},
    {"CappedSourceWaitsOutItsBackOff",
     [] {
         Situation s = fresh(64 * kMiB, 4, {origin()});
         // Two active reach the cap of 2 before retryAt, so the two idle connections get nothing.
         s.sources[0].cap = 2;
         s.sources[0].retryAt = kNow + 1s;
         fly(s, 0, 0, 0, 16 * kMiB);
         fly(s, 1, 0, 16 * kMiB, 32 * kMiB);
         return s;
     },
     [](const Plan& p) { EXPECT_TRUE(p.assignments.empty()); }},
    {"CappedSourceKeepsWhatItCarriesBusyDuringItsBackOff",
     [] {
         // One active under a cap of 2 leaves room for exactly one more.
         Situation s = fresh(64 * kMiB, 4, {origin()});
         s.sources[0].cap = 2;
         s.sources[0].retryAt = kNow + 1s;
         fly(s, 0, 0, 0, 16 * kMiB);
         return s;
     },
     [](const Plan& p) { EXPECT_EQ(p.assignments.size(), 1u); }},
    {"RefusingSourceGetsNothingBeforeItsRetryAfter",
     [] {
         Situation s = fresh(64 * kMiB, 4, {origin()});
         s.sources[0].cap = 1;
         // With a strike and nothing active, the source gets no connection until retryAt, even
         // though its cap is 1.
         s.sources[0].strikes = 1;
         s.sources[0].retryAt = kNow + 1s;
         return s;
     },
     [](const Plan& p) { EXPECT_TRUE(p.assignments.empty()); }},
    {"CappedSourceTriesOneMoreAfterItsBackOff",
     [] {
         Situation s = fresh(64 * kMiB, 4, {origin()});
         s.sources[0].cap = 2;
         // Once retryAt has passed the cap allows one more, 3 in all; allowedConnections below
         // shows the same.
         s.sources[0].retryAt = kNow - 1s;
         fly(s, 0, 0, 0, 16 * kMiB);
         fly(s, 1, 0, 16 * kMiB, 32 * kMiB);
         return s;
     },
     [](const Plan& p) { EXPECT_EQ(p.assignments.size(), 1u); }},
    {"DroppedSourceGetsNothing",
     [] {
         Situation s = fresh(64 * kMiB, 2, {origin()});
         s.sources[0].usable = false;
         return s;
     },
     [](const Plan& p) { EXPECT_TRUE(p.assignments.empty()); }},
};

class Rules : public ::testing::TestWithParam<Case> {};

TEST_P(Rules, Hold) {
    GetParam().check(plan(GetParam().situation()));
}

INSTANTIATE_TEST_SUITE_P(Scheduler, Rules, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Three sources, a hole at 60 MiB and eight connections; whatever plan decides must not overlap a
// flight or another assignment.
TEST(Scheduler, PlannedRangesNeverOverlapFlightsOrEachOther) {
    Situation s = fresh(100 * kMiB, 8, {origin(true, 2e6), peer(3e6), peer()});
    fly(s, 0, 0, 0, 5 * kMiB, 2e6);
    fly(s, 1, 1, 40 * kMiB, 41 * kMiB, 3e6);
    s.wanted.remove(60 * kMiB, 61 * kMiB);
    const Plan p = plan(s);
    RangeSet taken;
    for (const Flight& f : s.flights) {
        int64_t to = f.to;
        for (const Cut& c : p.cuts)
            if (c.connection == f.connection) to = c.to;
        taken.add(f.cursor, to);
    }
    for (const Assignment& a : p.assignments) {
        EXPECT_FALSE(taken.intersects(a.from, a.to)) << a.from << "-" << a.to;
        taken.add(a.from, a.to);
    }
}

TEST(Scheduler, AFlightPlannedThisRoundIsPlannedShorterNotCut) {
    // Two thieves in one round: the second splits what the first was given.
    Situation s = fresh(64 * kMiB, 3, {origin(true, 3e6)});
    // The origin's rate is three times the flight's, so both idle connections steal; the second is
    // expected to split the first's planned range instead of adding a second cut.
    fly(s, 0, 0, 0, 40 * kMiB, 1e6);
    s.wanted.clear();
    const Plan p = plan(s);
    ASSERT_EQ(p.assignments.size(), 2u);
    ASSERT_EQ(p.cuts.size(), 1u);
    EXPECT_EQ(p.cuts[0].connection, 0);
    RangeSet taken;
    taken.add(0, p.cuts[0].to);
    for (const Assignment& a : p.assignments) {
        EXPECT_FALSE(taken.intersects(a.from, a.to)) << a.from << "-" << a.to;
        taken.add(a.from, a.to);
    }
    // Together the cut flight and both assignments must leave no byte of [0, 40 MiB) unclaimed.
    EXPECT_TRUE(taken.contains(0, 40 * kMiB)) << "a range fell between the plans";
}

TEST(Throttling, CapsAtWhatWorksAndHonoursRetryAfter) {
    SourceStanding s = origin();
    s.working = 2;
    // throttled caps the source at its working count (2) and sets retryAt from the Retry-After.
    EXPECT_TRUE(throttled(s, kNow, std::chrono::seconds(3)));
    EXPECT_EQ(s.cap, 2);
    EXPECT_EQ(s.retryAt, kNow + 3s);
    EXPECT_EQ(allowedConnections(s, kNow + 2s, 4), 2);
    // At retryAt the cap allows one more connection, 3, still under the limit of 4.
    EXPECT_EQ(allowedConnections(s, kNow + 3s, 4), 3);
    // The probe worked: the cap grows with what works.
    s.working = 3;
    answered(s);
    EXPECT_EQ(s.cap, 3);
}

TEST(Throttling, BacksOffDoublingWithoutRetryAfter) {
    SourceStanding s = origin();
    s.working = 1;
    std::vector<Clock::duration> waits;
    // Forty straight refusals without Retry-After; each doubles the wait until kMaxBackoff holds
    // it.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(throttled(s, kNow, std::nullopt));
        waits.push_back(s.retryAt - kNow);
    }
    EXPECT_EQ(waits[0], kFirstBackoff);
    EXPECT_EQ(waits[1], 2 * kFirstBackoff);
    EXPECT_EQ(waits.back(), kMaxBackoff);
    // A Retry-After of 5 h is clamped to kMaxRetryAfter.
    EXPECT_TRUE(throttled(s, kNow, std::chrono::hours(5)));
    EXPECT_EQ(s.retryAt, kNow + kMaxRetryAfter);
}

// A server may name any number of seconds; beyond what the clock counts in
// nanoseconds (292 years) it is still the longest wait, never none.
TEST(Throttling, ARetryAfterOfCenturiesIsTheLongestWait) {
    for (const std::chrono::seconds wait :
         {std::chrono::seconds(61), std::chrono::seconds(10'000'000'000),
          std::chrono::seconds(std::numeric_limits<std::chrono::seconds::rep>::max())}) {
        SourceStanding s = origin();
        s.working = 1;
        EXPECT_TRUE(throttled(s, kNow, wait));
        EXPECT_EQ(s.retryAt, kNow + kMaxRetryAfter) << wait.count() << " s";
    }
}

TEST(Throttling, ASourceThatOnlyRefusesIsGivenUp) {
    SourceStanding s = origin();
    // Each refusal with nothing working adds a strike; after kMaxStrikes, throttled returns false
    // and the source is given up.
    for (int i = 0; i < kMaxStrikes; ++i) EXPECT_TRUE(throttled(s, kNow, std::chrono::seconds(1)));
    EXPECT_FALSE(throttled(s, kNow, std::chrono::seconds(1)));
    SourceStanding again = origin();
    for (int i = 0; i < kMaxStrikes; ++i) ASSERT_TRUE(throttled(again, kNow, std::nullopt));
    answered(again); // one answer in between starts the count again
    EXPECT_TRUE(throttled(again, kNow, std::nullopt));
}

TEST(Patience, TheBackOffIsQuickThenSteadyThenGrowsToThirtySeconds) {
    std::vector<Clock::duration> waits;
    for (int tries = 0; tries < 40; ++tries) waits.push_back(backoff(tries));
    EXPECT_EQ(waits[0], 1s);
    EXPECT_EQ(waits[1], 2s);
    EXPECT_EQ(waits[2], 4s);
    // Every 5 s until two minutes have passed since the fault.
    Clock::duration waited = 7s;
    std::size_t i = 3;
    for (; waited < kSteadyFor; ++i) {
        EXPECT_EQ(waits[i], kSteadyBackoff) << i;
        waited += waits[i];
    }
    // Once kSteadyFor has passed, waits grow 10, 20, 30 s; 30 s equals kMaxBackoff, as the test's
    // name states.
    EXPECT_EQ(waits[i], 10s);
    EXPECT_EQ(waits[i + 1], 20s);
    EXPECT_EQ(waits[i + 2], 30s);
    EXPECT_EQ(waits.back(), kMaxBackoff);
    // A negative count is treated as the first try, and a huge one stays at kMaxBackoff.
    EXPECT_EQ(backoff(-1), 1s);
    EXPECT_EQ(backoff(100000), kMaxBackoff);
}

TEST(Patience, AnOriginThatAnsweredIsWaitedForRetryForElseBriefly) {
    const struct {
        const char* name;
        Clock::duration silent;
        bool answered;
        Clock::duration retryFor;
        bool givesUp;
    } cases[] = {
        {"answered, within the window", 599s, true, 600s, false},
        {"answered, window over", 600s, true, 600s, true},
        {"never answered, a few tries", 4s, false, 600s, false},
        {"never answered, first contact over", kFirstContact, false, 600s, true},
        {"impatient", 0s, true, 0s, true},
        {"short window beats first contact", 2s, false, 2s, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(givesUp(kNow, kNow + c.silent, c.answered, c.retryFor), c.givesUp) << c.name;
}

TEST(Patience, AnOutageOverGivesBackEveryConnection) {
    SourceStanding s = origin();
    s.working = 0;
    // With nothing working the cap falls to 0, so no connection is allowed before the back-off
    // ends.
    ASSERT_TRUE(throttled(s, kNow, std::nullopt));
    EXPECT_EQ(allowedConnections(s, kNow, 4), 0) << "tried again before its back-off";
    s.working = 1;
    // An answer after the outage is expected to allow all 4 connections at kNow + 2s, not a cap of
    // the single working one.
    answered(s);
    EXPECT_EQ(allowedConnections(s, kNow + 2s, 4), 4);
}

} // namespace
} // namespace quarn::engine::schedule
