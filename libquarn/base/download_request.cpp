/*
 * Turns a download request, given as ten UTF-16 arguments or as one UTF-16 JSON object, into a
 * DownloadRequest of UTF-8 strings, then checks it and derives what a transfer needs. Both readers
 * only convert and collect fields; prepareDownload makes every value check. From a valid request
 * it builds the file URL, the URL of the .meta4 document beside it, the normalised server and the
 * local name under the drive root.
 */
#include "libquarn/base/download_request.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/encoding.h"
#include "libquarn/base/json_object.h"
#include "libquarn/base/url.h"

#include <utility>

namespace quarn::engine {
namespace {

bool hasNul(std::string_view value) {
    return value.find('\0') != std::string_view::npos;
}

} // namespace

// Nine strings are converted in one loop; the first that utf16ToUtf8 refuses makes the whole
// request nullopt. fileSize is copied unchecked here.
std::optional<DownloadRequest> downloadRequestFromUtf16(
    const char16_t* site, const char16_t* server, const char16_t* serverFileName,
    const char16_t* index, const char16_t* localFileName, const char16_t* hash, long long fileSize,
    const char16_t* userName, const char16_t* userPwd, const char16_t* userParams) {
    DownloadRequest request;
    const std::pair<const char16_t*, std::string*> fields[] = {
        {site, &request.site},
        {server, &request.server},
        {serverFileName, &request.serverFileName},
        {index, &request.index},
        {localFileName, &request.localFileName},
        {hash, &request.hash},
        {userName, &request.userName},
        {userPwd, &request.userPwd},
        {userParams, &request.userParams}};
    for (const auto& [text, target] : fields) {
        std::optional<std::string> utf8 = utf16ToUtf8(text);
        if (!utf8) return std::nullopt;
        *target = std::move(*utf8);
    }
    request.fileSize = fileSize;
    return request;
}

std::optional<DownloadRequest> parseDownloadRequestJson(std::u16string_view json) {
    const std::optional<Json::Value> root = parseJsonObject(json);
    if (!root) return std::nullopt;
    DownloadRequest request;
    // The second group is read with an extra empty std::string argument that the first group does
    // not get; a failure in either group, or an unusable filesize, gives nullopt.
    if (!readStringMembers(*root, {{"site", &request.site},
                                   {"server", &request.server},
                                   {"serverfilename", &request.serverFileName},
                                   {"localfilename", &request.localFileName},
                                   {"hash", &request.hash}}) ||
        !readStringMembers(*root,
                           {{"index", &request.index},
                            {"user_name", &request.userName},
                            {"user_pwd", &request.userPwd},
                            {"user_params", &request.userParams}},
                           std::string()))
        return std::nullopt;
    const std::optional<long long> size = sizeMember(*root, "filesize");
    if (!size) return std::nullopt;
    request.fileSize = *size;
    return request;
}

std::optional<PreparedDownload> prepareDownload(const DownloadRequest& request,
                                                std::string_view driveRoot) {
    // fileSize must be at least 1, and the hash exactly 32 hex digits in either case.
    if (request.site.empty() || request.server.empty() || request.serverFileName.empty() ||
        request.localFileName.empty() || request.fileSize <= 0 || !isHexDigest(request.hash))
        return std::nullopt;
    for (const std::string* text : {&request.site, &request.serverFileName, &request.userName,
                                    &request.userPwd, &request.userParams})
        if (hasNul(*text)) return std::nullopt;
    // index gets isHeaderSafe rather than the NUL test, since it travels as a request header.
    if (!isHeaderSafe(request.index)) return std::nullopt;
    // The site is the first path segment, so a dot segment would move the URL out from under it.
    if (request.site == "." || request.site == "..") return std::nullopt;

    const std::optional<std::string> endpoint = normaliseEndpoint(request.server);
    if (!endpoint) return std::nullopt;

    // The server file name may name a directory path; each segment is encoded
    // on its own and dot segments are refused so the URL stays under the site.
    std::string path = "/" + encodePathSegment(request.site);
    std::size_t segments = 0;
    std::string_view rest = request.serverFileName;
    // Empty segments are skipped: "a//b/" yields "/site/a/b" with 2 segments, while "/" or ""
    // yields none and is refused.
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty()) continue;
        if (segment == "." || segment == "..") return std::nullopt;
        path += '/';
        path += encodePathSegment(segment);
        ++segments;
    }
    if (segments == 0) return std::nullopt;

    // The local name is resolved against driveRoot; a refusal there fails the whole preparation.
    std::optional<LocalName> local = splitLocalPath(request.localFileName, driveRoot);
    if (!local) return std::nullopt;

    PreparedDownload prepared;
    prepared.url = *endpoint + path;
    // The origin's document about the file sits beside it.
    prepared.documentUrl = prepared.url + ".meta4";
    const std::string query = encodeQuery(request.userParams);
    if (!query.empty()) {
        prepared.url += "?" + query;
        prepared.documentUrl += "?" + query;
    }
    // The normalised endpoint is kept, not the server text as given.
    prepared.server = *endpoint;
    prepared.serverFileName = request.serverFileName;
    prepared.local = std::move(*local);
    prepared.site = request.site;
    prepared.index = request.index;
    prepared.hash = request.hash;
    prepared.userName = request.userName;
    prepared.userPwd = request.userPwd;
    prepared.fileSize = request.fileSize;
    return prepared;
}

} // namespace quarn::engine
