// Text conversions at the engine's boundary, and the one UTF-8 codec of the
// library, which the command and the test suites use too. Everything inside the engine is UTF-8;
// callers hand us UTF-16 or CP949 and read back ASCII JSON as UTF-16.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::engine {

// One code point of UTF-8 at text[at], strictly: no overlong forms, no
// surrogates, nothing past U+10FFFF. On success `at` moves past it; on
// nullopt `at` is left as it was.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at) noexcept;

// Appends `cp` (a scalar value) as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

// Strict: a lone surrogate makes the whole text invalid (nullopt), so a
// mangled path can never be half-accepted.
std::optional<std::string> utf16ToUtf8(std::u16string_view text);

// NUL-terminated input; NULL gives nullopt.
std::optional<std::string> utf16ToUtf8(const char16_t* text);

// For text that is shown, not used as a name: a lone surrogate becomes U+FFFD.
std::string utf16ToUtf8Replacing(std::u16string_view text);

// Strict, as decodeUtf8: nullopt for anything that is not UTF-8.
std::optional<std::u16string> utf8ToUtf16(std::string_view text);

// Code page 949 (8-bit Korean) to UTF-8 through iconv; NULL or a byte
// sequence that is not valid CP949 gives nullopt.
std::optional<std::string> cp949ToUtf8(const char* text);

// Widens ASCII into a fixed buffer of `capacity` units (including the
// terminating zero); truncates rather than overflowing.
void asciiToUtf16(std::string_view ascii, char16_t* out, std::size_t capacity) noexcept;

} // namespace quarn::engine
