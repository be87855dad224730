/*
 * Keeps a download's fixed set of connections and the requests on them. open() must run first,
 * since release(), wanted() and check() read the intake and ledger it stores. A request's end goes
 * through ended(), which follows a redirect or releases the connection; release settles its bytes
 * through the intake before vacating it. Each turn check() samples rates, trims raced flights,
 * releases stalled ones and records each source's best rate, while describe() and wanted() give
 * the scheduler its view and cut() carries out its cuts.
 */
#include "libquarn/download/flights.h"

#include <algorithm>

namespace quarn::engine {

Flights::Flights(CURLM* multi, Sources& sources) : multi_(multi), sources_(sources) {}

void Flights::open(int count, const PreparedDownload& job, ConnectionSink& sink, Intake& intake,
                   const Ledger& ledger) {
    intake_ = &intake;
    ledger_ = &ledger;
    for (int i = 0; i < count; ++i)
        connections_.push_back(std::make_unique<Connection>(i, job, sink));
}

Connection* Flights::carrying(CURL* easy) const {
    // A connection with a negative source is skipped even when its handle matches.
    for (const auto& c : connections_)
        if (c->easy() == easy && c->source() >= 0) return c.get();
    return nullptr;
}

bool Flights::anyActive() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return c->active(); });
}

bool Flights::anyReceiving() const {
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& c) { return c->receiving(); });
}

int Flights::othersReceiving(const Connection& c) const {
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(), [&](auto& o) {
        return o.get() != &c && o->source() == c.source() && o->receiving();
    }));
}

bool Flights::alone(const Connection& c) const {
    return std::none_of(connections_.begin(), connections_.end(), [&](auto& o) {
        // Connections already ending don't count, so one whose neighbours are all breaking off is
        // alone.
        return o.get() != &c && o->active() && o->ending() == Ending::None;
    });
}

void Flights::breakOffOthers(const Connection& c) {
    for (auto& o : connections_)
        if (o.get() != &c) o->breakOff();
}

void Flights::resume() {
    for (auto& c : connections_) c->resume();
}

void Flights::release(Connection& c, bool reachedEnd) {
    // Taken off the multi handle first, so no more bytes reach the intake while it settles.
    c.remove(multi_);
    intake_->finish(c, reachedEnd);
    if (c.duplicate() && reachedEnd) {
        // The second copy arrived first: the flight it raced no longer waits for those bytes.
        for (auto& o : connections_)
            if (o.get() != &c && o->active() && !o->duplicate() && o->cursor() < c.to() &&
                o->to() > c.from())
                o->cutAt(
                    std::max(o->cursor(), std::min(o->to(), ledger_->bytes().heldFrom(o->to()))));
    }
    c.vacate();
}

void Flights::releaseAll() {
    for (auto& c : connections_)
        if (c->active()) release(*c);
}

void Flights::releaseOn(const Source& s) {
    for (auto& c : connections_)
        if (c->source() >= 0 && &sources_[c->source()] == &s) release(*c);
}

RequestEnd Flights::ended(Connection& c, long result) {
    RequestEnd end;
    end.source = c.source();
    const Phase phase = c.phase();
    c.remove(multi_);
    // A redirect is followed only when curl succeeded and nothing asked the connection to end;
    // failing to follow becomes a Redirect fault and falls through to release.
    if (phase == Phase::Redirected && result == CURLE_OK && c.ending() == Ending::None) {
        end.followed = c.followRedirect(multi_);
        if (end.followed) return end;
        c.endAs(Ending::SourceFault, {Failure::Redirect, 0});
    }
    // Done needs the whole asked range: a cursor short of asked, or any phase but Receiving,
    // leaves the connection's own ending.
    const bool reachedEnd =
        result == CURLE_OK && phase == Phase::Receiving && c.cursor() == c.asked();
    end.from = c.from();
    end.to = c.to();
    end.ending = reachedEnd ? Ending::Done : c.ending();
    // A cause the connection recorded wins over one derived from curl's result.
    end.cause = c.cause().kind != Failure::None ? c.cause() : causeOf(c.easy(), result);
    // Counted while c still holds its source, before release vacates it.
    end.working = othersReceiving(c);
    release(c, reachedEnd);
    return end;
}

