// The engine's tracker client: one thread of its own (one client per
// engine) announces every key the engine shares or downloads to one
// tracker, over one curl multi handle, and keeps what the tracker answered
// for the callers to read. No call blocks on the network: each changes
// what the thread is to do and wakes it. A tracker that is down, slow or
// lying costs at most a bounded announce now and then (announceTimeout,
// kMaxReplyBytes, kMaxReplyPeers) and a cause text.
#pragma once

#include "libquarn/tracker/announce.h"
#include "libquarn/tracker/key.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn::engine {

struct TrackerOptions {
    std::chrono::milliseconds connectTimeout{3000};
    std::chrono::milliseconds announceTimeout{5000}; // one announce, connect to last byte
    std::chrono::milliseconds stopDeadline{2000};    // all stopped events at shutdown
    tracker::IntervalLimits limits;
    // This engine's own addresses: a peer at one of them on the announced
    // port is its own share server. Empty: every address of this machine's
    // interfaces, read when the client is made.
    std::vector<std::string> selfHosts;
};

class TrackerDownload;

class TrackerClient {
public:
    // `announceUrl` as tracker::isAnnounceUrl takes it (http or https, a
    // query of its own allowed); throws std::invalid_argument otherwise.
    // Starts the client's thread.
    explicit TrackerClient(std::string announceUrl, TrackerOptions options = {});
    // Tells the tracker `stopped` for every key it was told of, within
    // stopDeadline all together, then joins the thread. Handles still held
    // do nothing more and answer as for a key never announced.
    ~TrackerClient();
    TrackerClient(const TrackerClient&) = delete;
    TrackerClient& operator=(const TrackerClient&) = delete;

    // A registration: announced with left 0 from now on, `started` first,
    // again at the tracker's interval, until withdrawn or the client goes.
    // Again for the same key: the port is updated.
    void announceShare(const TrackerKey& key, std::uint16_t port);
    // The registration is gone: `stopped`, unless a download of the key
    // still announces it.
    void withdrawShare(const TrackerKey& key);

    // A download of `key`, `left` bytes still to fetch; its share server on
    // `port`. One key is one peer at the tracker: a download and a
    // registration of the same key announce together (left 0 while shared).
    TrackerDownload startDownload(const TrackerKey& key, std::uint16_t port, std::int64_t left);

    // Why the latest finished announce of any key failed, e.g.
    // "tracker: connection refused", "tracker: Requested download is not
    // authorized ..."; empty when it succeeded or none has finished.
    std::string lastError() const;
    std::string lastError(const TrackerKey& key) const; // of that key's latest

    // As TrackerDownload's, for any key the client announces.
    std::vector<std::string> peers(const TrackerKey& key) const;
    std::uint64_t answers(const TrackerKey& key) const;
    // Whether the key still has business with the tracker: held by a
    // registration or a download, or its `stopped` not yet sent.
    bool announcing(const TrackerKey& key) const;

    const PeerId& peerId() const;

    struct Core; // shared with the handles, which may outlive the client

private:
    std::shared_ptr<Core> core_;
};

// A download's view of its key at the tracker. Thread-safe; every call
// returns at once. Destroying it is stopped().
class TrackerDownload {
public:
    TrackerDownload() = default; // announces nothing
    ~TrackerDownload();
    TrackerDownload(TrackerDownload&& other) noexcept;
    TrackerDownload& operator=(TrackerDownload&& other) noexcept;
    TrackerDownload(const TrackerDownload&) = delete;
    TrackerDownload& operator=(const TrackerDownload&) = delete;

    // The figures the next announce carries.
    void update(std::int64_t left, std::int64_t downloaded);
    // Asks the tracker again, at the earliest its min interval after the
    // last announce (at once when that is past).
    void wantPeers();
    // `completed`, at once; the key stays announced (left 0) until stopped().
    void completed();
    // `stopped`, at once, unless the key is registered for sharing too; the
    // handle does nothing more.
    void stopped();

    // The peers of the tracker's latest answer for the key, as "host:port":
    // each once, never this engine's own share server, at most
    // tracker::kMaxPeers. Empty before the first answer; the list of an
    // earlier answer stays while later announces fail.
    std::vector<std::string> peers() const;
    // Answers received for the key so far, so a caller can tell a new list.
    std::uint64_t answers() const;
    // As TrackerClient::lastError(key).
    std::string lastError() const;

private:
    friend class TrackerClient;
    TrackerDownload(std::shared_ptr<TrackerClient::Core> core, const TrackerKey& key);

    std::shared_ptr<TrackerClient::Core> core_;
    TrackerKey key_{};
    bool active_ = false;
};

} // namespace quarn::engine
