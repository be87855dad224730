// The rate relay as a program, for the demo: nginx's own limit is per
// request, so a client asking for large pieces over many connections gets
// far more than it; in front of nginx, this caps the total whatever the
// requests.
//   rate_relay LISTEN_PORT UPSTREAM_PORT BYTES_PER_SECOND
// Both ports on 127.0.0.1; runs until SIGINT or SIGTERM.
#include "tests/support/rate_relay.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <signal.h>
#include <string>

namespace {

long long number(const char* text, long long low, long long high) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return -1;
    return value;
}

} // namespace

int main(int argc, char** argv) {
    const long long listen = argc == 4 ? number(argv[1], 1, 65535) : -1;
    const long long upstream = argc == 4 ? number(argv[2], 1, 65535) : -1;
    const long long rate = argc == 4 ? number(argv[3], 1, 1LL << 40) : -1;
    if (listen < 0 || upstream < 0 || rate < 0) {
        std::fprintf(stderr, "usage: rate_relay LISTEN_PORT UPSTREAM_PORT BYTES_PER_SECOND\n");
        return 2;
    }
    // Blocked before the relay's thread starts, so only sigwait sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    try {
        const quarn::test::RateRelay relay(static_cast<uint16_t>(upstream),
                                           static_cast<double>(rate),
                                           static_cast<uint16_t>(listen));
        std::printf("rate_relay: 127.0.0.1:%u -> 127.0.0.1:%u at %lld bytes/s\n", relay.port(),
                    static_cast<unsigned>(upstream), rate);
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
