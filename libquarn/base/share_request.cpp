/*
 * Turns a registration's JSON into a ShareRequest. It returns nothing unless the object parses,
 * all three string members read, and "filesize" gives a size.
 */
#include "libquarn/base/share_request.h"

#include "libquarn/base/json_object.h"

#include <utility>

namespace quarn::engine {

std::optional<ShareRequest> parseShareJson(std::u16string_view json) {
    const std::optional<Json::Value> root = parseJsonObject(json);
    if (!root) return std::nullopt;
    ShareRequest share;
    if (!readStringMembers(*root, {{"site", &share.site},
                                   {"hash", &share.hash},
                                   {"localfilename", &share.localFileName}}))
        return std::nullopt;
    const std::optional<long long> size = sizeMember(*root, "filesize");
    if (!size) return std::nullopt;
    share.fileSize = *size;
    return share;
}

} // namespace quarn::engine
