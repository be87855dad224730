/*
 * Explains why a TCP port cannot be bound, using what /proc shows. Sockets come from the text
 * tables /proc/net/tcp and tcp6, parsed line by line. Listening sockets are matched to processes
 * by their inode, found as "socket:[N]" links under /proc/PID/fd. portTaken looks at /proc only
 * after bindError reports a failure, and builds its message from the first case that applies: a
 * listener whose processes are visible, a listener whose processes are hidden, or a connection.
 */
#include "tests/support/ports.h"

#include "tests/support/sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <unistd.h>

namespace quarn::test {
namespace {

// The kernel writes addresses as the bytes of each 32-bit word in host
// order, in hex: 0100007F is 127.0.0.1 on a little-endian machine.
bool decodeAddress(const std::string& hex, std::string& text) {
    // 8 digits is an IPv4 address and 32 are the four words of an IPv6 one; any other length is
    // refused.
    if (hex.size() != 8 && hex.size() != 32) return false;
    unsigned char bytes[16] = {};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        uint32_t value = 0;
        try {
            // A non-hex word makes stoul throw, which refuses the whole address instead of
            // decoding part of it.
            value = static_cast<uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        } catch (const std::exception&) {
            return false;
        }
        // Copying the parsed word in host order puts the bytes back as the kernel had them:
        // 0100007F becomes 7F 00 00 01 on little-endian, which inet_ntop prints as 127.0.0.1.
        std::memcpy(bytes + word * 4, &value, 4);
    }
    char out[INET6_ADDRSTRLEN] = {};
    const int family = hex.size() == 8 ? AF_INET : AF_INET6;
    if (::inet_ntop(family, bytes, out, sizeof out) == nullptr) return false;
    text = out;
    return true;
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both tables are read because an IPv6 listener on "::" can hold the port as well; a table that
// cannot be read adds nothing.
std::vector<ProcSocket> socketsOn(uint16_t port) {
    std::vector<ProcSocket> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
        for (const ProcSocket& s : parseProcNetTcp(readWhole(table)))
            if (s.port == port) found.push_back(s);
    return found;
}

// The kernel's LISTEN state, which is index 10 in tcpStateName's table.
constexpr int kListen = 0x0A;

// The processes holding any of `inodes`, in pid order.
std::vector<PortHolder> holdersOf(const std::set<unsigned long>& inodes) {
    std::vector<PortHolder> holders;
    if (inodes.empty()) return holders;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return holders;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the all-digit entries of /proc are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) continue; // gone, or another user's
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            char link[64] = {};
            const std::string path = fdDir + "/" + fd->d_name;
            // readlink writes no terminator, so the buffer is zero-filled and one byte is kept
            // back; a socket link fits well within 63 bytes.
            const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
            unsigned long inode = 0;
            if (n > 0 && std::sscanf(link, "socket:[%lu]", &inode) == 1 && inodes.count(inode)) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (!holds) continue;
        std::string name = readWhole("/proc/" + pid + "/comm");
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        holders.push_back({static_cast<pid_t>(std::stol(pid)), name});
    }
    ::closedir(proc);
    // readdir gives no order, so the holders are sorted to keep messages stable.
    std::sort(holders.begin(), holders.end(),
              [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

} // namespace

std::vector<ProcSocket> parseProcNetTcp(const std::string& text) {
    std::vector<ProcSocket> sockets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The header line has enough words but its first one, "sl", lacks the colon, so it is
        // skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode) ||
            slot.empty() || slot.back() != ':')
            continue;
        const std::size_t colon = local.find(':');
        ProcSocket s;
        try {
            if (colon == std::string::npos || !decodeAddress(local.substr(0, colon), s.local))
                continue;
            s.port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
            s.state = static_cast<int>(std::stoul(state, nullptr, 16));
            // uid and inode are decimal, unlike the address, port and state.
            s.uid = static_cast<unsigned>(std::stoul(uid));
            s.inode = std::stoul(inode);
        } catch (const std::exception&) {
            continue;
        }
        sockets.push_back(s);
    }
    return sockets;
}

std::string tcpStateName(int state) {
    static constexpr const char* kNames[] = {"?",          "ESTABLISHED", "SYN-SENT",  "SYN-RECV",
                                             "FIN-WAIT-1", "FIN-WAIT-2",  "TIME-WAIT", "CLOSE",
                                             "CLOSE-WAIT", "LAST-ACK",    "LISTEN",    "CLOSING"};
    // 0 and anything past CLOSING (11) print as "?".
    return state > 0 && state < static_cast<int>(std::size(kNames)) ? kNames[state] : "?";
}

std::vector<PortHolder> portListeners(uint16_t port) {
    std::set<unsigned long> inodes;
    for (const ProcSocket& s : socketsOn(port))
        if (s.state == kListen && s.inode != 0) inodes.insert(s.inode);
    return holdersOf(inodes);
}

std::string portTaken(uint16_t port) {
    const int error = bindError(port);
    // A successful bind means the port is free, and /proc is not read at all.
    if (error == 0) return {};
    std::string why =
        "127.0.0.1:" + std::to_string(port) + " is taken (" + std::strerror(error) + ")";
    const std::vector<ProcSocket> sockets = socketsOn(port);
    const auto listener = std::find_if(sockets.begin(), sockets.end(),
                                       [](const ProcSocket& s) { return s.state == kListen; });
    if (listener != sockets.end()) {
        const std::vector<PortHolder> holders = portListeners(port);
        // The listener is in /proc but no fd links to it were readable, so it belongs to another
        // user's process.
        if (holders.empty())
            return why + " by a listener on " + listener->local + " of uid " +
                   std::to_string(listener->uid) +
                   " whose process this user cannot see (as root, ss -ltnp names it)";
        std::string names;
        for (const PortHolder& h : holders)
            names += (names.empty() ? "" : ", ") + h.name + " (pid " + std::to_string(h.pid) + ")";
        return why + " by " + names;
    }
    // No listener: a connection may hold it as its local port (the port is
    // then in the ephemeral range) until it has lapsed.
    if (!sockets.empty())
        return why + " by a connection, not a listener (" + tcpStateName(sockets.front().state) +
               " from " + sockets.front().local + "; it lapses within a minute)";
    return why;
}

} // namespace quarn::test
