/*
 * Converts text at the engine's boundary. utf8ToUtf16 is built on the strict decodeUtf8, and the
 * UTF-16 readers feed appendUtf8 through fromUtf16, whose flag chooses between refusing a lone
 * surrogate and replacing it. CP949 goes through iconv, with a fresh descriptor for each call.
 */
#include "libquarn/base/encoding.h"

#include <cerrno>
#include <iconv.h>

namespace quarn::engine {

std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at) noexcept {
    if (at >= text.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    // The lead byte fixes the sequence length and its payload bits. C0 and C1 are refused because
    // they could only start overlong two-byte forms, and F5 to FF would start values past
    // U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // at + extra is the index of the last continuation byte, so it must lie inside the text.
    if (at + extra >= text.size()) return std::nullopt;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (next & 0x3F);
    }
    // These checks run on the assembled value. E0 80 80 passes the lead test but yields 0, which
    // is below 0x800 and so overlong. ED A0 80 yields 0xD800, a surrogate.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    // at moves only here, after every check, so each nullopt return leaves it unchanged.
    at += extra + 1;
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// `strict`: a lone surrogate makes it nullopt; else it becomes U+FFFD.
std::optional<std::string> fromUtf16(std::u16string_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        const bool high = cp >= 0xD800 && cp <= 0xDBFF;
        // A high unit pairs only with a low unit directly after it: D800 DC00 gives 0x10000, and i
        // steps over the low unit.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (strict) return std::nullopt;
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

} // namespace

std::optional<std::string> utf16ToUtf8(std::u16string_view text) {
    return fromUtf16(text, true);
}

std::string utf16ToUtf8Replacing(std::u16string_view text) {
    // The non-strict conversion has no nullopt path, so the dereference always has a value.
    return *fromUtf16(text, false);
}

std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<char32_t> cp = decodeUtf8(text, at);
        if (!cp) return std::nullopt;
        if (*cp < 0x10000) {
            out += static_cast<char16_t>(*cp);
            continue;
        }
        // Example: U+1F600 minus 0x10000 is 0xF600. Its top ten bits, 0x3D, give D83D and its low
        // ten bits, 0x200, give DE00.
        const char32_t v = *cp - 0x10000;
        out += static_cast<char16_t>(0xD800 + (v >> 10));
        out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(const char16_t* text) {
    if (text == nullptr) return std::nullopt;
    return utf16ToUtf8(std::u16string_view(text));
}

std::optional<std::string> cp949ToUtf8(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view in(text);
    if (in.empty()) return std::string();
    // One descriptor per call: iconv_t carries shift state and must not be
    // shared between threads, and registrations are rare.
    iconv_t cd = iconv_open("UTF-8", "CP949");
    // NOLINTNEXTLINE(performance-no-int-to-ptr): iconv's documented error value
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // This leaves room for three UTF-8 bytes per input byte. If that ran short, iconv would stop
    // with input left over and the check below would give nullopt.
    std::string out(in.size() * 3 + 4, '\0');
    char* src = const_cast<char*>(in.data()); // iconv's signature, not modified
    std::size_t srcLeft = in.size();
    char* dst = out.data();
    std::size_t dstLeft = out.size();
    const std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    // An invalid or truncated sequence makes iconv return -1. On success the output is cut to the
    // bytes actually written.
    if (rc == static_cast<std::size_t>(-1) || srcLeft != 0) return std::nullopt;
    out.resize(out.size() - dstLeft);
    return out;
}

void asciiToUtf16(std::string_view ascii, char16_t* out, std::size_t capacity) noexcept {
    if (capacity == 0) return;
    std::size_t n = 0;
    // n + 1 < capacity keeps one unit for the terminator: "abc" with capacity 3 becomes "ab" and a
    // zero. Each byte is widened to its unsigned value.
    for (; n < ascii.size() && n + 1 < capacity; ++n)
        out[n] = static_cast<char16_t>(static_cast<unsigned char>(ascii[n]));
    out[n] = u'\0';
}

} // namespace quarn::engine
