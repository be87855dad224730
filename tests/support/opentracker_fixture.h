// A private opentracker for tests: a free loopback port (TCP for HTTP, the
// same number over UDP so it never takes the default one), a temporary
// directory it runs in, and a whitelist of the keys it may track.
//
// Run as root, opentracker changes its root to that directory and becomes
// nobody, so the directory and the whitelist are made readable to all; run
// as anyone else it stays in the directory as that user. The whitelist is
// named relative to the directory, which both readings share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quarn::test {

class OpentrackerServer {
public:
    OpentrackerServer() = default;
    ~OpentrackerServer();
    OpentrackerServer(const OpentrackerServer&) = delete;
    OpentrackerServer& operator=(const OpentrackerServer&) = delete;

    // `whitelist`: keys as 40 hex digits. Returns once the tracker answers
    // for them. Throws std::runtime_error naming the problem (no opentracker
    // installed, its own error output, no answer in time).
    void start(const std::vector<std::string>& whitelist);
    void stop(); // SIGTERM, then reaps it
    bool running() const { return pid_ > 0; }

    uint16_t port() const { return port_; }
    std::string announceUrl() const; // http://127.0.0.1:PORT/announce

    // The body of GET `target` ("/announce?..."), read to the end; empty
    // when nothing answers.
    std::string get(const std::string& target) const;

private:
    void cleanup();

    std::filesystem::path dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Where opentracker lives (PATH, then /usr/bin); throws with a clear message
// if it is not installed, so a suite needing it fails instead of skipping.
std::filesystem::path findOpentracker();

// A key's 20 bytes from its 40 hex digits, percent-encoded for a query.
std::string encodedKey(const std::string& hex);

} // namespace quarn::test
