/*
 * Runs the tracker client: callers' calls change per-key slots under one mutex and wake the
 * client's own thread, which alone builds and drives the announces over a curl multi handle. Each
 * loop of run() takes the lock to start whatever is due, lets curl work outside it, passes each
 * ended transfer to finish(), which reads the reply and updates the slot under the lock, then
 * polls until the next due time or a wakeup. A slot lives while a registration or a download holds
 * it, or while a stopped is still owed. TrackerDownload handles share the Core, so they may
 * outlive the client; once closing is set their changes do nothing.
 */
#include "libquarn/tracker/tracker.h"

#include "libquarn/base/handles.h"
#include "libquarn/base/tls.h"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <stdexcept>
#include <thread>

namespace quarn::engine {
namespace {

using tracker::Clock;
using tracker::Event;

// A tracker has no reason to keep many announces of one engine open at
// once; the rest wait their turn.
constexpr std::size_t kMaxInFlight = 8;
// The client identifies itself by this prefix; the rest of its id is random
// per client, so two engines on one machine are two peers.
constexpr char kPeerIdPrefix[] = "-QN1000-";

// The static initialiser calls curl_global_init once; every later call returns the cached outcome,
// so a failed start is not retried.
bool curlReady() {
    // Thread-safe in the libcurl the engine requires; whoever comes first.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// The 8 prefix characters (the -1 drops the terminating NUL) fill the first bytes; each of the
// remaining 12 is the low byte of one random_device draw.
PeerId newPeerId() {
    PeerId id{};
    const std::size_t prefix = sizeof kPeerIdPrefix - 1;
    std::copy_n(kPeerIdPrefix, prefix, id.begin());
    std::random_device random;
    for (std::size_t i = prefix; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(random());
    return id;
}

// Every address of this machine's interfaces, in the text form the reply
// parser gives peers.
std::vector<std::string> localHosts() {
    // The loopback addresses are always in the list, even when the interfaces cannot be read.
    std::vector<std::string> hosts{"127.0.0.1", "::1"};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return hosts;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // Interfaces without an address are skipped; families other than IPv4 and IPv6 get a null
        // address below and are skipped too.
        if (entry->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int family = entry->ifa_addr->sa_family;
        const void* address =
            family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
            : family == AF_INET6
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr)
                : nullptr;
        // An address seen on two interfaces, or equal to a loopback one, is kept once.
        if (address != nullptr && ::inet_ntop(family, address, text, sizeof text) != nullptr &&
            std::find(hosts.begin(), hosts.end(), text) == hosts.end())
            hosts.emplace_back(text);
    }
    ::freeifaddrs(list);
    return hosts;
}

// Maps libcurl's failure codes to the short causes finish() reports; a connect failure is told
// apart only by the OS errno: ECONNREFUSED gives "connection refused", anything else "cannot
// connect".
std::string transportCause(CURLcode code, long osError) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return "host not found";
    case CURLE_COULDNT_CONNECT:
        return osError == ECONNREFUSED ? "connection refused" : "cannot connect";
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION: return "certificate not trusted";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return "TLS failed";
    case CURLE_GOT_NOTHING: return "empty reply";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "connection lost";
    default: return "transfer failed";
    }
}

// One key at the tracker: who holds it, what the next announce says, what
// the last answer said.
struct Slot {
    // Set while a registration holds the key; its announces then say left 0.
    bool shared = false;
    int downloads = 0; // handles announcing it
    std::uint16_t port = 0;
    // Bytes still to fetch as the download last reported them; sent only while the key is not
    // shared.
    std::int64_t left = 0;
    std::int64_t downloaded = 0;
    tracker::Standing standing;
    // Set by startDue while an announce of the key is running; no second one starts, and release()
    // keeps the slot until it ends.
    bool inFlight = false;
    bool known = false; // the tracker may list this engine for the key
    // The peers of the latest successful answer, filtered by choosePeers; failed announces leave
    // them as they are.
    std::vector<std::string> peers;
    // Counts successful answers only.
    std::uint64_t answers = 0;
    std::string lastError;

