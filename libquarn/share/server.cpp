#include "libquarn/share/server.h"

#include "libquarn/share/server_impl.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <utility>
#include <vector>

namespace quarn::engine {
namespace {

using namespace std::chrono_literals;

// Pieces one connection sends (or reads) before the next one gets its turn.
constexpr int kPiecesPerTurn = 4;
// The most we read and drop from a peer while closing on it.
constexpr std::size_t kLingerDiscard = std::size_t{64} * 1024;
// After running out of descriptors, accepting waits this long.
constexpr auto kAcceptPause = 100ms;
// Descriptors left to the rest of the process when the limit is raised.
constexpr rlim_t kSpareDescriptors = 512;
constexpr int kAcceptsPerTurn = 64;
constexpr int kEventsPerWait = 256;

constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;

} // namespace

void ShareServer::Impl::run() noexcept {
    std::array<epoll_event, kEventsPerWait> events{};
    for (;;) {
        int timeout = -1;
        const ShareClock::time_point before = ShareClock::now();
        ShareClock::time_point wake = nextSweep;
        if (!waitingForBudget.empty())
            wake = std::min(wake, budget->readyAt(budget->quantum(), before));
        if (acceptResumes) wake = std::min(wake, *acceptResumes);
        if (!runnable.empty()) {
            timeout = 0;
        } else if (wake != ShareClock::time_point::max()) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - before).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
        }
        const int n = ::epoll_wait(epoll.get(), events.data(), kEventsPerWait, timeout);
        const ShareClock::time_point now = ShareClock::now();
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kWakeId) return;
            if (id == kListenerId) {
                try {
                    acceptAll(now);
                } catch (...) {
                    // Out of memory: the connection being taken goes with its
                    // descriptor; the listener wakes us again for the others.
                }
                continue;
            }
            const auto it = connections.find(id);
            if (it == connections.end()) continue;
            PeerConnection& c = *it->second;
            const std::uint32_t e = events[i].events;
            if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.readable = true;
            if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) c.writable = true;
            schedule(c);
        }
        if (acceptResumes && now >= *acceptResumes) {
            acceptResumes.reset();
            epoll_event listen{};
            listen.events = EPOLLIN;
            listen.data.u64 = kListenerId;
            ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listener.get(), &listen);
        }
        releaseBudgetWaiters(now);
        runTurns(now);
        if (now >= nextSweep) sweep(now);
    }
}

void ShareServer::Impl::acceptAll(ShareClock::time_point now) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        UniqueFd socket(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&address), &length,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Level-triggered, the listener would wake us at once again:
                // it sleeps until descriptors may have come free.
                epoll_event none{};
                none.data.u64 = kListenerId;
                ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, listener.get(), &none);
                acceptResumes = now + kAcceptPause;
            }
            return;
        }
        auto c = std::make_unique<PeerConnection>();
        c->id = nextId++;
        c->socket = std::move(socket);
        c->addressKey = shareAddressKey(address);
        c->peerKey = c->addressKey;
        c->host = peerHost(address);
        c->headSince = now;
        c->lastActivity = now;
        const ShareAdmission::Verdict verdict = admission.admit(c->addressKey);
        if (verdict == ShareAdmission::Verdict::Drop) continue;
        PeerConnection& added = *connections.emplace(c->id, std::move(c)).first->second;
        const int one = 1;
        ::setsockopt(added.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Unbounded, the kernel grows a send buffer to megabytes, every byte
        // copied by this thread, for a peer that never reads as for one that
        // does; bounded, a peer that stops reading holds its own receive
        // buffer and this much more. EPOLLOUT comes once half of it has gone.
        ::setsockopt(added.socket.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kShareUnsentLimit,
                     sizeof kShareUnsentLimit);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.u64 = added.id;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, added.socket.get(), &event) != 0) {
            close(added.id);
            continue;
        }
        if (verdict == ShareAdmission::Verdict::Refuse) {
            // Told at once, without reading its request.
            added.phase = PeerPhase::Answer;
            added.headSince.reset();
            startAnswer(added, route::tooManyConnections(), {});
        }
        noteDeadline(added);
    }
}

void ShareServer::Impl::schedule(PeerConnection& c) {
    if (c.queued || c.waitingForBudget) return;
    c.queued = true;
    runnable.push_back(c.id);
}

void ShareServer::Impl::runTurns(ShareClock::time_point now) {
    // One turn each for those queued now; whoever wants more goes to the back.
    for (std::size_t n = runnable.size(); n > 0; --n) {
        const std::uint64_t id = runnable.front();
        runnable.pop_front();
        const auto it = connections.find(id);
        if (it == connections.end()) continue;
        PeerConnection& c = *it->second;
        c.queued = false;
        Progress progress = Progress::Closed;
        try {
            progress = step(c, now);
        } catch (...) {
            // Out of memory for this one's answer: it is closed, the others go on.
        }
        if (progress == Progress::Closed) {
            close(id);
            continue;
        }
        if (progress == Progress::Again) schedule(c);
        noteDeadline(c);
    }
}

