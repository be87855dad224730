// The share server's address, as `quarn share --listen` takes it and as
// this process's engine holds it.
#include "cli/commands.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::cli {
namespace {

// The one message for every malformed --listen; listenProblem adds an IPv6 bracket hint to it when
// an unbracketed host holds a colon.
constexpr const char* kListenForm = "--listen must be HOST:PORT with a port up to 65535 "
                                    "(127.0.0.1:48081, 0.0.0.0:48081, [::1]:48081), or off";

// The address as the engine binds it (an address literal, localhost, or a
// bracketed IPv6 literal); nullopt for anything else.
std::optional<sockaddr_storage> bindAddress(const std::string& listen) {
    const std::size_t colon = listen.rfind(':');
    // The colon test comes first because listenProblem accepts "off", which has no colon, so "off"
    // yields nullopt here. Once listenProblem passes, host is non-empty and the digits are at most
    // 65535, so front() has a character and the port fits uint16_t.
    if (colon == std::string::npos || listenProblem(listen)) return std::nullopt;
    const std::string host = listen.substr(0, colon);
    // Port 0 passes here; bindProblem and listenerOn treat it as unknown.
    const auto port = static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1));
    sockaddr_storage out{};
    if (host.front() == '[') {
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        // Drops the brackets: "[::1]" is parsed as "::1".
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a.sin6_addr) != 1)
            return std::nullopt;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(out);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // localhost is the only name mapped; any other host name fails inet_pton, so "example:80"
        // gives nullopt.
        const std::string literal = host == "localhost" ? "127.0.0.1" : host;
        if (::inet_pton(AF_INET, literal.c_str(), &a.sin_addr) != 1) return std::nullopt;
    }
    return out;
}

// Equal when family, port and address match; other fields, such as the IPv6 scope or flow label,
// are not compared. Any family other than AF_INET is read as sockaddr_in6, and ports are compared
// in network order on both sides.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in&>(a),
                   &y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    const auto &x = reinterpret_cast<const sockaddr_in6&>(a),
               &y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// bind needs the exact structure length of the family, not sizeof(sockaddr_storage).
socklen_t lengthOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// In host byte order, e.g. 48081 for a socket bound to port 48081.
uint16_t portOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

// Bound as the engine binds it, to hear the system's reason; empty when it
// binds.
std::string bindProblemAt(const sockaddr_storage& wanted) {
    // The probe only binds, never listens, and is closed before returning, so it holds the port
    // only for the moment of the test.
    const int probe = ::socket(wanted.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    std::string why;
    // The chain stops at the first failing call, so errno and the message come from that call.
    if (probe < 0 || ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(probe, reinterpret_cast<const sockaddr*>(&wanted), lengthOf(wanted)) != 0) {
        why = std::strerror(errno);
        // EADDRINUSE gets a hint naming the port for ss, e.g. "sport = :48081".
        if (errno == EADDRINUSE)
            why += ": another program holds the port (ss -ltnp 'sport = :" +
                   std::to_string(portOf(wanted)) + "' names it)";
    }
    if (probe >= 0) ::close(probe);
    return why;
}

} // namespace

// Empty does not mean the address is good: unparsable input, "off" and port 0 (the system picks a
// free port) are not probed.
std::string bindProblem(const std::string& listen) {
    const std::optional<sockaddr_storage> wanted = bindAddress(listen);
    if (!wanted || portOf(*wanted) == 0) return {};
    return bindProblemAt(*wanted);
}

std::optional<std::string> listenProblem(std::string_view listen) {
    if (listen == "off" || listen == "OFF" || listen == "Off") return std::nullopt;
    // The last colon splits, so "[::1]:48081" gives host "[::1]" and digits "48081".
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return std::string(kListenForm);
    const std::string_view host = listen.substr(0, colon), digits = listen.substr(colon + 1);
    const bool bracketed = !host.empty() && host.front() == '[';
    // A bracketed host needs something between the brackets, its closing bracket last and no
    // bracket inside; an unbracketed one must be non-empty and free of brackets.
    if (bracketed
            ? host.size() < 3 || host.back() != ']' ||
                  host.substr(1, host.size() - 2).find_first_of("[]") != std::string_view::npos
            : host.empty() || host.find_first_of("[]") != std::string_view::npos)
        return std::string(kListenForm);
    // E.g. "::1:48081" splits into host "::1" and is answered with the hint "[::1]:48081".
    if (!bracketed && host.find(':') != std::string_view::npos)
        return std::string(kListenForm) + "; an IPv6 address goes in brackets, e.g. [" +
               std::string(host) + "]:48081";
    // At most five digits keeps atol far from overflow; "99999" is then caught by the 65535 limit.
    // Port 0 is accepted.
    const bool number = !digits.empty() && digits.size() <= 5 &&
                        digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (!number || std::atol(std::string(digits).c_str()) > 65535) return std::string(kListenForm);
    return std::nullopt;
}

Listener listenerOn(const std::string& listen, std::string& why) {
    const std::optional<sockaddr_storage> wanted = bindAddress(listen);
    // Unknown for anything bindAddress rejects and for port 0, whose real port cannot be matched.
    if (!wanted || portOf(*wanted) == 0) return Listener::Unknown;
    // The engine's sockets are this process's descriptors.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        bool ours = false;
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            // Skips ".", ".." and the directory stream's own descriptor; the other entries are
            // descriptor numbers.
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == ::dirfd(fds)) continue;
            int accepting = 0;
            socklen_t size = sizeof accepting;
            sockaddr_storage bound{};
            socklen_t length = sizeof bound;
            if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
                accepting != 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
                sameAddress(bound, *wanted)) {
                ours = true;
                break;
            }
        }
        ::closedir(fds);
        if (ours) return Listener::Ours;
    }
    // Reached only when the scan found no listener of ours, which would otherwise make the probe
    // fail with EADDRINUSE; if /proc cannot be opened, the probe's answer is all there is.
    why = bindProblemAt(*wanted);
    // The probe bound, so nothing else holds the address and the engine simply is not listening
    // there.
    if (why.empty()) why = "the engine's share server did not start there";
    return Listener::Elsewhere;
}

} // namespace quarn::cli
