#include "tests/support/rate_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quarn::test {

TokenBucket::TokenBucket(double bytesPerSecond, double burst, Clock::time_point start)
    : rate_(bytesPerSecond), burst_(burst), tokens_(burst), last_(start) {}

void TokenBucket::advance(Clock::time_point now) {
    if (now <= last_) return;
    tokens_ =
        std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
}

std::chrono::nanoseconds TokenBucket::until(int64_t bytes) const {
    const double missing = std::min(static_cast<double>(bytes), burst_) - tokens_;
    if (missing <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(missing / rate_ * 1e9)));
}

namespace {

using Clock = std::chrono::steady_clock;

// One connection's turn: small enough that dozens of connections each get
// theirs within a few milliseconds at a few MB/s.
constexpr int64_t kQuantum = 16 * 1024;
// What each direction of a connection holds before the relay stops reading
// from its source, so a slow reader backs the server up instead of the
// relay's memory.
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kRefillAt = kBufferSize / 4;

class Buffer {
public:
    bool empty() const { return head_ == tail_; }
    bool full() const { return tail_ - head_ == data_.size(); }
    std::size_t size() const { return tail_ - head_; }
    std::size_t room() const { return data_.size() - size(); }
    const char* data() const { return data_.data() + head_; }
    void consume(std::size_t n) {
        head_ += n;
        if (head_ == tail_) head_ = tail_ = 0;
    }
    // Reads what `fd` has into the free room: >0 bytes, 0 at its end, -1 on
    // an error (errno says which; EAGAIN: nothing yet).
    ssize_t fill(int fd) {
        if (tail_ == data_.size() && head_ > 0) {
            std::memmove(data_.data(), data_.data() + head_, tail_ - head_);
            tail_ -= head_;
            head_ = 0;
        }
        const ssize_t n = ::recv(fd, data_.data() + tail_, data_.size() - tail_, 0);
        if (n > 0) tail_ += static_cast<std::size_t>(n);
        return n;
    }

private:
    std::vector<char> data_ = std::vector<char>(kBufferSize);
    std::size_t head_ = 0, tail_ = 0;
};

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

struct RateRelay::Pair {
    Fd client, upstream;
    Buffer up, down;          // client->upstream, upstream->client
    bool connecting = true;   // upstream's connect not finished yet
    bool clientEnded = false; // the client sent its last byte
    bool upstreamEnded = false;
    bool clientShut = false; // our write side towards each, once its data is out
    bool upstreamShut = false;
    bool clientBlocked = false; // the client's socket is full: wait for POLLOUT
    bool dead = false;

    bool finished() const { return dead || (clientShut && upstreamShut); }

    // Sends what the client wrote on to the upstream: unlimited.
    void pushUp() {
        while (!connecting && !up.empty()) {
            const ssize_t n = ::send(upstream.get(), up.data(), up.size(), MSG_NOSIGNAL);
            if (n > 0) {
                up.consume(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && wouldBlock(errno)) return;
            dead = true;
            return;
        }
    }

    // Half-closes towards a side once its source ended and all is passed on.
    void closeWhereDone() {
        if (clientEnded && up.empty() && !connecting && !upstreamShut) {
            ::shutdown(upstream.get(), SHUT_WR);
            upstreamShut = true;
        }
        if (upstreamEnded && down.empty() && !clientShut) {
            ::shutdown(client.get(), SHUT_WR);
            clientShut = true;
        }
    }
};

namespace {

// Listens on 127.0.0.1:port, a free one for 0; `port` becomes the one taken.
int listenOnLoopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("rate relay: socket: " + std::string(strerror(errno)));
    // A fixed port is taken again though the last run's connections linger.
    const int on = 1;
    if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("rate relay: cannot listen: " + std::string(strerror(error)));
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A non-blocking connect to 127.0.0.1:port, or -1.
int connectUpstream(uint16_t port, bool& connecting) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        connecting = false;
        return fd;
    }
    if (errno == EINPROGRESS) {
        connecting = true;
        return fd;
    }
    ::close(fd);
    return -1;
}

} // namespace

RateRelay::RateRelay(uint16_t upstreamPort, double bytesPerSecond, uint16_t listenPort)
    : upstreamPort_(upstreamPort), rate_(bytesPerSecond), port_(listenPort) {
    if (!(bytesPerSecond > 0)) throw std::invalid_argument("rate relay: the rate must be positive");
    listener_ = Fd(listenOnLoopback(port_));
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0)
        throw std::runtime_error("rate relay: eventfd: " + std::string(strerror(errno)));
    thread_ = std::thread([this] { run(); });
}

RateRelay::~RateRelay() {
    const uint64_t one = 1;
    if (::write(wake_.get(), &one, sizeof one) < 0) {
        // An eventfd write fails only on overflow, which one write cannot cause.
    }
    if (thread_.joinable()) thread_.join();
}

