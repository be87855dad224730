// What the fuzz targets share: an invariant that fails aborts, so libFuzzer
// keeps the input that broke it; and the input read as UTF-16, the form the
// console's entry points take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define QUARN_FUZZ_CHECK(condition)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__,            \
                         #condition);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

namespace quarn::fuzz {

// Little-endian code units; an odd last byte is dropped.
inline std::u16string utf16le(const std::uint8_t* data, std::size_t size) {
    std::u16string out(size / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return out;
}

} // namespace quarn::fuzz
