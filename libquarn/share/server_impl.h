// The share server's state, shared by its loop (server.cpp: accepting,
// reading, writing, timers, the upload rate's turns) and its answering
// (server_answer.cpp: looking up, opening the file, starting the answer
// route.* plans). Private to those two.
#pragma once

#include "libquarn/base/handles.h"
#include "libquarn/share/answer.h"
#include "libquarn/share/http.h"
#include "libquarn/share/policy.h"
#include "libquarn/share/registry.h"
#include "libquarn/share/route.h"
#include "libquarn/share/server.h"
#include "libquarn/share/share_settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace quarn::engine {

inline constexpr std::uint64_t kFirstConnectionId = 2; // below: the listener and the wake-up

enum class PeerPhase {
    Head,   // reading a request head
    Answer, // sending an answer
    Linger, // our side closed, dropping what the peer still sends
};

struct PeerConnection {
    std::uint64_t id = 0;
    UniqueFd socket;
    std::string addressKey;
    std::string host;    // its address as a peer list names it: "a.b.c.d", "[v6]"
    std::string peerKey; // whose turn it waits for: see sharePeerKey
    PeerPhase phase = PeerPhase::Head;

    std::string in; // received and not yet answered
    http::HeadScanner scanner;
    std::optional<ShareClock::time_point> headSince; // a head is due, since then
    ShareClock::time_point lastActivity;
    ShareClock::time_point lingerSince;
    std::size_t lingerDropped = 0;

    Outgoing out;
    bool closeAfter = false;
    bool counted = true; // by admission, until it says otherwise

    // Edge-triggered: what the socket can do until it says EAGAIN.
    bool readable = false, writable = false;
    bool queued = false;             // in the run queue
    bool waitingForBudget = false;   // in the upload rate's turns
    std::optional<std::string> slot; // the file key whose upload slot its answer holds
};

enum class Progress { Wait, Again, Closed };

struct ShareServer::Impl {
    Impl(ShareRegistry& r, const ShareSettings& settings)
        : registry(r), timeouts(settings.timeouts), admission(settings.perAddress) {
        if (settings.rate) budget.emplace(*settings.rate, ShareClock::now());
    }

    void run() noexcept;
    void acceptAll(ShareClock::time_point now);
    void runTurns(ShareClock::time_point now);
    void releaseBudgetWaiters(ShareClock::time_point now);
    void sweep(ShareClock::time_point now);

    Progress step(PeerConnection& c, ShareClock::time_point now);
    bool readHead(PeerConnection& c, ShareClock::time_point now); // false: the peer is gone
    void handleHead(PeerConnection& c, std::size_t length);
    void answer(PeerConnection& c, const http::Parsed& parsed);
    route::Found lookUp(PeerConnection& c, const http::Request& request, UniqueFd& file);
    route::Disk openRegistered(const http::Target& target, const SharedFile& entry, UniqueFd& file);
    // The answer's head and text, and the file's bytes after them when it
    // sends some: `file` is the one openRegistered opened.
    void startAnswer(PeerConnection& c, route::Answer answer, const route::Found& found,
                     UniqueFd file = {});
    Progress send(PeerConnection& c, ShareClock::time_point now);
    bool finishAnswer(PeerConnection& c, ShareClock::time_point now); // false: close it now
    // An upload slot of the target's file for this answer; false when all are taken.
    bool takeSlot(PeerConnection& c, const http::Target& target);
    void releaseSlot(PeerConnection& c);
    bool startLinger(PeerConnection& c, ShareClock::time_point now);
    bool drainLinger(PeerConnection& c); // false: done with it
    void close(std::uint64_t id);
    void schedule(PeerConnection& c);
    ShareClock::time_point deadline(const PeerConnection& c) const;
    void noteDeadline(const PeerConnection& c) { nextSweep = std::min(nextSweep, deadline(c)); }
    const std::string& date();

    ShareRegistry& registry;
    const ShareTimeouts timeouts;
    std::optional<RateBudget> budget;
    UniqueFd epoll, listener, wakeup;
    std::thread thread;
    const pid_t owner = ::getpid();
    std::mutex stopMutex;
    bool stopped = false;

    // The server thread's alone from here on.
    std::unordered_map<std::uint64_t, std::unique_ptr<PeerConnection>> connections;
    std::uint64_t nextId = kFirstConnectionId;
    ShareAdmission admission;
    std::deque<std::uint64_t> runnable;
    PeerTurns waitingForBudget;
    UploadSlots slots;
    ShareClock::time_point nextSweep = ShareClock::time_point::max();
    std::optional<ShareClock::time_point> acceptResumes;
    BlockPool blocks;
    ShareMappings mappings;
    std::time_t dateSecond = -1;
    std::string dateText;
    std::array<char, http::kMaxHead + 1> scratch{};
};

} // namespace quarn::engine
