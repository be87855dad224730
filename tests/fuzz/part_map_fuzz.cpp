// The .part.map beside a .part, as resumePoint reads it: whatever is on the
// disk. The text is read as it is, and again with its sum line made right,
// so changes behind the checksum are read too.
#include "libquarn/download/pieces.h"
#include "libquarn/download/ranges.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

using namespace quarn::engine;

namespace {

// The map's own checksum (FNV-1a over everything before the sum line).
std::string sumLine(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    char line[32];
    std::snprintf(line, sizeof line, "sum %016" PRIx64 "\n", hash);
    return line;
}

// The text up to its last sum line (or all of it), summed.
std::string withRightSum(std::string_view text) {
    const std::size_t at = text.rfind("\nsum ");
    std::string out(text.substr(0, at == std::string_view::npos ? text.size() : at + 1));
    if (out.empty() || out.back() != '\n') out += '\n';
    return out + sumLine(out);
}

MapIdentity ordinaryIdentity() {
    MapIdentity id;
    id.server = "http://127.0.0.1:8080";
    id.site = "test site";
    id.file = "dir/sample.bin";
    id.size = 1000;
    return id;
}

bool sameRuns(const RangeSet& a, const RangeSet& b) {
    return a.runs() == b.runs();
}

void read(std::string_view text, const MapIdentity& expected, int64_t onDisk) {
    const ParsedMap map = parseMap(text, expected, onDisk);
    if (map.fit == ParsedMap::Fit::Foreign) {
        QUARN_FUZZ_CHECK(!map.identity.sameDownload(expected));
        QUARN_FUZZ_CHECK(map.have.empty());
        return;
    }
    if (map.fit != ParsedMap::Fit::Fits) {
        QUARN_FUZZ_CHECK(map.have.empty());
        return;
    }
    QUARN_FUZZ_CHECK(map.identity.sameDownload(expected));
    // Only bytes of the file, and only bytes the .part holds.
    const int64_t end = std::min(map.identity.size, std::max<int64_t>(0, onDisk));
    int64_t bytes = 0;
    for (const auto& [from, to] : map.have.runs()) {
        QUARN_FUZZ_CHECK(0 <= from && from < to && to <= end);
        bytes += to - from;
    }
    QUARN_FUZZ_CHECK(bytes == map.have.bytes());
    // What the engine writes back of it reads the same.
    const ParsedMap again =
        parseMap(serialiseMap(map.identity, map.have), map.identity, map.identity.size);
    QUARN_FUZZ_CHECK(again.fit == ParsedMap::Fit::Fits);
    QUARN_FUZZ_CHECK(again.identity.validator == map.identity.validator);
    QUARN_FUZZ_CHECK(again.identity.document == map.identity.document);
    QUARN_FUZZ_CHECK(sameRuns(again.have, map.have));
}

void readAsEveryDownload(std::string_view text) {
    const MapIdentity ordinary = ordinaryIdentity();
    read(text, ordinary, ordinary.size);
    // As the download the map names, with a .part of some length.
    const ParsedMap named = parseMap(text, ordinary, ordinary.size);
    if (named.fit != ParsedMap::Fit::Foreign) return;
    const int64_t size = named.identity.size;
    const int64_t longer = size < INT64_MAX ? size + 1 : size;
    for (const int64_t onDisk : {size, size / 2, int64_t{0}, longer})
        read(text, named.identity, onDisk);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    readAsEveryDownload(text);
    readAsEveryDownload(withRightSum(text));
    return 0;
}
