// The flat JSON objects of the console's requests, read strictly: valid
// UTF-16, escapes paired, no deep nesting, string members where strings are
// asked for.
#pragma once

#include <json/json.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn::engine {

// One object, or nullopt.
std::optional<Json::Value> parseJsonObject(std::u16string_view json);

// Absent members read as `fallback`; present ones must be strings.
std::optional<std::string> stringMember(const Json::Value& object, const char* name,
                                        std::optional<std::string> fallback = std::nullopt);

// Reads each named string member into its target; false on the first that
// is missing (without a fallback) or not a string.
bool readStringMembers(const Json::Value& object,
                       std::initializer_list<std::pair<const char*, std::string*>> members,
                       const std::optional<std::string>& fallback = std::nullopt);

// The console sends sizes as decimal strings; a JSON integer is as good.
// Never negative: nullopt for a member that is no count of bytes.
std::optional<long long> sizeMember(const Json::Value& object, const char* name);

} // namespace quarn::engine
