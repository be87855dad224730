// A download's connections and the requests in flight on them: what they
// bring, how fast, which are stalled or have lost a race, and what is left
// for the scheduler to hand out. The transfer decides what an ending means
// for its source; these are the connections' own books.
#pragma once

#include "libquarn/download/connection.h"
#include "libquarn/download/intake.h"
#include "libquarn/download/ledger.h"
#include "libquarn/download/scheduler.h"
#include "libquarn/download/sources.h"

#include <functional>
#include <memory>
#include <vector>

namespace quarn::engine {

// How a request ended, once its connection is free again.
struct RequestEnd {
    bool followed = false; // a redirect: the next hop is on its way, nothing ended
    int source = -1;
    Ending ending = Ending::None; // Done when it brought all it asked for
    FailureCause cause;
    int64_t from = 0, to = 0; // what it was to bring
    int working = 0;          // other connections of its source receiving
};

class Flights {
public:
    // The sources outlive the flights; `multi` carries their requests.
    Flights(CURLM* multi, Sources& sources);

    // `count` connections of `job` for `sink`; what each brings is settled
    // through `intake` and weighed against `ledger`'s bytes.
    void open(int count, const PreparedDownload& job, ConnectionSink& sink, Intake& intake,
              const Ledger& ledger);

    const Connections& all() const noexcept { return connections_; }
    Connection& operator[](int id) { return *connections_[static_cast<std::size_t>(id)]; }
    // The connection whose request `easy` is; null: none's.
    Connection* carrying(CURL* easy) const;
    bool anyActive() const;
    bool anyReceiving() const;
    // The other connections on c's source that are receiving: whether that
    // source still works without c.
    int othersReceiving(const Connection& c) const;
    // No other connection runs a request that is not ending.
    bool alone(const Connection& c) const;
    void breakOffOthers(const Connection& c);
    void resume();

    // Ends the connection's part in the download; its range goes back.
    void release(Connection& c, bool reachedEnd = false);
    void releaseAll();
    void releaseOn(const Source& s);
    // curl reported c's request ended with `result`: a redirect is
    // followed, else the connection is released.
    RequestEnd ended(Connection& c, long result);

    // Bytes to fetch that no request brings: what is not on disk, and,
    // unless `hashed` (pieces vouch for every byte), the last `overlap`
    // bytes of each run an earlier run left, to compare.
    RangeSet wanted(bool hashed, int64_t overlap) const;
    // The flights and idle connections of the scheduler's situation, and
    // each source's connections and working ones.
    void describe(schedule::Situation& s) const;
    void cut(const std::vector<schedule::Cut>& cuts);
    // Per turn: rates, stalls, and races whose bytes are all in. A stalled
    // request with nothing else working on its source is `stalledAlone`'s.
    void check(Clock::time_point now, Clock::duration stallTimeout,
               const std::function<void(Source&)>& stalledAlone);

private:
    bool raced(const Connection& c) const;

    CURLM* multi_;
    Sources& sources_;
    Intake* intake_ = nullptr;
    const Ledger* ledger_ = nullptr;
    Connections connections_;
};

} // namespace quarn::engine