void RateRelay::run() {
    TokenBucket bucket(rate_, static_cast<double>(kBurst), Clock::now());
    std::vector<std::unique_ptr<Pair>> pairs;
    std::size_t next = 0; // whose turn comes first in the next round
    std::vector<pollfd> fds;
    for (;;) {
        // What each descriptor waits for; an fd with nothing to wait for is
        // left out, so a closed socket whose data cannot move yet does not
        // wake the loop over and over.
        fds.assign({{wake_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}});
        bool tokensWanted = false;
        for (const auto& p : pairs) {
            short clientEvents = 0, upstreamEvents = 0;
            if (!p->clientEnded && !p->up.full()) clientEvents |= POLLIN;
            if (p->clientBlocked) clientEvents |= POLLOUT;
            // The server is read in large gulps: each read wakes the loop.
            if (!p->upstreamEnded && p->down.room() >= kRefillAt && !p->connecting)
                upstreamEvents |= POLLIN;
            if (p->connecting || !p->up.empty()) upstreamEvents |= POLLOUT;
            if (!p->down.empty() && !p->clientBlocked) tokensWanted = true;
            fds.push_back({clientEvents ? p->client.get() : -1, clientEvents, 0});
            fds.push_back({upstreamEvents ? p->upstream.get() : -1, upstreamEvents, 0});
        }
        timespec timeout{};
        const timespec* wait = nullptr;
        if (tokensWanted) {
            const auto ns = bucket.until(kQuantum).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
            timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &timeout;
        }
        if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;

        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd =
                    ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                auto p = std::make_unique<Pair>();
                p->client = Fd(fd);
                p->upstream = Fd(connectUpstream(upstreamPort_, p->connecting));
                if (p->upstream.get() < 0) continue; // the client sees its connection close
                pairs.push_back(std::move(p));
            }
        }

        // The pairs polled for: those accepted just now come after them.
        for (std::size_t j = 0; j < (fds.size() - 2) / 2; ++j) {
            Pair& p = *pairs[j];
            const short c = fds[2 + 2 * j].revents, u = fds[3 + 2 * j].revents;
            // A hang-up too: the next send finds out what became of the client.
            if (c & (POLLOUT | POLLHUP | POLLERR)) p.clientBlocked = false;
            if ((c & (POLLIN | POLLHUP | POLLERR)) && !p.clientEnded) {
                const ssize_t n = p.up.fill(p.client.get());
                if (n == 0)
                    p.clientEnded = true;
                else if (n < 0 && !wouldBlock(errno))
                    p.dead = true;
            }
            if (p.connecting && (u & (POLLOUT | POLLERR | POLLHUP))) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(p.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) p.dead = true;
                p.connecting = false;
            }
            if ((u & (POLLIN | POLLHUP | POLLERR)) && !p.upstreamEnded && !p.connecting) {
                const ssize_t n = p.down.fill(p.upstream.get());
                if (n == 0)
                    p.upstreamEnded = true;
                else if (n < 0 && !wouldBlock(errno))
                    p.dead = true;
            }
            if (!p.dead) p.pushUp();
        }

        // The capped direction: rounds of at most a quantum each, starting
        // after whoever was served last, until the budget or the data runs out.
        bucket.advance(Clock::now());
        for (bool moved = true; moved && bucket.available() > 0 && !pairs.empty();) {
            moved = false;
            for (std::size_t k = 0; k < pairs.size() && bucket.available() > 0; ++k) {
                const std::size_t i = (next + k) % pairs.size();
                Pair& p = *pairs[i];
                if (p.dead || p.clientBlocked || p.down.empty()) continue;
                // A whole turn or none, so sends stay large and few.
                const auto chunk = static_cast<std::size_t>(
                    std::min<int64_t>(kQuantum, static_cast<int64_t>(p.down.size())));
                if (bucket.available() < static_cast<int64_t>(chunk)) continue;
                const ssize_t n = ::send(p.client.get(), p.down.data(), chunk, MSG_NOSIGNAL);
                if (n > 0) {
                    p.down.consume(static_cast<std::size_t>(n));
                    bucket.spend(n);
                    bytesDown_ += n;
                    moved = true;
                    next = i + 1;
                } else if (n < 0 && wouldBlock(errno)) {
                    p.clientBlocked = true;
                } else {
                    p.dead = true;
                }
            }
        }

        for (auto& p : pairs)
            if (!p->dead) p->closeWhereDone();
        const std::size_t before = pairs.size();
        std::erase_if(pairs, [](const std::unique_ptr<Pair>& p) { return p->finished(); });
        if (pairs.size() != before || next >= pairs.size())
            next = pairs.empty() ? 0 : next % pairs.size();
    }
}

} // namespace quarn::test
