/*
 * Reads the share server's own text formats: a listen address into a socket address and its
 * length, the off switch and an upload rate. parseListenAddress fills either an IPv6 or an IPv4
 * address into one storage, chosen by brackets around the host.
 */
#include "libquarn/share/share_settings.h"

#include "libquarn/base/ascii.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace quarn::engine {

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // The last colon, so "[::1]:8080" splits into "[::1]" and "8080" despite the colons inside.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = text.substr(0, colon), digits = text.substr(colon + 1);
    // Five digits at most before parsing, so no long digit run reaches parseDecimal; 65536 to
    // 99999 are refused next.
    const auto port = digits.size() <= 5 ? parseDecimal(digits) : std::nullopt;
    if (!port || *port > 65535) return std::nullopt;
    ListenAddress out;
    out.text = std::string(text);
    // More than two characters: "[]" alone falls to the IPv4 branch and fails there.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(*port));
        const std::string literal(host.substr(1, host.size() - 2));
        if (::inet_pton(AF_INET6, literal.c_str(), &address.sin6_addr) != 1) return std::nullopt;
        std::memcpy(&out.address, &address, sizeof address);
        out.length = sizeof address;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(*port));
        // Only the exact "localhost" is mapped; any other name, or an empty host as in ":80",
        // fails inet_pton.
        const std::string literal = host == "localhost" ? "127.0.0.1" : std::string(host);
        if (::inet_pton(AF_INET, literal.c_str(), &address.sin_addr) != 1) return std::nullopt;
        std::memcpy(&out.address, &address, sizeof address);
        out.length = sizeof address;
    }
    return out;
}

bool listenIsOff(std::string_view text) noexcept {
    return text == "off" || text == "OFF" || text == "Off";
}

std::optional<std::int64_t> parseShareRate(std::string_view text) noexcept {
    const auto rate = parseDecimal(text);
    // Zero is refused as well, so a rate is always at least one byte per second.
    if (!rate || *rate <= 0) return std::nullopt;
    return *rate;
}

} // namespace quarn::engine
