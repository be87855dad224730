// The console's JSON requests, as startDownloadJson and setShareFile take
// them: UTF-16 (here little-endian bytes), read by the one strict object
// reader; a start that reads is then put through every parameter check.
#include "libquarn/base/download_request.h"
#include "libquarn/base/share_request.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/request_checks.h"

using namespace quarn::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string json = quarn::fuzz::utf16le(data, size);
    if (const auto request = parseDownloadRequestJson(json)) {
        quarn::fuzz::checkRequest(*request);
        // A size is a count of bytes, as a decimal string or an integer.
        QUARN_FUZZ_CHECK(request->fileSize >= 0);
        if (const auto prepared = prepareDownload(*request, quarn::fuzz::kDriveRoot))
            quarn::fuzz::checkPrepared(*prepared);
    }
    if (const auto share = parseShareJson(json)) {
        QUARN_FUZZ_CHECK(quarn::fuzz::validUtf8(share->site) &&
                         quarn::fuzz::validUtf8(share->hash) &&
                         quarn::fuzz::validUtf8(share->localFileName));
        QUARN_FUZZ_CHECK(share->fileSize >= 0);
    }
    return 0;
}
