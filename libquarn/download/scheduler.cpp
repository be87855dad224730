#include "libquarn/download/scheduler.h"

#include <iterator>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn::engine::schedule {
namespace {

constexpr double kInfinite = std::numeric_limits<double>::infinity();

int64_t alignUp(int64_t at, int64_t alignment) {
    return (at + alignment - 1) / alignment * alignment;
}

bool slowBeside(double rate, double best) {
    return rate >= 0 && best > 0 && rate * kSlowRatio < best;
}

// The plan as it grows: sources and flights change as decisions are made.
class Planner {
public:
    explicit Planner(const Situation& s)
        : s_(s), sources_(s.sources), flights_(s.flights), idle_(s.idle), wanted_(s.wanted) {}

    Plan run() {
        if (s_.crowd) takeTurns();
        handOverSlowFlights();
        if (s_.crowd && !idle_.empty()) countHolders();
        for (std::size_t i = 0; i < idle_.size(); ++i) {
            const int source = pickSource();
            if (source < 0) break;
            const bool taken =
                s_.crowd ? takePiece(idle_[i], source) : takeWanted(idle_[i], source);
            if (!taken && !steal(idle_[i], source) && !duplicate(idle_[i], source)) {
                // In a crowd another source may still have what this one lacks.
                if (!s_.crowd) break;
                passed_.push_back(source);
                --i;
            }
        }
        return std::move(plan_);
    }

private:
    double bestFlightRate() const {
        double best = 0;
        for (const Flight& f : flights_)
            if (!f.duplicate) best = std::max(best, f.rate);
        return best;
    }

    double bestSourceRate() const {
        double best = 0;
        for (const SourceStanding& src : sources_)
            if (src.usable) best = std::max(best, src.rate);
        return best;
    }

    // Against the fastest flight, or the fastest source when those left in
    // flight are all slow.
    void handOverSlowFlights() {
        const double best = std::max(bestFlightRate(), bestSourceRate());
        for (auto it = flights_.begin(); it != flights_.end();) {
            // In a crowd, only when another source holds its rest: a slow
            // origin handing its range over to itself costs what it had sent.
            if (it->duplicate || !slowBeside(it->rate, best) ||
                (s_.crowd && !anotherTakes(*it, best))) {
                ++it;
                continue;
            }
            plan_.cuts.push_back({it->connection, it->cursor});
            wanted_.add(it->cursor, it->to);
            SourceStanding& src = sources_[static_cast<std::size_t>(it->source)];
            --src.active;
            src.rate = src.rate < 0 ? it->rate : std::min(src.rate, it->rate);
            idle_.push_back(it->connection);
            it = flights_.erase(it);
        }
    }

    bool anotherTakes(const Flight& f, double best) const {
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            const SourceStanding& src = sources_[i];
            if (static_cast<int>(i) == f.source || !canTake(src) || slowBeside(src.rate, best))
                continue;
            if (src.holds == nullptr || src.holds->contains(f.cursor, f.to)) return true;
        }
        return false;
    }

    bool canTake(const SourceStanding& src) const {
        if (!src.usable) return false;
        if (src.limit > 0 && src.active >= src.limit) return false;
        if (src.active >= allowedConnections(src, s_.now, s_.maxConnections)) return false;
        if ((!src.rangesKnown || src.unproven) && src.active > 0) return false;
        if (s_.crowd && src.origin && !originOpen()) return false;
        return !(s_.probing && src.origin && src.active > 0);
    }

    bool originOpen() const {
        if (s_.hearing) return false;
        int mine = 0;
        for (const Flight& f : flights_)
            mine += !f.duplicate && sources_[static_cast<std::size_t>(f.source)].origin;
        // Views of who is in the crowd differ a little: many more flights
        // than turns means they differ a lot.
        if (!turnHolders_.empty())
            return holdsTurn_ && s_.originFlightsElsewhere + mine < 2 * kCrowdOriginFlights;
        if (mine == 0 && s_.originHolder)
            return s_.originFlightsElsewhere < kCrowdOriginFlights + kCrowdOriginSlack;
        const int free = kCrowdOriginFlights - s_.originFlightsElsewhere - mine;
        if (free <= 0) return false;
        return mine > 0 || s_.originDraw * std::max(1, s_.originCandidates) < free;
    }