    // A slot that is not held is kept only to send its stopped.
    bool held() const { return shared || downloads > 0; }
};

// An announce on its way; the thread's alone.
struct AnnounceInFlight {
    // Used by finish() to find the slot again, which may be gone by then.
    TrackerKey key{};
    // Compared with the pending queue's front in finish() to learn whether the queued event was
    // the one sent.
    Event event = Event::None;
    CurlEasy easy;
    std::string body;
    bool tooLarge = false;
};

// libcurl's write callback: the chunk is size times count bytes and is appended unless the total
// would pass kMaxReplyBytes. Returning less than was given makes libcurl abort the transfer, and
// tooLarge lets finish() name the cause.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<AnnounceInFlight*>(user);
    const std::size_t n = size * count;
    if (transfer->body.size() + n > tracker::kMaxReplyBytes) {
        transfer->tooLarge = true;
        return 0; // ends the transfer: a longer reply is not read at all
    }
    transfer->body.append(data, n);
    return n;
}

} // namespace

struct TrackerClient::Core {
    // selfHosts reads options.selfHosts, which works because options is declared, and so built,
    // before it.
    Core(std::string announceUrl, TrackerOptions clientOptions)
        : url(std::move(announceUrl)), options(std::move(clientOptions)), peerId(newPeerId()),
          selfHosts(options.selfHosts.empty() ? localHosts() : options.selfHosts) {}

    const std::string url;
    const TrackerOptions options;
    const PeerId peerId;
    const std::vector<std::string> selfHosts;
    // Null when curl_multi_init fails; the TrackerClient constructor checks it before starting the
    // thread.
    CurlMulti multi{curl_multi_init()};

    // The thread holds it only while starting announces and while finish() updates a slot, never
    // while curl works.
    mutable std::mutex mutex;
    std::map<TrackerKey, Slot> slots; // guarded by mutex, as is what follows
    std::string lastError;
    // Set by the client's destructor; run() then turns to stopping and the handles' changes are
    // ignored.
    bool closing = false;

    // Started last by the TrackerClient constructor, joined by its destructor.
    std::thread thread;

    // Called with the lock held; the thread takes the change when it wakes.
    void wake() { curl_multi_wakeup(multi.get()); }

    // A holder let go of `slot`: forget it, or tell the tracker it is gone.
    void release(std::map<TrackerKey, Slot>::iterator slot);
    // The slot is held again: whatever stop was waiting is off.
    static void hold(Slot& slot);

    // What the callers read of a key.
    template <class T, class Read> T read(const TrackerKey& key, Read reader) const {
        // Copies the value out under the lock; a key without a slot answers T(): an empty list or
        // text, 0, or false.
        const std::lock_guard lock(mutex);
        const auto it = slots.find(key);
        return it == slots.end() ? T() : reader(it->second);
    }

    void run();
    // With the lock held: starts what is due; returns when the next one is.
    Clock::time_point startDue(std::map<TrackerKey, std::unique_ptr<AnnounceInFlight>>& transfers,
                               std::size_t inFlight, bool stopping, Clock::time_point stopDeadline);
    void finish(AnnounceInFlight& transfer, CURLcode code);
    void drop(AnnounceInFlight& transfer);
};

// Erases a slot nobody holds when the tracker cannot list us and no announce is running; otherwise
// replaces whatever is queued with a single stopped and wakes the thread.
void TrackerClient::Core::release(std::map<TrackerKey, Slot>::iterator slot) {
    Slot& s = slot->second;
    // Still held by a registration or a download: nothing to tell the tracker.
    if (s.held()) return;
    if (!s.known && !s.inFlight) {
        slots.erase(slot);
        return;
    }
    s.standing.pending.assign(1, Event::Stopped); // sent once the announce in flight ends
    // The key no longer wants peers, so a pending peer request is dropped.
    s.standing.wantPeers = false;
    wake();
}

