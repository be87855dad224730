// The boundary's text conversions.
#include "libquarn/base/ascii.h"
#include "libquarn/base/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarn::engine {
namespace {

// One code point each of one, two, three and four UTF-8 bytes; the last comes from a surrogate
// pair in UTF-16.
TEST(Text, ConvertsStrictly) {
    EXPECT_EQ(utf16ToUtf8(std::u16string_view(u"a\u00e9\u4e2d\U0001F600")).value_or("?"),
              "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    // A low surrogate with no high one before it, followed by a terminating 0: the whole
    // conversion is refused.
    const char16_t lone[] = {u'a', 0xDC00, 0};
    EXPECT_FALSE(utf16ToUtf8(lone).has_value());
    EXPECT_EQ(cp949ToUtf8("\xb0\xa1").value_or("?"), "\xea\xb0\x80"); // 가
    EXPECT_FALSE(cp949ToUtf8("\xff\xff").has_value());
    EXPECT_FALSE(parseDecimal("").has_value());
    // Twenty digits exceed the largest 64-bit value, 9223372036854775807, which has nineteen, so
    // the parse is refused.
    EXPECT_FALSE(parseDecimal("99999999999999999999").has_value());
    // 2208143958 is past 32 bits and still parses whole.
    EXPECT_EQ(parseDecimal("2208143958").value_or(0), 2208143958);
}

// The one UTF-8 decoder: what it refuses leaves the position where it was.
TEST(Text, DecodesUtf8Strictly) {
    struct Case {
        const char* name;
        std::string_view bytes;
        std::optional<char32_t> cp;
        std::size_t length;
    };
    const Case cases[] = {
        {"ascii", "A", U'A', 1},
        {"two bytes", "\xc3\xa9", U'\u00e9', 2},
        {"three bytes", "\xe4\xb8\xad", U'\u4e2d', 3},
        {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
        {"overlong two", "\xc0\xaf", std::nullopt, 0},
        {"overlong three", "\xe0\x80\xaf", std::nullopt, 0},
        {"surrogate", "\xed\xa0\x80", std::nullopt, 0},
        {"past U+10FFFF", "\xf4\x90\x80\x80", std::nullopt, 0},
        {"cut short", "\xe4\xb8", std::nullopt, 0},
        {"lone continuation", "\x80", std::nullopt, 0},
        {"bad continuation", "\xc3\x28", std::nullopt, 0},
        {"empty", "", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        // Each case decodes from position 0; a refusal must leave it at 0, and an accepted code
        // point moves it by its byte count.
        std::size_t at = 0;
        EXPECT_EQ(decodeUtf8(c.bytes, at), c.cp) << c.name;
        EXPECT_EQ(at, c.length) << c.name;
        // Encoding the decoded code point again must give back the same bytes, so the decoder
        // accepts only what the encoder would write.
        if (c.cp) {
            std::string again;
            appendUtf8(again, *c.cp);
            EXPECT_EQ(again, c.bytes) << c.name;
        }
    }
}

} // namespace
} // namespace quarn::engine
