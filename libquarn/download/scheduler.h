// Which connection fetches which bytes from which source: every scheduling
// rule of a download in one place. plan() is a pure function of the
// sources, the requests in flight, the bytes still wanted and the clock, so
// each rule is tested without a socket; the transfer carries out its plan.
//
// The rules, in the order plan() applies them:
//  1. A slow flight hands over: one whose rate over the last kRateWindow is
//     under 1/kSlowRatio of the fastest flight's (or of the fastest source's
//     best, when every flight left is slow) is cut at its cursor, and
//     its connection and the rest of its range are planned afresh.
//  2. Sources by rate: a source not yet measured is tried first (peers
//     before the origin), then the fastest per connection; a slow source
//     (as in 1) only when nothing else can take a connection. A source
//     takes no more connections than it showed it can carry (see
//     throttled()), and only one until it has answered a range.
//  3. Wanted bytes first, lowest offset first, in chunks that share the
//     download evenly among the connections; wanted runs no more than
//     kCoalesceGap apart go in one request.
//  4. Else steal: the flight that would take longest is split, the thief
//     taking the part its rate earns, on an `alignment` boundary, when both
//     parts keep at least kMinSplit.
//  5. Else end game: the flight that would take longest (beyond
//     kEndGameMin) is also requested from the idle connection, when that
//     one's source would bring it in half the time; the first copy of a
//     byte wins.
//
// In a crowd (peers that hold only some pieces, found through a tracker),
// the origin's pieces are in flight kCrowdOriginFlights at a time in all,
// counting the peers that say they fetch from it: each arrives sooner, so
// peers have something to pass on from the start and its last pieces are
// not all late together; and it waits until the peers the tracker named
// have said what they hold and fetch. Downloaders that know each other
// take turns at it, choosing apart (see Situation::selfId); others take a
// free flight by lot.
// rule 3 takes one piece at a time instead: a peer the rarest of the wanted
// pieces it holds, the origin one that no peer with a free connection
// holds (rarest first: it is the source of last resort once peers keep
// up, and never for a piece a peer is fetching from it), each choice
// random among equals in this downloader's own order, so
// that downloaders fetch different pieces from the start. A peer that
// holds pieces we want goes before the origin unless it is slow. Rules 4
// and 5 give a partial peer only bytes it holds.
#pragma once

#include "libquarn/download/ranges.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarn::engine::schedule {

using Clock = std::chrono::steady_clock;

inline constexpr auto kRateWindow = std::chrono::seconds(1);
inline constexpr double kSlowRatio = 8.0;
inline constexpr int64_t kMinSplit = int64_t{1024} * 1024;
inline constexpr int64_t kCoalesceGap = int64_t{1024} * 1024;
inline constexpr auto kEndGameMin = std::chrono::milliseconds(200);
inline constexpr int kCrowdOriginFlights = 4;
inline constexpr int kCrowdOriginSlack = 2; // beyond it, a holder lets its turn go
inline constexpr int kCrowdBusyWaits = 3;   // a busy holder's refusals waited out for a piece
inline constexpr auto kCrowdTurn = std::chrono::milliseconds(500);
// Back-off after a transient fault (503, 429 and other 5xx, a refused or
// reset connection, a stall) without Retry-After: 1, 2, 4 s, then every 5 s
// for two minutes, then 10, 20 and every 30 s. A Retry-After is honoured up
// to the same 30 s, so a source that comes back is never waited for longer.
inline constexpr auto kFirstBackoff = std::chrono::seconds(1);
inline constexpr auto kSteadyBackoff = std::chrono::seconds(5);
inline constexpr auto kSteadyFor = std::chrono::seconds(120);
inline constexpr auto kMaxBackoff = std::chrono::seconds(30);
inline constexpr auto kMaxRetryAfter = kMaxBackoff;
// Refusals in a row while none of a peer's connections works, after which
// the peer is given up. The origin is waited for instead (see givesUp).
inline constexpr int kMaxStrikes = 4;
// How long a download waits for an origin that has never answered it (a
// mistyped server, nothing listening): a few tries, not QUARN_RETRY_FOR.
inline constexpr auto kFirstContact = std::chrono::seconds(5);

