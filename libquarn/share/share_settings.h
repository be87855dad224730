// How the share server is set up: where it listens, its times, the upload
// rate and how many connections one address may hold. Given by whoever
// starts sharing; the texts of a listen address and a rate are the share
// server's own formats, read here. Pure: no environment, no sockets.
#pragma once

#include "libquarn/base/contract.h"
#include "libquarn/share/policy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace quarn::engine {

struct ListenAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text; // as given, for messages
};

// "host:port" with an IPv4 literal, "localhost" or a bracketed IPv6 literal
// as host; port 0 lets the system choose. nullopt for anything else.
std::optional<ListenAddress> parseListenAddress(std::string_view text);
// Whether a listen setting turns sharing off: "off", "OFF" or "Off".
bool listenIsOff(std::string_view text) noexcept;

// Bytes per second: decimal digits for a number above 0; nullopt otherwise.
std::optional<std::int64_t> parseShareRate(std::string_view text) noexcept;

struct ShareSettings {
    std::optional<ListenAddress> listen = parseListenAddress(kDefaultShareListen); // none: off
    ShareTimeouts timeouts;
    // For all peers together; none: unlimited.
    std::optional<std::int64_t> rate;
    // A crowd of engines on one loopback address may stand for many hosts;
    // never above kShareConnectionLimit.
    unsigned perAddress = kSharePerAddressLimit;
};

} // namespace quarn::engine