// Acts only when a stopped is the next event queued.
void TrackerClient::Core::hold(Slot& s) {
    if (s.standing.pending.empty() || s.standing.pending.front() != Event::Stopped) return;
    s.standing.pending.clear();
    // A stop not sent yet is dropped: the tracker still lists us. One on its
    // way, or a key the tracker never took, needs a `started` again.
    if (!s.known || s.inFlight) s.standing.pending.push_back(Event::Started);
}

// Walks every slot without an announce running: one due now is started unless kMaxInFlight are
// running, one due later lowers the returned wake time. A due slot skipped for the cap does not
// lower it, since an ending transfer makes run() call again at once. The event sent is the queue's
// front, not popped here; finish() pops it. Example: with 8 running, a due slot waits; when one
// ends, the next call starts it.
Clock::time_point
TrackerClient::Core::startDue(std::map<TrackerKey, std::unique_ptr<AnnounceInFlight>>& transfers,
                              std::size_t inFlight, bool stopping, Clock::time_point stopDeadline) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [key, slot] : slots) {
        if (slot.inFlight) continue;
        const Clock::time_point due = tracker::nextAnnounceAt(slot.standing, options.limits);
        if (due > now) {
            next = std::min(next, due);
            continue;
        }
        if (inFlight >= kMaxInFlight) continue; // the next one to end wakes the thread
        tracker::AnnounceRequest request;
        request.key = key;
        request.peerId = peerId;
        request.port = slot.port;
        request.downloaded = slot.downloaded;
        // A shared key is announced as complete whatever the download reports.
        request.left = slot.shared ? 0 : slot.left;
        // Nothing queued means a regular announce.
        request.event = slot.standing.pending.empty() ? Event::None : slot.standing.pending.front();
        const std::string target = tracker::announceUrl(url, request);

        auto transfer = std::make_unique<AnnounceInFlight>();
        transfer->key = key;
        transfer->event = request.event;
        try {
            transfer->easy = newEasy();
        } catch (const std::runtime_error&) {
            next = std::min(next, now + std::chrono::seconds(1)); // out of memory: later
            continue;
        }
        CURL* easy = transfer->easy.get();
        // While stopping, each announce gets no more than the time left before the deadline, and
        // at least 1 ms, since libcurl takes a 0 timeout as none.
        auto total = options.announceTimeout;
        if (stopping)
            total = std::clamp(
                std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline - now),
                std::chrono::milliseconds(1), total);
        // A redirect is answered as an error: where a tracker lives is
        // configured, never learned from an answer.
        curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
        // The connect timeout is capped by the total too, so a short stop deadline bounds both.
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(std::min(options.connectTimeout, total).count()));
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        // A stated length past the bound ends it before a byte is read.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(tracker::kMaxReplyBytes));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        // Lets run() get the transfer back from the easy handle libcurl reports as done.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        // A handle the multi refuses is discarded with its transfer, and the slot is retried in a
        // second.
        if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
            next = std::min(next, now + std::chrono::seconds(1));
            continue;
        }
        // Any event but stopped may get the key listed, so known is set before the answer comes,
        // and a stop is owed even if this announce fails.
        slot.inFlight = true;
        if (request.event != Event::Stopped) slot.known = true;
        // The map owns the transfer from here; one per key at most, since inFlight keeps a key
        // from starting twice.
        transfers[key] = std::move(transfer);
        ++inFlight;
    }
    return next;
}

