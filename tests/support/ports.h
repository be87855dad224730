// Who holds a TCP port on this machine, as /proc tells it: the sockets in
// /proc/net/tcp and tcp6, and their processes by the socket links in
// /proc/PID/fd. A test that needs a fixed port names whoever is in its way
// instead of failing with a bare "Address already in use".
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quarn::test {

// One line of /proc/net/tcp or tcp6.
struct ProcSocket {
    std::string local; // the local address as text ("127.0.0.1", "::")
    uint16_t port = 0; // the local port
    int state = 0;     // the kernel's TCP state: 0x0A listening, 0x06 TIME-WAIT, ...
    unsigned uid = 0;
    unsigned long inode = 0; // 0 for a socket no process holds (TIME-WAIT)
};

// The sockets of a /proc/net/tcp or tcp6 text; lines that do not parse are
// left out.
std::vector<ProcSocket> parseProcNetTcp(const std::string& text);

// "LISTEN", "TIME-WAIT", ...
std::string tcpStateName(int state);

struct PortHolder {
    pid_t pid = 0;
    std::string name; // /proc/PID/comm
};

// The processes with a socket listening on `port` (any address, IPv4 or
// IPv6) that this user may see.
std::vector<PortHolder> portListeners(uint16_t port);

// Empty when 127.0.0.1:port can be bound as nginx binds it (SO_REUSEADDR);
// else why not: "127.0.0.1:PORT is taken (Address already in use) by
// nginx (pid 123)", or a listener of another user's process this user
// cannot see, or a connection holding the port as its own.
std::string portTaken(uint16_t port);

} // namespace quarn::test
