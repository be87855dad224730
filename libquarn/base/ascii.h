// Protocol text is ASCII, whatever the process locale: the few helpers every
// parser of the engine shares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn::engine {

bool isHexDigest(std::string_view hash) noexcept; // exactly 32 hex digits

int hexDigitValue(char c) noexcept; // 0..15, or -1
// Two lower-case digits a byte: digests and tracker keys as they are shown.
std::string toHex(std::span<const std::uint8_t> bytes);
std::string asciiLower(std::string_view text);
bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) noexcept;
// Without spaces, tabs, CRs and LFs at either end.
std::string_view trimSpace(std::string_view text) noexcept;

// Decimal digits only, no sign, no overflow; nullopt otherwise.
std::optional<long long> parseDecimal(std::string_view digits) noexcept;

} // namespace quarn::engine
