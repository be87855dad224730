// A start as ten plain arguments (startDownload): nine UTF-16 strings and a
// size, here one after another in little-endian UTF-16, each ended by a zero
// unit, the size written as a decimal in its place; arguments the input
// runs out before are NULL.
#include "libquarn/base/download_request.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/request_checks.h"

#include <array>
#include <climits>
#include <string>

using namespace quarn::engine;

namespace {

// "-" and digits as the caller's int64_t; anything else 0, past 64 bits saturated.
long long sizeOf(const std::u16string& text) {
    std::size_t at = text.size() > 0 && text[0] == u'-' ? 1 : 0;
    const bool negative = at == 1;
    long long value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < u'0' || text[at] > u'9') return 0;
        const int digit = text[at] - u'0';
        if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string units = quarn::fuzz::utf16le(data, size);
    std::array<std::u16string, 10> values;
    std::size_t given = 0;
    for (std::size_t at = 0; given < values.size() && at < units.size(); ++given) {
        const std::size_t end = std::min(units.find(u'\0', at), units.size());
        values[given] = units.substr(at, end - at);
        at = end + 1;
    }
    const auto arg = [&](std::size_t i) { return i < given ? values[i].c_str() : nullptr; };
    const auto request = downloadRequestFromUtf16(arg(0), arg(1), arg(2), arg(3), arg(4), arg(5),
                                                  sizeOf(values[6]), arg(7), arg(8), arg(9));
    if (!request) return 0;
    quarn::fuzz::checkRequest(*request);
    if (const auto prepared = prepareDownload(*request, quarn::fuzz::kDriveRoot))
        quarn::fuzz::checkPrepared(*prepared);
    return 0;
}