struct SourceStanding {
    bool origin = false;
    bool usable = true;       // answered its probe and not dropped
    bool rangesKnown = false; // answered a range: may take more than one connection
    int active = 0;           // connections on it now
    int working = 0;          // of those, with an accepted response
    int cap = 0;              // connections it showed it can carry; 0: none learned
    Clock::time_point retryAt{};
    int backoffs = 0; // refusals since the cap last grew: the back-off doubles
    int strikes = 0;  // refusals in a row with nothing working
    double rate = -1; // bytes/s of its best connection lately; < 0: unknown
    int limit = 0;    // connections it may ever have; 0: maxConnections
    // A peer still downloading: the bytes it holds (verified whole pieces);
    // null: all of the file. Borrowed for the plan's length.
    const RangeSet* holds = nullptr;
    // Pieces it is fetching from the origin: the origin is not asked for
    // them again, they come from it. Null: none.
    const RangeSet* fetching = nullptr;
    // What its peers know a peer by (its share port); 0: unknown.
    uint64_t id = 0;
    // A peer none of whose pieces has passed its check yet: one connection,
    // so that one that lies costs a piece or two before its first verdict,
    // not a piece on every connection it was given.
    bool unproven = false;
};

struct Flight {
    int connection = -1;
    int source = -1;
    int64_t cursor = 0;     // the next byte the response brings
    int64_t to = 0;         // exclusive
    double rate = -1;       // bytes/s over the last kRateWindow; < 0: not measured yet
    bool duplicate = false; // a second copy of another flight's bytes
    bool raced = false;     // a duplicate runs for its bytes
};

struct Situation {
    Clock::time_point now{};
    int64_t alignment = int64_t{64} * 1024;
    int maxConnections = 4;
    bool probing = false; // peers still answering: the origin waits with its second connection
    std::vector<SourceStanding> sources;
    std::vector<Flight> flights;
    std::vector<int> idle; // connections free for work
    RangeSet wanted;       // bytes to fetch that no flight brings
    int64_t fileSize = 0;  // needed in a crowd: where the last piece ends
    bool crowd = false;    // pieces one at a time, rarest first (alignment: the piece)
    uint64_t seed = 0;     // this downloader's order among equally rare pieces
    // In a crowd: peers that say they fetch from the origin now, and
    // whether peers named lately have yet to say what they hold.
    int originFlightsElsewhere = 0;
    bool hearing = false;
    // Downloaders that may want the origin (this one and its partial peers),
    // and this one's draw in [0, 1) for the latest round of their maps: all
    // see the same free flights at once, and each takes one with the odds
    // that make them take about as many as are free together.
    int originCandidates = 1;
    double originDraw = 0;
    // This downloader had an origin flight a moment ago: it keeps its turn
    // (the others would learn of a free flight only with their next maps,
    // the origin idle meanwhile) unless too many fetch from it.
    bool originHolder = false;
    // This downloader's id as its peers know it; 0: unknown. When it and
    // its partial peers have ids of their own, the origin goes by turns
    // instead of by lot: in each turn (the wall clock's count of
    // kCrowdTurn, the same for all of them) the kCrowdOriginFlights
    // downloaders ranked highest by the same hash of id and turn take the
    // pieces no peer holds, each only those it ranks first for among them
    // by a hash of id and piece, and the others wait. No map has to reach
    // anyone for the origin to send a few pieces at a time, never one twice.
    uint64_t selfId = 0;
    uint64_t originTurn = 0;
};

struct Assignment {
    int connection = -1;
    int source = -1;
    int64_t from = 0;
    int64_t to = 0;
    bool duplicate = false;
};

// The flight ends at `to`; at its cursor, at once.
struct Cut {
    int connection = -1;
    int64_t to = 0;
};

struct Plan {
    std::vector<Cut> cuts;
    std::vector<Assignment> assignments;
};

Plan plan(const Situation& situation);

// Where piece `piece` comes in the order of `seed` among equally rare ones.
uint64_t pieceOrder(uint64_t seed, int64_t piece) noexcept;

// The wait before try `tries` + 1 after as many faults: the schedule above.
Clock::duration backoff(int tries);

// How many connections `s` may have at `now`.
int allowedConnections(const SourceStanding& s, Clock::time_point now, int maxConnections);

// A 503 or 429, or a refused connection, on one of the source's
// connections. Lowers its cap to what works and sets when it may try
// again. False: nothing of it works and it kept refusing: drop it.
// `retryAfter` is in whole seconds, as a server may name centuries: it is
// bounded before it meets the clock's finer and narrower count.
bool throttled(SourceStanding& s, Clock::time_point now,
               std::optional<std::chrono::seconds> retryAfter);

// One of its connections had its response accepted. A source back from an
// outage may take every connection again at once.
void answered(SourceStanding& s);

// Whether a download that waits out a fault gives up: nothing arrived from
// any source since `lastByte` (or the start) for `retryFor` once the origin
// has answered this download, for kFirstContact while it never has.
bool givesUp(Clock::time_point lastByte, Clock::time_point now, bool originAnswered,
             Clock::duration retryFor);

} // namespace quarn::engine::schedule
