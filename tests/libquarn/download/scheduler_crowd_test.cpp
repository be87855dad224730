// The scheduling rules of a crowd, without a socket: peers that hold only
// some pieces, the origin as the source of last resort, and downloaders
// that start on different pieces.
#include "libquarn/download/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace quarn::engine::schedule {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPiece = 256 * 1024;
constexpr int64_t kPieces = 16;
constexpr int64_t kSize = kPieces * kPiece - 1000; // the last piece is short
const Clock::time_point kNow = Clock::time_point() + 1h;

int64_t pieceEnd(int64_t p) {
    return std::min((p + 1) * kPiece, kSize);
}

// A crowd's situation: the origin first, then the peers added; the sets
// the peers hold live as long as the crowd.
struct Crowd {
    explicit Crowd(int connections = 4, uint64_t seed = 7) {
        s.now = kNow;
        s.alignment = kPiece;
        s.fileSize = kSize;
        s.crowd = true;
        s.seed = seed;
        s.maxConnections = connections;
        for (int i = 0; i < connections; ++i) s.idle.push_back(i);
        s.wanted.add(0, kSize);
        SourceStanding o;
        o.origin = o.rangesKnown = true;
        s.sources.push_back(o);
    }
    // A peer holding `pieces`; `seed`: it holds everything.
    int peer(std::initializer_list<int64_t> pieces, bool seed = false, double rate = -1) {
        SourceStanding p;
        p.rangesKnown = true;
        p.rate = rate;
        if (!seed) {
            RangeSet& held = holds.emplace_back();
            for (const int64_t piece : pieces) held.add(piece * kPiece, pieceEnd(piece));
            p.holds = &held;
        }
        s.sources.push_back(p);
        return static_cast<int>(s.sources.size()) - 1;
    }
    void busy(int connection, int source, int64_t piece) {
        s.flights.push_back(
            {connection, source, piece * kPiece, pieceEnd(piece), -1, false, false});
        s.wanted.remove(piece * kPiece, pieceEnd(piece));
        ++s.sources[static_cast<std::size_t>(source)].active;
        std::erase(s.idle, connection);
    }
    std::deque<RangeSet> holds;
    Situation s;
};

int64_t pieceOf(const Assignment& a) {
    return a.from / kPiece;
}

struct Case {
    const char* name;
    std::function<Plan()> plan;
    std::function<void(const Plan&)> check;
};

