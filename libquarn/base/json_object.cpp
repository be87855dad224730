#include "libquarn/base/json_object.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/encoding.h"

#include <memory>

namespace quarn::engine {
namespace {

// The value of a "\uXXXX" escape at text[at], or -1.
long escapedUnit(std::u16string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != u'\\' || text[at + 1] != u'u') return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = text[i] < 0x80 ? hexDigitValue(static_cast<char>(text[i])) : -1;
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// A lone surrogate written as an escape is as invalid as a raw one; the JSON
// reader would turn it into a stray code point instead of refusing it.
bool escapesArePaired(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'\\') continue;
        const long unit = escapedUnit(text, i);
        if (unit < 0) {
            ++i; // an escape of one character, such as \\ or \"
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = escapedUnit(text, i + 6);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            i += 6;
        }
        i += 5;
    }
    return true;
}

} // namespace

std::optional<Json::Value> parseJsonObject(std::u16string_view json) {
    const std::optional<std::string> utf8 = utf16ToUtf8(json);
    if (!utf8 || !escapesArePaired(json)) return std::nullopt;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["rejectDupKeys"] = false; // last one wins, like the console's writer
    builder.settings_["stackLimit"] = 64;       // a request is flat; deep nesting is hostile
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const char* begin = utf8->data();
    try {
        if (!reader->parse(begin, begin + utf8->size(), &root, &errors) || !root.isObject())
            return std::nullopt;
    } catch (const Json::Exception&) {
        return std::nullopt; // beyond the depth limit the reader throws
    }
    return root;
}

std::optional<std::string> stringMember(const Json::Value& object, const char* name,
                                        std::optional<std::string> fallback) {
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    if (member == nullptr) return fallback;
    if (!member->isString()) return std::nullopt;
    return member->asString();
}

bool readStringMembers(const Json::Value& object,
                       std::initializer_list<std::pair<const char*, std::string*>> members,
                       const std::optional<std::string>& fallback) {
    for (const auto& [name, target] : members) {
        std::optional<std::string> value = stringMember(object, name, fallback);
        if (!value) return false;
        *target = std::move(*value);
    }
    return true;
}

std::optional<long long> sizeMember(const Json::Value& object, const char* name) {
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    if (member == nullptr) return std::nullopt;
    if (member->isString()) return parseDecimal(member->asString());
    // A count of bytes, like the decimal string: a negative integer is no size.
    if (member->isIntegral() && member->isInt64() && member->asInt64() >= 0)
        return member->asInt64();
    return std::nullopt;
}

} // namespace quarn::engine
