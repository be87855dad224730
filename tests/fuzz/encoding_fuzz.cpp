// The text conversions at the engine's boundary: UTF-16 from the console,
// CP949 from setShareFile3, and the one UTF-8 decoder the engine's own
// checks use. Whatever comes out is UTF-8 that says the same code points.
#include "libquarn/base/encoding.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/request_checks.h"

#include <array>
#include <string>
#include <string_view>

using namespace quarn::engine;

namespace {

// The code points of UTF-16 that the converter must have taken.
std::u32string codePoints(std::u16string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        out += cp;
    }
    return out;
}

std::u32string decoded(std::string_view utf8) {
    std::u32string out;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto cp = decodeUtf8(utf8, at);
        QUARN_FUZZ_CHECK(cp.has_value());
        out += *cp;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The decoder: each code point it takes is the shortest form of itself,
    // and one it refuses leaves the position alone.
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t before = at;
        const auto cp = decodeUtf8(bytes, at);
        if (!cp) {
            QUARN_FUZZ_CHECK(at == before);
            ++at;
            continue;
        }
        QUARN_FUZZ_CHECK(at > before && at - before <= 4);
        QUARN_FUZZ_CHECK(*cp <= 0x10FFFF && (*cp < 0xD800 || *cp > 0xDFFF));
        std::string again;
        appendUtf8(again, *cp);
        QUARN_FUZZ_CHECK(again == bytes.substr(before, at - before));
    }

    const std::u16string units = quarn::fuzz::utf16le(data, size);
    if (const auto utf8 = utf16ToUtf8(std::u16string_view(units)))
        QUARN_FUZZ_CHECK(decoded(*utf8) == codePoints(units));
    // The NUL-terminated form stops at the first zero unit.
    const std::u16string terminated(units.c_str());
    QUARN_FUZZ_CHECK(utf16ToUtf8(terminated.c_str()) ==
                     utf16ToUtf8(std::u16string_view(terminated)));

    // CP949 arrives NUL-terminated.
    const std::string narrow(bytes.substr(0, bytes.find('\0')));
    if (const auto utf8 = cp949ToUtf8(narrow.c_str())) {
        QUARN_FUZZ_CHECK(quarn::fuzz::validUtf8(*utf8));
        QUARN_FUZZ_CHECK(utf8->empty() == narrow.empty());
    }

    // Status texts widened into buffers of every small size.
    std::array<char16_t, 40> out{};
    const std::string_view ascii = bytes.substr(0, 64);
    for (std::size_t capacity = 0; capacity <= out.size(); ++capacity) {
        out.fill(u'\xFFFF');
        asciiToUtf16(ascii, out.data(), capacity);
        if (capacity == 0) {
            QUARN_FUZZ_CHECK(out[0] == u'\xFFFF');
            continue;
        }
        const std::size_t n = std::min(ascii.size(), capacity - 1);
        QUARN_FUZZ_CHECK(out[n] == u'\0');
        if (capacity < out.size()) QUARN_FUZZ_CHECK(out[capacity] == u'\xFFFF');
    }
    return 0;
}