const Case kCases[] = {
    {"APeerTakesTheRarestPieceItHolds",
     [] {
         Crowd c(1);
         c.peer({0, 1, 2});
         c.peer({1, 2});
         c.peer({2});
         return plan(c.s);
     },
     [](const Plan& p) {
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].source, 1);
         EXPECT_EQ(pieceOf(p.assignments[0]), 0);
         EXPECT_EQ(p.assignments[0].to - p.assignments[0].from, kPiece) << "one piece at a time";
     }},
    {"EveryPeerGetsOnlyWhatItHolds",
     [] {
         Crowd c(6);
         c.peer({3});
         c.peer({5, 9});
         c.peer({});
         return plan(c.s);
     },
     [](const Plan& p) {
         for (const Assignment& a : p.assignments) {
             if (a.source == 1) {
                 EXPECT_EQ(pieceOf(a), 3);
             }
             if (a.source == 2) {
                 EXPECT_TRUE(pieceOf(a) == 5 || pieceOf(a) == 9);
             }
             EXPECT_NE(a.source, 3) << "a peer holding nothing was given piece " << pieceOf(a);
         }
     }},
    {"TheOriginTakesWhatNoFreePeerHolds",
     [] {
         Crowd c(4);
         c.peer({0, 1, 2, 3, 4, 5, 6, 7});
         c.s.sources[1].limit = 1;
         return plan(c.s);
     },
     [](const Plan& p) {
         int fromOrigin = 0;
         for (const Assignment& a : p.assignments) {
             if (a.source != 0) continue;
             ++fromOrigin;
             EXPECT_GE(pieceOf(a), 8) << "the origin sent a piece a peer could have";
         }
         EXPECT_EQ(fromOrigin, 3);
     }},
    {"TheOriginWaitsForABusyHolderThatKeepsUp",
     [] {
         Crowd c(2);
         c.s.sources[0].rate = 1e6;
         const int peer = c.peer({0, 1}, false, 1e6);
         c.s.sources[static_cast<std::size_t>(peer)].limit = 1;
         c.busy(0, peer, 0);
         c.s.wanted.clear();
         c.s.wanted.add(kPiece, 2 * kPiece);
         return plan(c.s);
     },
     [](const Plan& p) { EXPECT_TRUE(p.assignments.empty()) << "the origin sent a held piece"; }},
    {"TheOriginTakesAPieceOnlyASlowBusyPeerHolds",
     [] {
         Crowd c(2);
         c.s.sources[0].rate = 8e6;
         const int peer = c.peer({0, 1}, false, 1e5);
         c.s.sources[static_cast<std::size_t>(peer)].limit = 1;
         c.busy(0, peer, 0);
         c.s.wanted.clear();
         c.s.wanted.add(kPiece, 2 * kPiece);
         return plan(c.s);
     },
     [](const Plan& p) {
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].source, 0);
         EXPECT_EQ(pieceOf(p.assignments[0]), 1);
     }},
    {"TheOriginLeavesAPieceAPeerFetchesFromIt",
     [] {
         Crowd c(2);
         const int peer = c.peer({});
         RangeSet& fetching = c.holds.emplace_back();
         fetching.add(3 * kPiece, 4 * kPiece);
         c.s.sources[static_cast<std::size_t>(peer)].fetching = &fetching;
         c.s.sources[0].rate = 1e6;
         c.busy(0, 0, 5);
         c.s.flights.back().rate = 1e6; // about to end: no second copy of it
         c.s.wanted.clear();
         c.s.wanted.add(3 * kPiece, 4 * kPiece);
         return plan(c.s);
     },
     [](const Plan& p) { EXPECT_TRUE(p.assignments.empty()) << "asked the origin twice"; }},
    {"APeerWithWantedPiecesGoesBeforeTheOrigin",
     [] {
         Crowd c(1);
         c.s.sources[0].rate = 8e6;
         c.peer({4}, false, 1e6);
         return plan(c.s);
     },
     [](const Plan& p) {
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].source, 1);
     }},
    {"ASlowPeerYieldsToTheOrigin",
     [] {
         Crowd c(1);
         c.s.sources[0].rate = 8e6;
         c.peer({4}, false, 1e5);
         return plan(c.s);
     },
     [](const Plan& p) {
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].source, 0);
     }},
    {"ASeedTakesTheRarestFirst",
     [] {
         Crowd c(1);
         c.s.sources[0].usable = false;
         c.peer({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, false, 1e6);
         c.peer({}, true); // untried: it goes first
         return plan(c.s);
     },
     [](const Plan& p) {
         ASSERT_EQ(p.assignments.size(), 1u);
         EXPECT_EQ(p.assignments[0].source, 2);
         EXPECT_EQ(pieceOf(p.assignments[0]), 15) << "the only piece nobody else holds";
     }},
    {"APartialPeerNeverStealsOrRacesBytesItLacks",
     [] {
         Crowd c(2);
         const int peer = c.peer({0});
         c.s.wanted.clear();
         c.s.sources[0].rate = 1e3; // the flight would take forever
         c.s.flights.push_back({0, 0, 0, kSize, 1e3, false, false});
         ++c.s.sources[0].active;
         std::erase(c.s.idle, 0);
         c.s.sources[static_cast<std::size_t>(peer)].rate = 1e7;
         return plan(c.s);
     },
     [](const Plan& p) {
         for (const Assignment& a : p.assignments)
             if (a.source == 1) {
                 EXPECT_LE(a.to, kPiece) << "given bytes it does not hold";
             }
     }},
    {"ASlowOriginKeepsItsPieceWhenNoOneElseHoldsIt",
     [] {
         Crowd c(2);
         c.peer({0}, false, 1e8); // fast, but without piece 5
         c.s.sources[0].rate = 2e5;
         c.s.flights.push_back({0, 0, 5 * kPiece + 1000, 6 * kPiece, 2e5, false, false});
         ++c.s.sources[0].active;
         std::erase(c.s.idle, 0);
         c.s.wanted.clear();
         return plan(c.s);
     },
     [](const Plan& p) { EXPECT_TRUE(p.cuts.empty()) << "cut, to be asked of itself again"; }},
    {"ASlowOriginHandsOverToAPeerThatHoldsTheRest",
     [] {
         Crowd c(2);
         c.peer({5}, false, 1e8);
         c.s.sources[0].rate = 2e5;
         c.s.flights.push_back({0, 0, 5 * kPiece + 1000, 6 * kPiece, 2e5, false, false});
         ++c.s.sources[0].active;
         std::erase(c.s.idle, 0);
         c.s.wanted.clear();
         return plan(c.s);
     },
     [](const Plan& p) {
         ASSERT_EQ(p.cuts.size(), 1u);
         ASSERT_FALSE(p.assignments.empty());
         EXPECT_EQ(p.assignments[0].source, 1);
     }},
};

class CrowdRules : public ::testing::TestWithParam<Case> {};

TEST_P(CrowdRules, Hold) {
    GetParam().check(GetParam().plan());
}

