/*
 * Builds the URL parts and header values the engine sends. Both encoders escape through one
 * helper, and the query encoder keeps more characters plus any escape that is already valid.
 * Endpoint parsing strips an optional scheme, splits off a port only after any closing bracket,
 * and checks the host before rebuilding the string.
 */
#include "libquarn/base/url.h"

#include "libquarn/base/ascii.h"

namespace quarn::engine {
namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isHex(char c) {
    return hexDigitValue(c) >= 0;
}

// Each byte's high and low nibbles become uppercase hex, so byte 0x20 gives "%20".
void appendEscaped(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

bool validHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // A bracketed literal, at least four characters long as in "[::]", may hold only hex digits,
    // colons and dots between its brackets.
    if (host.front() == '[') {
        if (host.size() < 4 || host.back() != ']') return false;
        for (char c : host.substr(1, host.size() - 2))
            if (!isHex(c) && c != ':' && c != '.') return false;
        return true;
    }
    for (char ch : host) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return host.front() != '.' && host.front() != '-';
}

} // namespace

std::string encodePathSegment(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c))
            out += ch;
        else
            appendEscaped(out, c);
    }
    return out;
}

std::string encodeQuery(std::string_view query) {
    if (!query.empty() && query.front() == '?') query.remove_prefix(1);
    static constexpr std::string_view kKeep = "!$&'()*+,;=:@/?";
    std::string out;
    for (std::size_t i = 0; i < query.size(); ++i) {
        const auto c = static_cast<unsigned char>(query[i]);
        if (isUnreserved(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else if (c == '%' && i + 2 < query.size() && isHex(query[i + 1]) && isHex(query[i + 2])) {
            out += '%';
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

bool isHeaderSafe(std::string_view value) noexcept {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::string> peerEndpoint(std::string_view peer) {
    std::optional<std::string> endpoint = normaliseEndpoint(peer);
    if (endpoint && endpoint->rfind("http://", 0) != 0) endpoint.reset();
    return endpoint;
}

std::optional<std::string> normaliseEndpoint(std::string_view server) {
    std::string scheme = "http://";
    if (startsWithNoCase(server, "https://")) {
        scheme = "https://";
        server.remove_prefix(8);
    } else if (startsWithNoCase(server, "http://")) {
        server.remove_prefix(7);
    }
    std::string_view host = server;
    std::string_view port;
    // Only a colon after the last ']' starts a port: "[::1]:8080" splits into "[::1]" and "8080",
    // while "[::1]" alone has no port.
    const std::size_t colon = server.rfind(':');
    const std::size_t bracket = server.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
        const std::optional<long long> number = parseDecimal(port);
        if (!number || *number < 1 || *number > 65535) return std::nullopt;
    }
    if (!validHostName(host)) return std::nullopt;
    return scheme + std::string(server);
}

} // namespace quarn::engine