// Turns an ended transfer into a cause text or a reply outside the lock, then updates the slot
// under it. Causes are checked in order: a reply too large, a transport error, a failure text in a
// well-formed reply whatever the HTTP status, a status other than 200, then a malformed reply.
// Only a 200 with a well-formed reply and no failure text is an answer.
void TrackerClient::Core::finish(AnnounceInFlight& transfer, CURLcode code) {
    long status = 0;
    long osError = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_OS_ERRNO, &osError);

    std::string cause;
    bool refused = false; // the tracker answered no: it does not list us
    std::optional<tracker::Reply> reply;
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        cause = "reply too large";
    } else if (code != CURLE_OK) {
        cause = transportCause(code, osError);
    } else {
        const tracker::ParsedReply parsed = tracker::parseReply(transfer.body, options.limits);
        refused = parsed.ok && !parsed.reply.failure.empty();
        if (refused)
            cause = parsed.reply.failure; // whatever the status says
        else if (status != 200)
            cause = "HTTP " + std::to_string(status);
        else if (!parsed.ok)
            cause = "bad reply: " + parsed.error;
        else
            reply = parsed.reply;
    }
    if (!cause.empty()) cause = "tracker: " + cause;

    const std::lock_guard lock(mutex);
    // The client-wide error follows every ended announce, so a success clears it.
    lastError = cause;
    const auto it = slots.find(transfer.key);
    if (it == slots.end()) return;
    Slot& slot = it->second;
    tracker::Standing& standing = slot.standing;
    slot.inFlight = false;
    slot.lastError = cause;
    standing.lastAt = Clock::now();
    // hold() and release() may replace the queue while an announce runs, so the front is popped
    // only if it is still the event sent. Example: a started is in flight and release() queues
    // stopped; the started's answer leaves the stopped queued.
    const bool sentFront = !standing.pending.empty() && standing.pending.front() == transfer.event;
    if (transfer.event == Event::Stopped) {
        // Said once: the tracker forgets a silent peer by itself anyway.
        if (sentFront) standing.pending.pop_front();
        // After a stop, answered or not, the tracker is taken not to list us, and failures count
        // from zero for what follows.
        slot.known = false;
        standing.failures = 0;
        if (!slot.held()) {
            slots.erase(it);
            return;
        }
        // Held again meanwhile with nothing queued: a started puts the key back at the tracker.
        if (standing.pending.empty()) standing.pending.push_back(Event::Started);
        return;
    }
    if (!reply) {
        ++standing.failures;
        // A refused started leaves the key unlisted, so no stop is owed; other failures keep
        // known, as the tracker may have taken the announce.
        if (refused && transfer.event == Event::Started) slot.known = false;
    } else {
        standing.failures = 0;
        if (sentFront) standing.pending.pop_front();
        standing.interval = reply->interval;
        standing.minInterval = reply->minInterval;
        standing.wantPeers = false;
        // This engine's own share server is filtered out by its addresses and port.
        slot.peers = tracker::choosePeers(reply->peers, selfHosts, slot.port);
        ++slot.answers;
    }
    // An answer for a slot nobody holds any more leads to its stop, or to its removal when the key
    // was refused.
    if (!slot.held()) release(it);
}

// Detaches the easy handle from the multi handle; the transfer itself is freed by whoever erases
// it from the map.
void TrackerClient::Core::drop(AnnounceInFlight& transfer) {
    curl_multi_remove_handle(multi.get(), transfer.easy.get());
}

// The thread's loop. transfers belongs to this thread alone, so curl's work needs no lock; the
// lock covers reading closing and starting announces, and finish() takes it again. The loop ends
// once stopping and every slot is gone, or the stop deadline has passed.
void TrackerClient::Core::run() {
    std::map<TrackerKey, std::unique_ptr<AnnounceInFlight>> transfers;
    bool stopping = false;
    Clock::time_point stopDeadline{};
    while (true) {
        Clock::time_point next;
        {
            const std::lock_guard lock(mutex);
            if (closing && !stopping) {
                // Announces in flight are cut short; every key the tracker
                // may list us under is told `stopped`, all within the deadline.
                stopping = true;
                stopDeadline = Clock::now() + options.stopDeadline;
                for (auto& [key, transfer] : transfers) {
                    drop(*transfer);
                    if (const auto it = slots.find(key); it != slots.end())
                        it->second.inFlight = false;
                }
                transfers.clear();
                for (auto it = slots.begin(); it != slots.end();) {
                    // The iterator moves on before release(), which may erase the current slot.
                    const auto current = it++;
                    // With both holders cleared, release() turns each slot into a stop or removes
                    // it; failures count from zero for the stops.
                    current->second.shared = false;
                    current->second.downloads = 0;
                    current->second.standing.failures = 0;
                    release(current);
                }
            }
            if (stopping && (slots.empty() || Clock::now() >= stopDeadline)) break;
            next = startDue(transfers, transfers.size(), stopping, stopDeadline);
            // While stopping, the loop wakes by the deadline at the latest.
            if (stopping) next = std::min(next, stopDeadline);
        }

        int running = 0;
        // Drives every transfer without blocking; running counts those still going.
        curl_multi_perform(multi.get(), &running);
        int queued = 0;
        bool ended = false; // then what is due next is known only now
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            ended = true;
            AnnounceInFlight* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            const CURLcode code = message->data.result;
            // The key is copied first: erasing it from transfers frees the transfer it lives in.
            const TrackerKey key = transfer->key;
            // The easy handle leaves the multi before finish() reads its info and before the
            // transfer is freed.
            drop(*transfer);
            finish(*transfer, code);
            transfers.erase(key);
        }

        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // The wait is clamped to 0 to 1000 ms: due in 2500 ms waits 1000, overdue waits 0.
        const int timeout =
            static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 1000));
        // After a transfer ended the poll is skipped so startDue sees the new state at once; with
        // no wait and nothing running it is skipped too.
        if (!ended && (timeout > 0 || running > 0))
            curl_multi_poll(multi.get(), nullptr, 0, timeout, nullptr);
    }
    // Transfers the deadline cut off are detached; the map frees them when run() returns.
    for (auto& [key, transfer] : transfers) drop(*transfer);
}