INSTANTIATE_TEST_SUITE_P(Scheduler, CrowdRules, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// How many of the crowd's pieces are in flight from the origin at once:
// the downloaders that see a flight free decide alone, by lot, and one
// that just had a turn keeps it within a slack.
TEST(CrowdOrigin, FlightsAreFewAndTakenByLot) {
    struct Row {
        const char* name;
        bool hearing;
        int elsewhere; // pieces peers say they fetch from the origin
        bool mine;     // this downloader has an origin flight already
        bool holder;
        double draw;
        int candidates;
        bool takes;
    };
    const Row rows[] = {
        {"alone", false, 0, false, false, 0.9, 1, true},
        {"peers still to be heard", true, 0, false, false, 0.0, 1, false},
        {"all flights taken", false, kCrowdOriginFlights, false, false, 0.0, 16, false},
        {"one free, a losing lot", false, kCrowdOriginFlights - 1, false, false, 0.1, 16, false},
        {"one free, a winning lot", false, kCrowdOriginFlights - 1, false, false, 0.05, 16, true},
        {"all free, most lots win", false, 0, false, false, 0.2, 16, true},
        {"a holder keeps its turn", false, kCrowdOriginFlights + kCrowdOriginSlack - 1, false, true,
         0.99, 16, true},
        {"a holder among too many lets it go", false, kCrowdOriginFlights + kCrowdOriginSlack,
         false, true, 0.0, 16, false},
        {"a second flight of its own when one is free", false, kCrowdOriginFlights - 2, true, false,
         0.99, 16, true},
    };
    for (const Row& row : rows) {
        Crowd c(2);
        c.peer({});
        c.s.sources[0].limit = 2;
        if (row.mine) c.busy(0, 0, 3);
        c.s.hearing = row.hearing;
        c.s.originFlightsElsewhere = row.elsewhere;
        c.s.originHolder = row.holder;
        c.s.originDraw = row.draw;
        c.s.originCandidates = row.candidates;
        const Plan p = plan(c.s);
        const bool takes = std::any_of(p.assignments.begin(), p.assignments.end(),
                                       [](const Assignment& a) { return a.source == 0; });
        EXPECT_EQ(takes, row.takes) << row.name;
    }
}

// Downloaders that know each other by id choose apart at the origin: each
// the pieces it ranks highest for, so two choosing at once rarely collide.
// Ids that do not tell them apart leave each to its own random order.
TEST(CrowdOrigin, DownloadersThatKnowEachOtherChooseApart) {
    const auto choice = [](uint64_t self, std::vector<uint64_t> others, uint64_t seed) {
        Crowd c(1, seed);
        c.s.selfId = self;
        for (const uint64_t id : others) {
            c.peer({});
            c.s.sources.back().id = id;
        }
        const Plan p = plan(c.s);
        return p.assignments.empty() ? int64_t{-1} : pieceOf(p.assignments[0]);
    };
    const std::vector<uint64_t> ids = {40001, 40002, 40003, 40004};
    std::set<int64_t> chosen;
    for (const uint64_t self : ids) {
        std::vector<uint64_t> others;
        for (const uint64_t id : ids)
            if (id != self) others.push_back(id);
        chosen.insert(choice(self, others, 1)); // one seed: only the ids differ
    }
    EXPECT_EQ(chosen.size(), ids.size()) << "downloaders chose the same origin piece";
    EXPECT_EQ(choice(40001, {40002, 40001}, 1), choice(40001, {40002, 40001}, 1));
    EXPECT_EQ(choice(48081, {48081, 48081}, 5), choice(0, {}, 5))
        << "a shared id falls back to the downloader's own order";
}

// Downloaders that know each other take turns at the origin: in each turn
// at most kCrowdOriginFlights of them fetch (fewer only when a holder ranks
// first for none of the pieces), no two the same piece, the last piece by
// exactly one; every one of them has turns; and too many flights seen
// elsewhere hold even a turn's holder back.
TEST(CrowdOrigin, DownloadersThatKnowEachOtherTakeTurns) {
    constexpr uint64_t kFirstId = 40001;
    constexpr int kDownloaders = 16;
    // What downloader `self` asks the origin for in `turn`; -1: nothing.
    const auto choice = [](uint64_t self, uint64_t turn, bool lastPieceOnly, int elsewhere) {
        Crowd c(1, self);
        c.s.selfId = self;
        c.s.originTurn = turn;
        c.s.originFlightsElsewhere = elsewhere;
        if (lastPieceOnly) {
            c.s.wanted.clear();
            c.s.wanted.add((kPieces - 1) * kPiece, kSize);
        }
        for (uint64_t id = kFirstId; id < kFirstId + kDownloaders; ++id) {
            if (id == self) continue;
            c.peer({});
            c.s.sources.back().id = id;
        }
        const Plan p = plan(c.s);
        return p.assignments.empty() ? int64_t{-1} : pieceOf(p.assignments[0]);
    };
    std::set<uint64_t> hadTurns;
    int flights = 0;
    for (uint64_t turn = 1000; turn < 1064; ++turn) {
        std::set<int64_t> pieces;
        int fetching = 0, lastPiece = 0;
        for (uint64_t id = kFirstId; id < kFirstId + kDownloaders; ++id) {
            if (const int64_t piece = choice(id, turn, false, 0); piece >= 0) {
                ++fetching;
                pieces.insert(piece);
                hadTurns.insert(id);
            }
            lastPiece += choice(id, turn, true, 0) >= 0;
        }
        EXPECT_LE(fetching, kCrowdOriginFlights) << "turn " << turn;
        EXPECT_EQ(pieces.size(), static_cast<std::size_t>(fetching)) << "turn " << turn;
        flights += fetching;
        EXPECT_EQ(lastPiece, 1) << "turn " << turn;
    }
    EXPECT_GE(flights, 64 * kCrowdOriginFlights * 9 / 10);
    EXPECT_EQ(hadTurns.size(), std::size_t{kDownloaders});
    for (uint64_t id = kFirstId; id < kFirstId + kDownloaders; ++id)
        EXPECT_EQ(choice(id, 1000, false, 2 * kCrowdOriginFlights), -1) << id;
}

// The origin's turn is taken before a peer's pieces: the crowd waits for
// what it sends. Without turns, the peer goes first.
TEST(CrowdOrigin, ATurnIsTakenBeforeAPeersPieces) {
    for (const uint64_t self : {uint64_t{40001}, uint64_t{0}}) {
        Crowd c(1);
        c.s.selfId = self;
        c.peer({1, 2});
        c.s.sources.back().id = 40002;
        const Plan p = plan(c.s);
        ASSERT_EQ(p.assignments.size(), 1u);
        EXPECT_EQ(p.assignments[0].source, self != 0 ? 0 : 1) << "id " << self;
    }
}

// A peer none of whose pieces has passed its check yet gets one connection
// at a time: a liar costs a piece, not one on every connection.
TEST(CrowdOrigin, AnUnprovenPeerIsAskedForOnePieceAtATime) {
    for (const bool unproven : {true, false}) {
        Crowd c(4);
        const int seed = c.peer({}, true);
        c.s.sources[static_cast<std::size_t>(seed)].unproven = unproven;
        const Plan p = plan(c.s);
        const auto onPeer = std::count_if(p.assignments.begin(), p.assignments.end(),
                                          [&](const Assignment& a) { return a.source == seed; });
        EXPECT_EQ(onPeer, unproven ? 1 : 4) << (unproven ? "unproven" : "proven");
    }
}

// A holder that said it is busy is waited for, a few of its back-offs,
// before the origin is asked for the piece only it holds.
TEST(CrowdOrigin, ABusyHolderIsWaitedForAWhile) {
    for (const int backoffs : {1, kCrowdBusyWaits, kCrowdBusyWaits + 1}) {
        Crowd c(1);
        c.s.wanted.clear();
        c.s.wanted.add(2 * kPiece, pieceEnd(2));
        const int holder = c.peer({2});
        SourceStanding& h = c.s.sources[static_cast<std::size_t>(holder)];
        h.retryAt = kNow + 1s;
        h.backoffs = backoffs;
        h.cap = 1;
        h.strikes = 1; // refused with nothing of it working: no connection until retryAt
        const Plan p = plan(c.s);
        EXPECT_EQ(p.assignments.empty(), backoffs <= kCrowdBusyWaits) << backoffs << " back-offs";
        for (const Assignment& a : p.assignments) EXPECT_EQ(a.source, 0);
    }
}

// Downloaders of one file start on different pieces of the origin, so that
// they have something to give each other at once.
TEST(CrowdOrder, DownloadersStartOnDifferentPieces) {
    std::set<int64_t> firsts;
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        Crowd c(1, seed);
        const Plan p = plan(c.s);
        ASSERT_EQ(p.assignments.size(), 1u);
        firsts.insert(pieceOf(p.assignments[0]));
    }
    EXPECT_GE(firsts.size(), 8u) << "16 downloaders chose among only " << firsts.size()
                                 << " pieces";
}

TEST(CrowdOrder, OneDownloaderFetchesEveryPieceOnceWithoutOverlap) {
    Crowd c(4);
    RangeSet asked;
    for (int round = 0; round < 2 * kPieces && !c.s.wanted.empty(); ++round) {
        const Plan p = plan(c.s);
        for (const Assignment& a : p.assignments) {
            EXPECT_FALSE(asked.intersects(a.from, a.to)) << "asked twice: " << a.from;
            asked.add(a.from, a.to);
            c.s.wanted.remove(a.from, a.to);
        }
    }
    EXPECT_EQ(asked.bytes(), kSize);
}

} // namespace
} // namespace quarn::engine::schedule