    // Untried sources first (peers before the origin), then by rate per
    // connection; slow ones only when nothing else can take the connection.
    int pickSource() const {
        const double best = bestSourceRate();
        int chosen = -1;
        bool chosenSlow = true;
        for (std::size_t i = 0; i < sources_.size(); ++i) {
            const SourceStanding& src = sources_[i];
            if (!canTake(src)) continue;
            if (std::find(passed_.begin(), passed_.end(), static_cast<int>(i)) != passed_.end())
                continue;
            const bool slow = slowBeside(src.rate, best);
            if (chosen < 0 ||
                better(src, slow, sources_[static_cast<std::size_t>(chosen)], chosenSlow)) {
                chosen = static_cast<int>(i);
                chosenSlow = slow;
            }
        }
        return chosen;
    }

    bool better(const SourceStanding& a, bool aSlow, const SourceStanding& b, bool bSlow) const {
        if (aSlow != bSlow) return bSlow;
        // In a crowd the origin is the last resort: a peer with something we
        // want first. Its turn is not: the crowd waits for what it sends.
        if (s_.crowd && a.origin != b.origin && holdsTurn_) return a.origin;
        if (s_.crowd && a.origin != b.origin) {
            const SourceStanding& peer = a.origin ? b : a;
            if (offersPiece(peer)) return !a.origin;
        }
        const bool aUntried = a.rate < 0 && a.active == 0, bUntried = b.rate < 0 && b.active == 0;
        if (aUntried != bUntried) return aUntried;
        if (a.rate >= 0 && b.rate >= 0 && a.rate != b.rate) return a.rate > b.rate;
        if (a.active != b.active) return a.active < b.active;
        return b.origin && !a.origin;
    }

    void assign(int connection, int source, int64_t from, int64_t to, bool dup) {
        plan_.assignments.push_back({connection, source, from, to, dup});
        SourceStanding& src = sources_[static_cast<std::size_t>(source)];
        ++src.active;
        flights_.push_back({connection, source, from, to, src.rate, dup, false});
    }

    int64_t inFlight() const {
        int64_t sum = 0;
        for (const Flight& f : flights_)
            if (!f.duplicate) sum += f.to - f.cursor;
        return sum;
    }

    bool flightWithin(int64_t from, int64_t to) const {
        return std::any_of(flights_.begin(), flights_.end(),
                           [&](const Flight& f) { return f.cursor < to && f.to > from; });
    }

    // Rule 3: the lowest wanted bytes, a fair share of what is left. The
    // share counts wanted bytes; the held bytes between runs come along.
    bool takeWanted(int connection, int source) {
        if (wanted_.empty()) return false;
        const int64_t left = wanted_.bytes() + inFlight();
        const int64_t share = (left + s_.maxConnections - 1) / std::max(1, s_.maxConnections);
        const int64_t chunk = std::max(kMinSplit, alignUp(share, s_.alignment));
        const auto& runs = wanted_.runs();
        const int64_t from = runs.begin()->first;
        int64_t to = from, taken = 0;
        for (auto it = runs.begin(); it != runs.end(); ++it) {
            if (it != runs.begin() &&
                (it->first - to > kCoalesceGap || flightWithin(to, it->first)))
                break;
            const int64_t take = std::min(it->second - it->first, chunk - taken);
            to = it->first + take;
            taken += take;
            if (take < it->second - it->first) {
                // A cut inside a run ends on the grid, so later splits stay aligned.
                to = std::min(it->second, alignUp(to, s_.alignment));
                break;
            }
            if (taken >= chunk) break;
        }
        wanted_.remove(from, to);
        assign(connection, source, from, to, false);
        return true;
    }

    // How many partial peers able to serve hold each piece: its rarity.
    void countHolders() {
        const int64_t length = std::max<int64_t>(1, s_.alignment);
        const int64_t count = (s_.fileSize + length - 1) / length;
        holders_.assign(static_cast<std::size_t>(count), 0);
        for (const SourceStanding& src : sources_) {
            if (!src.usable || src.holds == nullptr) continue;
            for (int64_t p = 0; p < count; ++p)
                if (src.holds->contains(p * length, std::min((p + 1) * length, s_.fileSize)))
                    ++holders_[static_cast<std::size_t>(p)];
        }
    }

