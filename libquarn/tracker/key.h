// The key a file is announced under at a tracker: 20 bytes derived from the
// site and hash a download and a registration of the same file share, so a
// publisher can whitelist exactly the files it serves. The derivation is
// written out in docs/peer-protocol.md for people who compute it elsewhere.
#pragma once

#include "libquarn/base/ascii.h" // toHex: a key's 40 lower-case digits

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::engine {

using TrackerKey = std::array<std::uint8_t, 20>; // sent as info_hash
using PeerId = std::array<std::uint8_t, 20>;     // sent as peer_id

// Mixed into the digest so the key cannot be mistaken for another SHA-256
// of the same text; changing it changes every key.
inline constexpr std::string_view kTrackerKeyPrefix = "quarn-tracker-key-1:";

// The first 20 bytes of SHA-256(kTrackerKeyPrefix || site || 0x00 ||
// lower-case hash). `site` is taken byte for byte (UTF-8 as the engine
// holds it); nullopt for an empty site or a hash that is not 32 hex digits.
std::optional<TrackerKey> trackerKey(std::string_view site, std::string_view hash);

} // namespace quarn::engine
