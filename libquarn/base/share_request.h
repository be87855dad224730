// What a registration asks for, in its JSON form; the three registration
// entry points fill in the same fields from their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::engine {

struct ShareRequest {
    std::string site, hash, localFileName;
    long long fileSize = 0;
};

// Registration JSON: "site", "hash", "localfilename" strings, "filesize"
// string or integer; other members ignored.
std::optional<ShareRequest> parseShareJson(std::u16string_view json);

} // namespace quarn::engine
