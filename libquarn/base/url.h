// URLs and header values as the engine puts them on the wire.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::engine {

// host[:port] with an optional http:// or https:// in front. Returns the
// normalised "scheme://authority" or nullopt.
std::optional<std::string> normaliseEndpoint(std::string_view server);
// A peer's share server, as QUARN_PEERS or a tracker names it: normalised,
// and plain HTTP only (a share server is never a TLS endpoint).
std::optional<std::string> peerEndpoint(std::string_view peer);

// Percent-encodes everything but RFC 3986 unreserved characters.
std::string encodePathSegment(std::string_view segment);

// A ready query string ("a=1&b=2", a leading '?' dropped) with only what
// cannot appear in a URL escaped; "%41" stays as given.
std::string encodeQuery(std::string_view query);

// No control characters: the value cannot smuggle in a second header.
bool isHeaderSafe(std::string_view value) noexcept;

} // namespace quarn::engine
