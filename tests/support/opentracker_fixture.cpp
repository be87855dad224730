/*
 * Runs a private opentracker limited to a whitelist of 40-hex-digit keys: start writes the
 * whitelist plus a probe key into a fresh directory, spawns the tracker in its own process group
 * on a loopback port free over TCP and UDP, and returns only once a `started` announce for every
 * key is answered with an interval. get is a small HTTP/1.0 client for those probes that returns
 * the response body. stop signals the group and reaps it; the destructor stops and then removes
 * the directory.
 */
#include "tests/support/opentracker_fixture.h"

#include "tests/support/files.h"
#include "tests/support/sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quarn::test {
namespace fs = std::filesystem;

namespace {

constexpr auto kStartDeadline = std::chrono::seconds(60); // only a hang fails it
// Whitelisted last with every start: an answer for it tells our tracker
// (not another program on the port) is up and has read its list.
constexpr const char* kProbeKey = "51756172e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5";

// An announce for `key` from a peer nobody else is. opentracker checks its
// whitelist for every event but `stopped`, so `started` is the question,
// and the `stopped` after it takes the peer back.
std::string probeTarget(const std::string& key, const char* event) {
    // The peer_id is 20 characters, the length BitTorrent peer ids take; left=0 announces a
    // complete copy.
    return "/announce?info_hash=" + encodedKey(key) +
           "&peer_id=-QNTEST-probeprobepr&port=1&left=0&compact=1&event=" + event;
}

bool udpFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The socket closes at once, so the port is known free only at this moment; start retries on a
    // clash.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A port free over TCP and UDP alike.
uint16_t freeTcpAndUdpPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const uint16_t port = freeLoopbackPort();
        // Each candidate from freeLoopbackPort is kept only if a UDP bind on it also succeeds;
        // after 50 misses this throws.
        if (udpFree(port)) return port;
    }
    throw std::runtime_error("opentracker fixture: no loopback port free over TCP and UDP");
}

} // namespace

fs::path findOpentracker() {
    return findProgram("opentracker", "/usr/bin/opentracker");
}

std::string encodedKey(const std::string& hex) {
    // Only the length is checked: each pair of digits becomes one percent-encoded byte, e.g.
    // "0aff..." starts "%0a%ff".
    if (hex.size() != 40) throw std::invalid_argument("a key is 40 hex digits: " + hex);
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += "%" + hex.substr(i, 2);
    return out;
}

OpentrackerServer::~OpentrackerServer() {
    stop();
    cleanup();
}

std::string OpentrackerServer::announceUrl() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

void OpentrackerServer::start(const std::vector<std::string>& whitelist) {
    if (running()) throw std::runtime_error("opentracker already started");
    const fs::path binary = findOpentracker();
    cleanup();
    dir_ = makeTempDir("quarn-opentracker");
    std::vector<std::string> keys = whitelist;
    // Appended after the caller's keys, so readiness is checked for them first and for the probe
    // last.
    keys.emplace_back(kProbeKey);
    std::string list;
    for (const std::string& key : keys) list += key + "\n";
    writeFile(dir_ / "whitelist", list);
    // As root it reads them as nobody, from inside the directory.
    ::chmod(dir_.c_str(), 0755);
    ::chmod((dir_ / "whitelist").c_str(), 0644);

    std::string errors;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The same port goes to -p and -P, hence one free over both TCP and UDP.
        port_ = freeTcpAndUdpPort();
        const std::string program = binary.string(), portText = std::to_string(port_),
                          dirText = dir_.string(), log = (dir_ / "opentracker.log").string();
        const char* argv[] = {program.c_str(),  "-i", "127.0.0.1",      "-p",
                              portText.c_str(), "-P", portText.c_str(), "-d",
                              dirText.c_str(),  "-w", "whitelist",      nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard output and error both go to the log that start reads when the tracker fails;
        // standard input is /dev/null.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The child starts inside the directory, where the relative "whitelist" argument names the
        // file; addchdir_np is a glibc extension.
        posix_spawn_file_actions_addchdir_np(&actions, dirText.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // A new group led by the child, so stop's signals to -pid_ reach all of its processes.
        posix_spawnattr_setpgroup(&attr, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr,
                                   const_cast<char* const*>(argv), environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot run " + program + ": " + std::strerror(rc));
        pid_ = pid;

        const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            // opentracker answers before it has read its whitelist, refusing
            // every key meanwhile: each must be taken.
            if (acceptsConnections(port_) &&
                std::all_of(keys.begin(), keys.end(), [&](const std::string& key) {
                    const bool taken =
                        get(probeTarget(key, "started")).find("interval") != std::string::npos;
                    if (taken) get(probeTarget(key, "stopped"));
                    return taken;
                }))
                return;
            int status = 0;
            // The tracker exited: reaped here so stop does nothing, and the log is read below.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // polling, with a deadline
        }
        errors = readFile(dir_ / "opentracker.log");
        // Still running here means the deadline passed, so it is stopped and reported without
        // another attempt.
        if (running()) {
            stop();
            errors += "\n(no answer for a whitelisted key within " +
                      std::to_string(kStartDeadline.count()) + " s)";
            break;
        }
        // Only a port clash in the log leads to another attempt with a new port.
        if (errors.find("Address already in use") == std::string::npos) break;
    }
    throw std::runtime_error("opentracker did not start:\n" + errors);
}

void OpentrackerServer::stop() {
    if (!running()) return;
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::kill(-pid_, SIGKILL); // stragglers of its group, if any
    pid_ = -1;
}

std::string OpentrackerServer::get(const std::string& target) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    std::string response;
    // HTTP/1.0 makes the server close the connection after its answer, which ends the read loop.
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{fd, POLLIN, 0};
            // Waits in 100 ms slices so the 5 s deadline is checked even when nothing arrives.
            if (::poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    const std::size_t body = response.find("\r\n\r\n");
    // The body is what follows the first blank line; a response without one, or no response at
    // all, gives an empty string.
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

void OpentrackerServer::cleanup() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
    dir_.clear();
}

} // namespace quarn::test
