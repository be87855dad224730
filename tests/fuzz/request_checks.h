// What any start that passes the parameter checks must be, however it was
// written: a URL of visible ASCII only, a size, a hash, a local file under
// the drive root (or the absolute path given) with no step up or aside.
#pragma once

#include "libquarn/base/ascii.h"
#include "libquarn/base/download_request.h"
#include "libquarn/base/encoding.h"
#include "libquarn/base/url.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace quarn::fuzz {

// Drive paths land here; nothing is created, the path is only computed.
inline constexpr const char* kDriveRoot = "/fuzz-drives";

inline bool validUtf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (!engine::decodeUtf8(text, at)) return false;
    return true;
}

inline bool visibleAscii(std::string_view text) {
    for (const char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

inline bool usableComponent(const std::string& part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

inline void checkRequest(const engine::DownloadRequest& request) {
    for (const std::string* text : {&request.site, &request.server, &request.serverFileName,
                                    &request.index, &request.localFileName, &request.hash,
                                    &request.userName, &request.userPwd, &request.userParams})
        QUARN_FUZZ_CHECK(validUtf8(*text));
}

inline void checkPrepared(const engine::PreparedDownload& p) {
    QUARN_FUZZ_CHECK(visibleAscii(p.url) && visibleAscii(p.documentUrl));
    QUARN_FUZZ_CHECK(p.url.rfind("http://", 0) == 0 || p.url.rfind("https://", 0) == 0);
    QUARN_FUZZ_CHECK(p.url.rfind(p.server + "/", 0) == 0);
    QUARN_FUZZ_CHECK(p.documentUrl.find(".meta4") != std::string::npos);
    QUARN_FUZZ_CHECK(p.fileSize > 0);
    QUARN_FUZZ_CHECK(engine::isHexDigest(p.hash));
    QUARN_FUZZ_CHECK(engine::isHeaderSafe(p.index));
    QUARN_FUZZ_CHECK(usableComponent(p.local.file));
    for (const std::string& dir : p.local.dirs) QUARN_FUZZ_CHECK(usableComponent(dir));
    if (p.local.confined) {
        QUARN_FUZZ_CHECK(p.local.base == kDriveRoot && !p.local.dirs.empty());
        QUARN_FUZZ_CHECK(p.local.full().rfind(std::string(kDriveRoot) + "/", 0) == 0);
    } else {
        QUARN_FUZZ_CHECK(p.local.base == "/");
    }
}

} // namespace quarn::fuzz
