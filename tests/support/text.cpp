/*
 * Text conversions for tests. UTF-8 goes to UTF-16 through the engine's strict codec, and invalid
 * input throws. UTF-16 comes back with replacement characters. CP949 bytes are produced through
 * iconv, and JSON escaping covers only backslashes and quotes.
 */
#include "tests/support/text.h"

#include "libquarn/base/encoding.h"

#include <iconv.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace quarn::test {

std::u16string u16(std::string_view utf8) {
    std::optional<std::u16string> text = engine::utf8ToUtf16(utf8);
    if (!text) throw std::invalid_argument("test data that is not UTF-8: " + std::string(utf8));
    return *text;
}

std::string utf8(std::u16string_view text) {
    return engine::utf16ToUtf8Replacing(text);
}

std::string utf8(const char16_t* text) {
    // A null pointer gives an empty string.
    return text ? utf8(std::u16string_view(text)) : std::string();
}

std::string cp949(std::string_view utf8) {
    const std::unique_ptr<void, int (*)(iconv_t)> cd(iconv_open("CP949", "UTF-8"), iconv_close);
    if (cd.get() == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv knows no CP949");
    // iconv takes a non-const input pointer, so the input is copied. The output gets twice the
    // input plus 4 bytes; if that runs short, iconv fails and this throws.
    std::string in(utf8), out(utf8.size() * 2 + 4, '\0');
    char* from = in.data();
    char* to = out.data();
    std::size_t inLeft = in.size(), outLeft = out.size();
    if (iconv(cd.get(), &from, &inLeft, &to, &outLeft) == static_cast<std::size_t>(-1))
        throw std::runtime_error("not convertible to CP949: " + in);
    // outLeft counts the unused tail, which is cut off.
    out.resize(out.size() - outLeft);
    return out;
}

std::string jsonEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Control characters pass through unescaped.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

} // namespace quarn::test
