// What a peer says of itself, on any bytes: its `.have` fields and bitmap
// and its Quarn-Fetching list. Never a crash or a hang; what is kept lies
// inside the file.
#include "libquarn/download/sources.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quarn::engine;
    if (size < 2) return 0;
    // The first byte picks the file's size, the rest splits into the fields.
    const int64_t fileSize = int64_t{data[0]} * 4099;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t a = rest.find('|'),
                      b = a == std::string_view::npos ? a : rest.find('|', a + 1);
    const std::string_view length = rest.substr(0, a);
    const std::string_view stated =
        a == std::string_view::npos ? "" : rest.substr(a + 1, b - a - 1);
    const std::string_view bitmap = b == std::string_view::npos ? "" : rest.substr(b + 1);
    if (const auto held = haveRanges(fileSize, length, stated, bitmap)) {
        check(held->bytes() <= fileSize);
        check(held->empty() || std::prev(held->runs().end())->second <= fileSize);
    }
    const RangeSet fetching = fetchingRanges(fileSize, length, rest);
    check(fetching.bytes() <= fileSize);
    return 0;
}