RangeSet Flights::wanted(bool hashed, int64_t overlap) const {
    const FileBytes& bytes = ledger_->bytes();
    RangeSet w;
    w.add(0, bytes.size);
    for (const RangeSet* set : {&bytes.good, &bytes.claimed, &bytes.written})
        for (const auto& [a, b] : set->runs()) w.remove(a, b);
    // Without piece hashes, each claimed run's last `overlap` bytes are fetched again to compare:
    // a claimed [0, 1000) with overlap 64 wants [936, 1000).
    if (!hashed)
        for (const auto& [a, b] : bytes.claimed.runs()) w.add(std::max(a, b - overlap), b);
    for (const auto& c : connections_)
        if (c->active() && !c->duplicate()) w.remove(c->cursor(), c->to());
    return w;
}

void Flights::describe(schedule::Situation& s) const {
    for (const auto& c : connections_) {
        if (!c->active()) {
            s.idle.push_back(c->id());
            continue;
        }
        auto& policy = s.sources[static_cast<std::size_t>(c->source())];
        ++policy.active;
        policy.working += c->receiving();
        const bool raced = std::any_of(connections_.begin(), connections_.end(), [&](auto& o) {
            // Raced: an active duplicate overlaps this flight's remaining [cursor, to).
            return o->active() && o->duplicate() && o->cursor() < c->to() && o->to() > c->cursor();
        });
        s.flights.push_back(
            {c->id(), c->source(), c->cursor(), c->to(), c->rate(s.now), c->duplicate(), raced});
    }
}

void Flights::cut(const std::vector<schedule::Cut>& cuts) {
    for (const schedule::Cut& cut : cuts) {
        Connection& c = (*this)[cut.connection];
        if (!c.active()) continue;
        // A cut past the cursor only shortens the flight; one at or before it hands the flight
        // over.
        if (cut.to > c.cursor()) {
            c.cutAt(cut.to);
            continue;
        }
        // Handed over for being slow: its source is known by that now.
        auto& policy = sources_[c.source()].policy;
        if (const double rate = c.rate(Clock::now()); rate >= 0)
            policy.rate = policy.rate < 0 ? rate : std::min(policy.rate, rate);
        release(c);
    }
}

// A duplicate runs, or this is one.
bool Flights::raced(const Connection& c) const {
    return c.duplicate() || std::any_of(connections_.begin(), connections_.end(), [&](auto& o) {
               return o.get() != &c && o->active() && o->duplicate();
           });
}

void Flights::check(Clock::time_point now, Clock::duration stallTimeout,
                    const std::function<void(Source&)>& stalledAlone) {
    // -1 marks a source with no sample this turn; such sources keep their earlier rate.
    std::vector<double> best(sources_.size(), -1);
    for (auto& c : connections_) {
        if (!c->active()) continue;
        Source& s = sources_[c->source()];
        c->sample(now);
        double& rate = best[static_cast<std::size_t>(c->source())];
        rate = std::max(rate, c->rate(now));
        // Throttled connections stay; any other ending is released here.
        if (c->ending() != Ending::None && c->ending() != Ending::Throttled) {
            release(*c); // told to give up while curl had nothing to deliver
            continue;
        }
        if (raced(*c) && c->receiving()) {
            // What the other copy brought first is not waited for again.
            const int64_t end = std::max(c->cursor(), ledger_->bytes().heldFrom(c->to()));
            // The other copy already holds everything from the cursor on: nothing is left to wait
            // for.
            if (end == c->cursor()) {
                release(*c);
                continue;
            }
            c->cutAt(end);
        }
        // Only body bytes count: a head trickled line by line is a stall too.
        if (!c->paused() && now - c->lastProgress() > stallTimeout) {
            // Counted before release, while this connection still names its source.
            const int working = othersReceiving(*c);
            release(*c);
            if (working == 0) stalledAlone(s);
        }
    }
    for (std::size_t i = 0; i < sources_.size(); ++i)
        if (best[i] >= 0) sources_[static_cast<int>(i)].policy.rate = best[i];
}

} // namespace quarn::engine