// The URL and libcurl are checked before the Core is built; the thread starts only once the multi
// handle exists and gets a raw pointer to the Core, which core_ keeps alive until the join.
TrackerClient::TrackerClient(std::string announceUrl, TrackerOptions options) {
    if (!tracker::isAnnounceUrl(announceUrl))
        throw std::invalid_argument("not an http or https announce URL");
    if (!curlReady()) throw std::runtime_error("libcurl cannot start");
    core_ = std::make_shared<Core>(std::move(announceUrl), std::move(options));
    if (!core_->multi) throw std::runtime_error("libcurl cannot start");
    core_->thread = std::thread(&Core::run, core_.get());
}

// Sets closing under the lock and wakes the thread, which sends the stops; the join waits for it
// to finish.
TrackerClient::~TrackerClient() {
    {
        const std::lock_guard lock(core_->mutex);
        core_->closing = true;
        core_->wake();
    }
    core_->thread.join();
}

void TrackerClient::announceShare(const TrackerKey& key, std::uint16_t port) {
    const std::lock_guard lock(core_->mutex);
    if (core_->closing) return;
    // try_emplace leaves an existing slot, with its standing and peers, as it is.
    auto [it, fresh] = core_->slots.try_emplace(key);
    Slot& slot = it->second;
    if (fresh) slot.standing = tracker::freshStanding(core_->options.limits);
    // A stop still queued is called off before the key counts as shared again.
    Core::hold(slot);
    slot.shared = true;
    slot.port = port;
    core_->wake();
}

void TrackerClient::withdrawShare(const TrackerKey& key) {
    const std::lock_guard lock(core_->mutex);
    if (core_->closing) return;
    const auto it = core_->slots.find(key);
    // Withdrawing a key that is not shared changes nothing, so a second withdraw releases nothing.
    if (it == core_->slots.end() || !it->second.shared) return;
    it->second.shared = false;
    core_->release(it);
}

// Counts the download as one more holder of the slot; the returned handle gives that back when
// stopped or destroyed. During shutdown an inactive handle is returned.
TrackerDownload TrackerClient::startDownload(const TrackerKey& key, std::uint16_t port,
                                             std::int64_t left) {
    {
        const std::lock_guard lock(core_->mutex);
        if (core_->closing) return {};
        auto [it, fresh] = core_->slots.try_emplace(key);
        Slot& slot = it->second;
        if (fresh) slot.standing = tracker::freshStanding(core_->options.limits);
        Core::hold(slot);
        ++slot.downloads;
        slot.port = port;
        slot.left = left;
        core_->wake();
    }
    // Built outside the lock; it shares the Core, so it stays valid after the client is gone.
    return TrackerDownload(core_, key);
}

