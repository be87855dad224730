// A TCP relay that caps what a server sends in all: nginx limits each
// request (and lets each one's first second out at once), so a crowd asking
// for many pieces at once gets far more than the rate. Put in front of the
// server, the relay makes the server's total to its clients one budget,
// shared round-robin between connections; what the clients send is not
// limited.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unistd.h>

namespace quarn::test {

// The budget: tokens accrue at `bytesPerSecond` up to `burst`, starting full.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;

    TokenBucket(double bytesPerSecond, double burst, Clock::time_point start);
    void advance(Clock::time_point now);
    int64_t available() const { return static_cast<int64_t>(tokens_); }
    void spend(int64_t bytes) { tokens_ -= static_cast<double>(bytes); }
    // How long from the last advance until `bytes` are available (at most
    // the burst's worth are ever waited for).
    std::chrono::nanoseconds until(int64_t bytes) const;

private:
    double rate_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

class RateRelay {
public:
    // Listens on 127.0.0.1:listenPort (0: a free port) and starts relaying
    // at once; throws std::runtime_error when it cannot listen.
    RateRelay(uint16_t upstreamPort, double bytesPerSecond, uint16_t listenPort = 0);
    ~RateRelay(); // closes every connection
    RateRelay(const RateRelay&) = delete;
    RateRelay& operator=(const RateRelay&) = delete;

    uint16_t port() const { return port_; }
    // Bytes sent to clients since the start.
    int64_t bytesDown() const { return bytesDown_.load(); }

    // At most this much leaves in one go, so a crowd of connections arriving
    // together cannot beat the rate by more than a few pieces' worth of
    // packets.
    static constexpr int64_t kBurst = 64 * 1024;

private:
    class Fd {
    public:
        explicit Fd(int fd = -1) : fd_(fd) {}
        ~Fd() { reset(); }
        Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        Fd& operator=(Fd&& other) noexcept {
            if (this != &other) {
                reset();
                fd_ = other.fd_;
                other.fd_ = -1;
            }
            return *this;
        }
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        int get() const { return fd_; }
        void reset() {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }

    private:
        int fd_;
    };
    struct Pair;

    void run();

    uint16_t upstreamPort_;
    double rate_;
    Fd listener_;
    Fd wake_; // an eventfd: the destructor's "stop"
    uint16_t port_ = 0;
    std::atomic<int64_t> bytesDown_{0};
    std::thread thread_;
};

} // namespace quarn::test
