// One download on a thread of its own, driven through one curl multi handle
// so that a stop can wake it at once (curl_multi_wakeup) instead of waiting
// for the next timeout.
//
// The transfer keeps the sources (the origin and the peers that share the
// same file), runs the loop and finishes the download. Which bytes each
// connection fetches from where is the scheduler's decision; what a head
// means is decideHead's; what the origin's answers say is OriginFacts', its
// document Discovery's; the connections' books are the Flights'; what a
// fault means for a source is Faults'; the crowd's part is Crowd's; how far
// each byte is trusted is the ledger's; what the polls see is Progress';
// the files themselves are the PartFile's.
#pragma once

#include "libquarn/base/download_request.h"
#include "libquarn/download/connection.h"
#include "libquarn/download/crowd.h"
#include "libquarn/download/failure.h"
#include "libquarn/download/faults.h"
#include "libquarn/download/flights.h"
#include "libquarn/download/intake.h"
#include "libquarn/download/ledger.h"
#include "libquarn/download/origin.h"
#include "libquarn/download/part_file.h"
#include "libquarn/download/pieces.h"
#include "libquarn/download/progress.h"
#include "libquarn/download/scheduler.h"
#include "libquarn/download/sources.h"
#include "libquarn/download/status_board.h"
#include "libquarn/download/swarm.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quarn::engine {

struct TransferOptions {
    int connections = 4;            // at most this many at once
    std::vector<std::string> peers; // "http://host:port" of share servers
    bool trustPeers = false;        // peers may be used without piece hashes
    // A crowd to take part in (a tracker, a share server); null: none.
    // Used only with piece hashes: nothing unverified is ever offered.
    std::shared_ptr<Swarm> swarm;
    // Nothing received for this long ends a request as a stall.
    Clock::duration stallTimeout = std::chrono::seconds(30);
    // Without a byte from any source for this long, a fault that waiting
    // may cure ends the download; zero: the first one does.
    Clock::duration retryFor = std::chrono::seconds(600);
};

// What the start found on disk.
struct TransferSetup {
    std::unique_ptr<PartFile> part;
    MapIdentity identity; // this download's; validator and document from a map that fits
    RangeSet claimed;     // what an earlier run left
    bool mapFits = false; // `claimed` came from this download's map, not the .part's length
};

class Transfer final : private ConnectionSink {
public:
    // Throws when curl or a thread cannot be set up.
    Transfer(PreparedDownload job, TransferSetup setup, TransferOptions options,
             StatusBoard& board);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    void launch();               // throws std::system_error if no thread
    void requestStop() noexcept; // any thread; the transfer ends soon after
    void join();
    bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }

    // What the first snapshot of a download says.
    static StatusSnapshot initialStatus(int64_t onDisk, int64_t fileSize) {
        return Progress::initial(onDisk, fileSize);
    }

    // Bytes before the end of what an earlier run left that are fetched
    // again and compared, when nothing else can tell that the .part still
    // belongs to the origin's file.
    static constexpr int64_t kOverlap = int64_t{64} * 1024;
    // Files up to this size are not worth more than one connection.
    static constexpr int64_t kSegmentThreshold = int64_t{8} * 1024 * 1024;

private:
    enum class Outcome { Running, Complete, Stopped, WriteError, ServerError };

    bool onHead(Connection& c) override;
    std::size_t onBody(Connection& c, const char* data, std::size_t length) override;
    bool originAgrees(Connection& c);
    bool fileChanged(Connection& c);

    Outcome step();
    Outcome takeEnded();
    Outcome waitOrReport(Clock::time_point now);
    Outcome completion();
    Outcome documentArrived(long result);
    Outcome documentKnown();
    Outcome requestEnded(Connection& c, long result);
    Outcome applyVerdicts(const Ledger::Verdicts& v);
    Outcome schedule();
    Outcome startAssigned(const std::vector<schedule::Assignment>& assignments, bool waiting);
    Outcome nothingRuns(Clock::time_point now);
    schedule::Situation situation(Clock::time_point now) const;

    bool saveMap(bool force, bool durable = false);
    void tally(); // the figures every status shows, as they stand
    void fail(Failure kind, int32_t detail = 0);
    void run();
    Outcome loop();
    void finish(Outcome outcome);

    PreparedDownload job_;
    TransferOptions options_;
    Progress progress_;
    std::string origin_; // scheme://host:port of the server the user named
    std::unique_ptr<PartFile> part_;
    MapIdentity identity_;
    OriginFacts facts_;

    CurlMulti multi_;
    Discovery discovery_;
    std::unique_ptr<Ledger> ledger_; // after part_: it borrows the .part
    std::unique_ptr<Intake> intake_;
    Sources sources_;
    Flights flights_;
    Crowd crowd_; // these two after the sources and the flights: they borrow them
    Faults faults_;
    int maxConnections_ = 1;
    bool singleStream_ = false; // one response brings the whole file
    bool peersAllowed_ = false;
    bool mapLoaded_ = false;
    bool receiving_ = false;

    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;

    // Waiting out transient faults: since when nothing arrived, and whether
    // the origin ever answered.
    Clock::time_point lastByteAt_;
    bool originAnswered_ = false;
};

} // namespace quarn::engine