std::string TrackerClient::lastError() const {
    const std::lock_guard lock(core_->mutex);
    return core_->lastError;
}

std::string TrackerClient::lastError(const TrackerKey& key) const {
    return core_->read<std::string>(key, [](const Slot& slot) { return slot.lastError; });
}

std::vector<std::string> TrackerClient::peers(const TrackerKey& key) const {
    return core_->read<std::vector<std::string>>(key, [](const Slot& slot) { return slot.peers; });
}

std::uint64_t TrackerClient::answers(const TrackerKey& key) const {
    return core_->read<std::uint64_t>(key, [](const Slot& slot) { return slot.answers; });
}

// True exactly while a slot exists for the key.
bool TrackerClient::announcing(const TrackerKey& key) const {
    return core_->read<bool>(key, [](const Slot&) { return true; });
}

const PeerId& TrackerClient::peerId() const {
    return core_->peerId;
}

TrackerDownload::TrackerDownload(std::shared_ptr<TrackerClient::Core> core, const TrackerKey& key)
    : core_(std::move(core)), key_(key), active_(true) {}

TrackerDownload::~TrackerDownload() {
    stopped();
}

// The moved-from handle is left inactive, so its destructor sends nothing.
TrackerDownload::TrackerDownload(TrackerDownload&& other) noexcept
    : core_(std::move(other.core_)), key_(other.key_),
      active_(std::exchange(other.active_, false)) {}

TrackerDownload& TrackerDownload::operator=(TrackerDownload&& other) noexcept {
    if (this != &other) {
        // The handle being overwritten lets go of its own key first.
        stopped();
        core_ = std::move(other.core_);
        key_ = other.key_;
        active_ = std::exchange(other.active_, false);
    }
    return *this;
}

// Only records the figures, without a wake; they go out with the next announce whenever it is due.
void TrackerDownload::update(std::int64_t left, std::int64_t downloaded) {
    if (!active_) return;
    const std::lock_guard lock(core_->mutex);
    const auto it = core_->slots.find(key_);
    if (core_->closing || it == core_->slots.end()) return;
    it->second.left = left;
    it->second.downloaded = downloaded;
}

void TrackerDownload::wantPeers() {
    if (!active_) return;
    const std::lock_guard lock(core_->mutex);
    const auto it = core_->slots.find(key_);
    if (core_->closing || it == core_->slots.end()) return;
    it->second.standing.wantPeers = true;
    core_->wake();
}

void TrackerDownload::completed() {
    if (!active_) return;
    const std::lock_guard lock(core_->mutex);
    const auto it = core_->slots.find(key_);
    if (core_->closing || it == core_->slots.end()) return;
    Slot& slot = it->second;
    slot.left = 0;
    std::deque<Event>& pending = slot.standing.pending;
    // Queued once, however often this is called.
    if (std::find(pending.begin(), pending.end(), Event::Completed) == pending.end())
        pending.push_back(Event::Completed);
    core_->wake();
}

void TrackerDownload::stopped() {
    // The exchange makes every later call, the destructor's included, do nothing, even when
    // closing keeps this one from releasing.
    if (!std::exchange(active_, false)) return;
    const std::lock_guard lock(core_->mutex);
    const auto it = core_->slots.find(key_);
    if (core_->closing || it == core_->slots.end()) return;
    // One holder less; release() tells the tracker only if neither another download nor the
    // registration remains.
    --it->second.downloads;
    core_->release(it);
}

std::vector<std::string> TrackerDownload::peers() const {
    // A default-built or moved-from handle has no Core and answers empty.
    if (!core_) return {};
    return core_->read<std::vector<std::string>>(key_, [](const Slot& slot) { return slot.peers; });
}

std::uint64_t TrackerDownload::answers() const {
    if (!core_) return 0;
    return core_->read<std::uint64_t>(key_, [](const Slot& slot) { return slot.answers; });
}

std::string TrackerDownload::lastError() const {
    if (!core_) return {};
    return core_->read<std::string>(key_, [](const Slot& slot) { return slot.lastError; });
}

} // namespace quarn::engine