void ShareServer::Impl::releaseBudgetWaiters(ShareClock::time_point now) {
    if (waitingForBudget.empty()) return;
    // As many as there are quanta, each taking one, in the peers' turns; the
    // rest wait for the next ones.
    for (std::int64_t ready = budget->quantaReady(now); ready > 0; --ready) {
        const std::optional<std::uint64_t> id = waitingForBudget.next();
        if (!id) return;
        const auto it = connections.find(*id);
        if (it == connections.end()) continue;
        it->second->waitingForBudget = false;
        it->second->lastActivity = now;
        schedule(*it->second);
    }
}

ShareClock::time_point ShareServer::Impl::deadline(const PeerConnection& c) const {
    switch (c.phase) {
    case PeerPhase::Head: {
        ShareClock::time_point d = c.lastActivity + timeouts.idle;
        if (c.headSince) d = std::min(d, *c.headSince + timeouts.head);
        return d;
    }
    case PeerPhase::Answer:
        return c.waitingForBudget ? ShareClock::time_point::max() : c.lastActivity + timeouts.idle;
    case PeerPhase::Linger: return c.lingerSince + timeouts.linger;
    }
    return ShareClock::time_point::max();
}

void ShareServer::Impl::sweep(ShareClock::time_point now) {
    nextSweep = ShareClock::time_point::max();
    std::vector<std::uint64_t> expired;
    for (const auto& [id, c] : connections) {
        const ShareClock::time_point d = deadline(*c);
        if (d <= now)
            expired.push_back(id);
        else
            nextSweep = std::min(nextSweep, d);
    }
    for (const std::uint64_t id : expired) close(id);
    nextSweep = std::min(nextSweep, mappings.sweep(now));
}

void ShareServer::Impl::close(std::uint64_t id) {
    const auto it = connections.find(id);
    if (it == connections.end()) return;
    PeerConnection& c = *it->second;
    if (c.counted) admission.leave(c.addressKey, c.phase == PeerPhase::Linger);
    if (c.waitingForBudget) waitingForBudget.leave(c.peerKey, c.id);
    releaseSlot(c);
    c.out.clear(blocks);
    connections.erase(it); // the descriptor goes, and with it the epoll entry
}

Progress ShareServer::Impl::step(PeerConnection& c, ShareClock::time_point now) {
    for (int reads = 0;;) {
        switch (c.phase) {
        case PeerPhase::Head: {
            const http::HeadScan scan = c.scanner.scan(c.in);
            if (scan.kind == http::HeadScan::Kind::Complete) {
                handleHead(c, scan.length);
                continue;
            }
            if (scan.kind == http::HeadScan::Kind::TooLarge) {
                c.in.clear();
                c.phase = PeerPhase::Answer;
                startAnswer(c, route::refusal(scan.status), {});
                continue;
            }
            if (!c.readable) return Progress::Wait;
            if (reads++ == kPiecesPerTurn) return Progress::Again;
            if (!readHead(c, now)) return Progress::Closed;
            continue;
        }
        case PeerPhase::Answer: {
            if (!c.writable) return Progress::Wait;
            const Progress progress = send(c, now);
            if (progress != Progress::Again || c.phase == PeerPhase::Answer) return progress;
            continue; // answered: on to the next request, or to closing
        }
        case PeerPhase::Linger: return drainLinger(c) ? Progress::Wait : Progress::Closed;
        }
    }
}

bool ShareServer::Impl::readHead(PeerConnection& c, ShareClock::time_point now) {
    // One byte past the limit is enough to tell a head too large.
    const std::size_t room = http::kMaxHead + 1 - std::min(c.in.size(), http::kMaxHead);
    const ssize_t n = ::recv(c.socket.get(), scratch.data(), room, 0);
    if (n > 0) {
        if (!c.headSince) c.headSince = now; // a new request begins
        c.in.append(scratch.data(), static_cast<std::size_t>(n));
        c.lastActivity = now;
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        c.readable = false;
        return true;
    }
    return n < 0 && errno == EINTR; // the peer left, or its connection failed
}

void ShareServer::Impl::handleHead(PeerConnection& c, std::size_t length) {
    const http::Parsed parsed = http::parseRequest(std::string_view(c.in).substr(0, length));
    c.in.erase(0, length);
    c.scanner.reset();
    c.headSince.reset();
    c.phase = PeerPhase::Answer;
    answer(c, parsed);
    // Nothing after a head we refuse is read as a request.
    if (c.closeAfter) c.in.clear();
}

