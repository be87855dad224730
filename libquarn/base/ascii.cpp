/*
 * Byte-by-byte ASCII helpers for protocol text: hex digests and digits, lower-casing, case-blind
 * prefixes, trimming and unsigned decimal parsing. They ignore the process locale, so bytes
 * outside A-Z, a-z and 0-9 are never folded or taken as digits.
 */
#include "libquarn/base/ascii.h"

#include <climits>
#include <cstdlib>

namespace quarn::engine {

// Either case passes, since each character goes through hexDigitValue.
bool isHexDigest(std::string_view hash) noexcept {
    if (hash.size() != 32) return false;
    for (char c : hash)
        if (hexDigitValue(c) < 0) return false;
    return true;
}

int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// High nibble first: byte 0xA7 gives 'a' (10) then '7', so "a7".
std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// OR-ing 0x20 maps only 'A'..'Z' onto 'a'..'z'; every other byte, UTF-8 included, is copied
// unchanged.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    return out;
}

// Only `text` is folded, so lowerPrefix must already be lower-case or an upper-case letter in it
// never matches.
bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) noexcept {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        const char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] | 0x20) : text[i];
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

std::string_view trimSpace(std::string_view text) noexcept {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kSpace);
    // All-blank or empty input yields an empty view.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Overflow is refused before it happens: for "9223372036854775808" the last step has value
// 922337203685477580 and d 8, above (LLONG_MAX - 8) / 10 = 922337203685477579, so nullopt;
// "...807" still fits.
std::optional<long long> parseDecimal(std::string_view digits) noexcept {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        if (value > (LLONG_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

} // namespace quarn::engine