    // Who has the origin this turn and who had it the last, when this
    // downloader and its partial peers are told apart by id.
    void takeTurns() {
        std::vector<uint64_t> ids{s_.selfId};
        for (const SourceStanding& src : sources_)
            if (src.usable && !src.origin && src.holds != nullptr) ids.push_back(src.id);
        std::sort(ids.begin(), ids.end());
        if (ids.size() < 2 || ids.front() == 0 ||
            std::adjacent_find(ids.begin(), ids.end()) != ids.end())
            return;
        turnHolders_ = holdersOfTurn(ids, s_.originTurn);
        lastHolders_ = holdersOfTurn(ids, s_.originTurn - 1);
        holdsTurn_ =
            std::find(turnHolders_.begin(), turnHolders_.end(), s_.selfId) != turnHolders_.end();
    }

    static std::vector<uint64_t> holdersOfTurn(std::vector<uint64_t> ids, uint64_t turn) {
        const auto n = std::min<std::size_t>(ids.size(), kCrowdOriginFlights);
        // Complemented: a turn's order is not a piece's.
        const auto order = [&](uint64_t id) { return pieceOrder(~id, static_cast<int64_t>(turn)); };
        std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n), ids.end(),
                          [&](uint64_t a, uint64_t b) { return order(a) > order(b); });
        ids.resize(n);
        return ids;
    }

    static uint64_t firstFor(const std::vector<uint64_t>& ids, int64_t piece) {
        return *std::max_element(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) {
            return pieceOrder(a, piece) < pieceOrder(b, piece);
        });
    }

    int holdersOf(int64_t piece) const {
        const auto i = static_cast<std::size_t>(piece);
        return i < holders_.size() ? holders_[i] : 0;
    }

    // Whether `src` holds a byte we want: a partial peer only what it holds.
    bool offersPiece(const SourceStanding& src) const {
        if (src.holds == nullptr) return !wanted_.empty();
        return std::any_of(wanted_.runs().begin(), wanted_.runs().end(), [&](const auto& run) {
            const int64_t at = src.holds->nextIn(run.first);
            return at >= 0 && at < run.second;
        });
    }

    // Whether a peer that may take a connection, or that keeps up and is
    // busy, holds [from, to), or any peer is fetching it from the origin: the origin's pieces
    // go to one downloader, and from it to the others. (The transfer passes
    // on only what a peer said lately: a download never stands still on a
    // piece a peer that went away said it was fetching.)
    bool peerHasOrWillHave(int64_t from, int64_t to) const {
        const bool busy = !s_.flights.empty();
        const double best = bestSourceRate();
        return std::any_of(sources_.begin(), sources_.end(), [&](const SourceStanding& src) {
            if (!src.usable || src.origin) return false;
            if (src.fetching != nullptr && src.fetching->intersects(from, to)) return true;
            if (src.holds != nullptr && !src.holds->contains(from, to)) return false;
            // A holder that keeps up is waited for while it is busy, and
            // one that said it is busy (its uploads all taken) for a few
            // of its back-offs: in a crowd every holder of a new piece is.
            return canTake(src) || (busy && !slowBeside(src.rate, best)) ||
                   (s_.now < src.retryAt && src.backoffs <= kCrowdBusyWaits);
        });
    }

    // Crowd rule 3: one piece, the rarest the source may take, in this
    // downloader's random order among equals.
    bool takePiece(int connection, int source) {
        const SourceStanding& src = sources_[static_cast<std::size_t>(source)];
        const int64_t length = std::max<int64_t>(1, s_.alignment);
        bool found = false;
        int64_t bestFrom = 0, bestTo = 0;
        int bestRarity = 0;
        bool bestFree = false;
        uint64_t bestOrder = 0;
        const bool byTurn = src.origin && !turnHolders_.empty();
        for (const auto& [a, b] : wanted_.runs()) {
            for (int64_t from = a; from < b;) {
                const int64_t piece = from / length;
                const int64_t to = std::min(b, (piece + 1) * length);
                // By turns: only the pieces it ranks first for among this
                // turn's holders (asked before the peers are weighed), and
                // rather those another of the last turn's did not (its map
                // may not yet say it fetches one).
                const bool mine = !byTurn || firstFor(turnHolders_, piece) == s_.selfId;
                if (mine && (src.holds != nullptr
                                 ? src.holds->contains(from, to)
                                 : !(s_.crowd && src.origin && peerHasOrWillHave(from, to)))) {
                    const int rarity = holdersOf(piece);
                    const bool free = !byTurn || firstFor(lastHolders_, piece) == s_.selfId;
                    const uint64_t order = pieceOrder(s_.seed, piece);
                    if (!found || rarity < bestRarity ||
                        (rarity == bestRarity && free && !bestFree) ||
                        (rarity == bestRarity && free == bestFree && order < bestOrder)) {
                        found = true;
                        bestFrom = from;
                        bestTo = to;
                        bestRarity = rarity;
                        bestFree = free;
                        bestOrder = order;
                    }
                }
                from = to;
            }
        }
        if (!found) return false;
        wanted_.remove(bestFrom, bestTo);
        assign(connection, source, bestFrom, bestTo, false);
        return true;
    }

    double flightRate(const Flight& f) const {
        if (f.rate > 0) return f.rate;
        const double r = sources_[static_cast<std::size_t>(f.source)].rate;
        return r > 0 ? r : -1;
    }

    // The flight that would take longest; unmeasured ones count by bytes.
    Flight* longest(bool forDuplicate) {
        Flight* worst = nullptr;
        double worstTime = -1;
        int64_t worstBytes = -1;
        for (Flight& f : flights_) {
            if (f.duplicate || (forDuplicate && f.raced) || f.to <= f.cursor) continue;
            const double rate = flightRate(f);
            const int64_t bytes = f.to - f.cursor;
            const double time = rate > 0 ? static_cast<double>(bytes) / rate : kInfinite;
            if (time > worstTime || (time == worstTime && bytes > worstBytes)) {
                worst = &f;
                worstTime = time;
                worstBytes = bytes;
            }
        }
        return worst;
    }

    // Rule 4.
    bool steal(int connection, int source) {
        Flight* victim = longest(false);
        if (victim == nullptr) return false;
        const int64_t remaining = victim->to - victim->cursor;
        if (remaining < 2 * kMinSplit) return false;
        const double victimRate = flightRate(*victim);
        const double thiefRate = sources_[static_cast<std::size_t>(source)].rate;
        double keep = 0.5; // the victim's share when rates are unknown
        if (victimRate > 0 && thiefRate > 0) keep = victimRate / (victimRate + thiefRate);
        int64_t split =
            victim->cursor + static_cast<int64_t>(static_cast<double>(remaining) * keep);
        split = alignUp(std::max(split, victim->cursor + kMinSplit), s_.alignment);
        if (victim->to - split < kMinSplit) return false;
        const int64_t to = victim->to;
        const RangeSet* holds = sources_[static_cast<std::size_t>(source)].holds;
        if (holds != nullptr && !holds->contains(split, to)) return false;
        // A flight planned in this same round is planned shorter, not cut.
        const auto planned =
            std::find_if(plan_.assignments.begin(), plan_.assignments.end(),
                         [&](const Assignment& a) { return a.connection == victim->connection; });
        if (planned != plan_.assignments.end())
            planned->to = split;
        else
            plan_.cuts.push_back({victim->connection, split});
        victim->to = split;
        assign(connection, source, split, to, false);
        return true;
    }

    // Rule 5. In a crowd never from the origin: a slow flight is handed
    // over to it by rule 1 instead, and the origin's bytes are the scarce ones.
    bool duplicate(int connection, int source) {
        if (s_.crowd && sources_[static_cast<std::size_t>(source)].origin) return false;
        Flight* slowest = longest(true);
        if (slowest == nullptr) return false;
        const double rate = flightRate(*slowest);
        const auto bytes = static_cast<double>(slowest->to - slowest->cursor);
        const double time = rate > 0 ? bytes / rate : kInfinite;
        const double minimum = std::chrono::duration<double>(kEndGameMin).count();
        if (time <= minimum) return false;
        // A flight just begun is not raced on its own source: the same
        // server asked twice at once for the same bytes, for nothing.
        if (rate < 0 && source == slowest->source) return false;
        const double thiefRate = sources_[static_cast<std::size_t>(source)].rate;
        // Worth a second copy only when it would arrive in half the time; an
        // unmeasured thief only against an unmeasured or stalled flight.
        if (thiefRate > 0 ? 2 * bytes / thiefRate >= time : rate > 0) return false;
        const RangeSet* holds = sources_[static_cast<std::size_t>(source)].holds;
        if (holds != nullptr && !holds->contains(slowest->cursor, slowest->to)) return false;
        slowest->raced = true;
        assign(connection, source, slowest->cursor, slowest->to, true);
        return true;
    }

    const Situation& s_;
    std::vector<SourceStanding> sources_;
    std::vector<Flight> flights_;
    std::vector<int> idle_;
    RangeSet wanted_;
    Plan plan_;
    std::vector<int> holders_; // per piece, in a crowd
    // In a crowd of downloaders told apart by id: the origin's turn.
    std::vector<uint64_t> turnHolders_, lastHolders_;
    bool holdsTurn_ = false;
    std::vector<int> passed_; // sources with nothing for an idle connection this round
};

} // namespace