Progress ShareServer::Impl::send(PeerConnection& c, ShareClock::time_point now) {
    const std::uint64_t before = c.out.sent();
    const Outgoing::Sent sent = c.out.send(c.socket.get(), budget ? &*budget : nullptr, now, blocks,
                                           budget ? 1 : kPiecesPerTurn);
    if (c.out.sent() != before) c.lastActivity = now;
    switch (sent) {
    case Outgoing::Sent::Done: return finishAnswer(c, now) ? Progress::Again : Progress::Closed;
    case Outgoing::Sent::Blocked: c.writable = false; return Progress::Wait;
    case Outgoing::Sent::Again: return Progress::Again;
    case Outgoing::Sent::Budget:
        c.waitingForBudget = true;
        waitingForBudget.wait(c.peerKey, c.id);
        return Progress::Wait;
    case Outgoing::Sent::Changed: {
        // Cut before its length, and out of the registry.
        const FileBody& body = *c.out.body();
        registry.forget(body.site, body.hash, body.registered.generation);
        mappings.drop(body.site, body.hash, body.registered.generation);
        return Progress::Closed;
    }
    case Outgoing::Sent::Failed: return Progress::Closed;
    }
    return Progress::Closed;
}

bool ShareServer::Impl::finishAnswer(PeerConnection& c, ShareClock::time_point now) {
    c.out.clear(blocks);
    releaseSlot(c);
    if (c.closeAfter) return startLinger(c, now);
    c.phase = PeerPhase::Head;
    c.lastActivity = now;
    // A request already here (pipelined) is due now; otherwise the next
    // one's time starts with its first byte.
    if (!c.in.empty()) c.headSince = now;
    return true;
}

bool ShareServer::Impl::startLinger(PeerConnection& c, ShareClock::time_point now) {
    if (!admission.linger(c.addressKey)) {
        c.counted = false;
        return false;
    }
    ::shutdown(c.socket.get(), SHUT_WR);
    c.phase = PeerPhase::Linger;
    c.lingerSince = now;
    c.in.clear();
    return true;
}

bool ShareServer::Impl::drainLinger(PeerConnection& c) {
    while (c.readable) {
        const ssize_t n = ::recv(c.socket.get(), scratch.data(), scratch.size(), 0);
        if (n > 0) {
            c.lingerDropped += static_cast<std::size_t>(n);
            if (c.lingerDropped > kLingerDiscard) return false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.readable = false;
            return true;
        }
        return false; // the peer closed too, or failed
    }
    return true;
}

namespace {

// Room for every connection the server takes, when the hard limit allows:
// the common soft limit of 1024 would not hold them.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = kShareConnectionLimit + kShareRefusalsPerAddress + kSpareDescriptors;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

std::unique_ptr<ShareServer> ShareServer::start(ShareRegistry& registry,
                                                const ShareSettings& settings) {
    const std::optional<ListenAddress>& listen = settings.listen;
    if (!listen) return nullptr;
    const int family = listen->address.ss_family;
    UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int one = 1;
    if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&listen->address), listen->length) !=
            0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        std::fprintf(stderr, "quarn: cannot listen on %s for sharing (%s); sharing is off\n",
                     listen->text.c_str(), std::strerror(errno));
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0)
        return nullptr;

    auto impl = std::make_unique<Impl>(registry, settings);
    impl->listener = std::move(socket);
    impl->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    impl->wakeup.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event listenEvent{}, wakeEvent{};
    listenEvent.events = EPOLLIN;
    listenEvent.data.u64 = kListenerId;
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.u64 = kWakeId;
    if (!impl->epoll || !impl->wakeup ||
        ::epoll_ctl(impl->epoll.get(), EPOLL_CTL_ADD, impl->listener.get(), &listenEvent) != 0 ||
        ::epoll_ctl(impl->epoll.get(), EPOLL_CTL_ADD, impl->wakeup.get(), &wakeEvent) != 0) {
        std::fprintf(stderr, "quarn: the share server did not start on %s (%s); sharing is off\n",
                     listen->text.c_str(), std::strerror(errno));
        return nullptr;
    }
    raiseDescriptorLimit();

    std::unique_ptr<ShareServer> server(new ShareServer);
    server->port_ =
        ntohs(family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                 : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    Impl* running = impl.get();
    impl->thread = std::thread([running] { running->run(); });
    ::pthread_setname_np(impl->thread.native_handle(), "quarn-share");
    server->impl_ = std::move(impl);
    return server;
}

ShareServer::~ShareServer() {
    // A forked child has the server's memory but not its thread: nothing
    // there to stop or join.
    if (impl_ && impl_->owner != ::getpid()) {
        static_cast<void>(impl_.release());
        return;
    }
    stop();
}

void ShareServer::stop() noexcept {
    if (!impl_ || impl_->owner != ::getpid()) return;
    std::lock_guard lock(impl_->stopMutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    const std::uint64_t one = 1;
    static_cast<void>(::write(impl_->wakeup.get(), &one, sizeof one));
    impl_->thread.join();
    impl_->connections.clear();
    impl_->listener.reset();
}

} // namespace quarn::engine
