/*
 * Computes the key a file is announced under: SHA-256 over the prefix, the site, a zero byte and
 * the lower-cased hash, keeping the digest's first 20 bytes.
 */
#include "libquarn/tracker/key.h"

#include "libquarn/base/ascii.h"
#include "libquarn/metalink/digest.h"

#include <algorithm>

namespace quarn::engine {

std::optional<TrackerKey> trackerKey(std::string_view site, std::string_view hash) {
    if (site.empty() || !isHexDigest(hash)) return std::nullopt;
    Sha256Hasher hasher;
    hasher.update(kTrackerKeyPrefix.data(), kTrackerKeyPrefix.size());
    hasher.update(site.data(), site.size());
    const char separator = '\0'; // no site can run into its hash
    hasher.update(&separator, 1);
    // Lower-casing makes both spellings of one hash give the same key.
    const std::string lower = asciiLower(hash);
    hasher.update(lower.data(), lower.size());
    const Sha256 digest = hasher.finish();
    TrackerKey key{};
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
}

} // namespace quarn::engine