uint64_t pieceOrder(uint64_t seed, int64_t piece) noexcept {
    // splitmix64: cheap, and every seed orders the pieces differently.
    uint64_t z = seed + 0x9e3779b97f4a7c15ULL * (static_cast<uint64_t>(piece) + 1);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

int allowedConnections(const SourceStanding& s, Clock::time_point now, int maxConnections) {
    // Until its back-off ends, as many as it showed it carries; none when it
    // carried nothing.
    if (now < s.retryAt) return s.strikes > 0 ? 0 : std::min(maxConnections, s.cap);
    if (s.cap == 0) return maxConnections;
    return std::min(maxConnections, s.cap + 1); // one more than it showed, to learn
}

Clock::duration backoff(int tries) {
    // Quick at first, then every kSteadyBackoff for a while: an outage of a
    // minute or two is noticed within seconds of its end. Only a long one
    // grows to a try per kMaxBackoff.
    constexpr std::chrono::seconds kStart[] = {kFirstBackoff, 2 * kFirstBackoff, 4 * kFirstBackoff};
    constexpr int kStarts = static_cast<int>(std::size(kStart));
    constexpr std::chrono::seconds kLater[] = {std::chrono::seconds(10), std::chrono::seconds(20)};
    // Steady tries until kSteadyFor has passed since the fault.
    constexpr auto kStarted = kStart[0] + kStart[1] + kStart[2];
    constexpr int steady = static_cast<int>(
        (kSteadyFor - kStarted + kSteadyBackoff - std::chrono::seconds(1)) / kSteadyBackoff);
    if (tries < kStarts) return kStart[std::max(tries, 0)];
    if (tries < kStarts + steady) return kSteadyBackoff;
    const int later = tries - kStarts - steady;
    if (later < static_cast<int>(std::size(kLater))) return kLater[later];
    return kMaxBackoff;
}

bool throttled(SourceStanding& s, Clock::time_point now,
               std::optional<std::chrono::seconds> retryAfter) {
    Clock::duration wait = backoff(s.backoffs);
    if (retryAfter)
        wait = std::clamp<std::chrono::seconds>(*retryAfter, std::chrono::seconds::zero(),
                                                kMaxRetryAfter);
    ++s.backoffs;
    s.retryAt = now + wait;
    s.cap = std::max(1, s.working);
    if (s.working > 0) return true;
    return ++s.strikes <= kMaxStrikes;
}

void answered(SourceStanding& s) {
    if (s.strikes > 0) {
        // Nothing of it worked before this answer: an outage ended, not a
        // limit learned.
        s.cap = 0;
        s.backoffs = 0;
    }
    s.strikes = 0;
    if (s.cap > 0 && s.working > s.cap) {
        s.cap = s.working;
        s.backoffs = 0;
    }
}

bool givesUp(Clock::time_point lastByte, Clock::time_point now, bool originAnswered,
             Clock::duration retryFor) {
    const Clock::duration window =
        originAnswered ? retryFor : std::min<Clock::duration>(retryFor, kFirstContact);
    return now - lastByte >= window;
}

Plan plan(const Situation& situation) {
    return Planner(situation).run();
}

} // namespace quarn::engine::schedule
