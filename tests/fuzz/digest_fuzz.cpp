// RFC 9530 digest fields as an origin sends them (a structured-field
// dictionary whose sha-256 member the engine checks the file against), and
// the hex digests of Metalink documents.
#include "libquarn/base/ascii.h"
#include "libquarn/metalink/digest.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstring>
#include <string_view>

using namespace quarn::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A digest read has one written form, and that form reads back as it.
    if (const auto digest = parseReprDigest(text)) {
        const std::string field = reprDigestValue(*digest);
        QUARN_FUZZ_CHECK(parseReprDigest(field) == digest);
        // "sha-256=:" and 43 digits: the digits were in the text.
        QUARN_FUZZ_CHECK(text.find(field.substr(9, 43)) != std::string_view::npos);
    }
    if (const auto digest = sha256FromHex(text))
        QUARN_FUZZ_CHECK(toHex(*digest) == asciiLower(text));
    // Any 32 bytes survive both forms.
    if (size >= 32) {
        Sha256 bytes{};
        std::memcpy(bytes.data(), data, bytes.size());
        QUARN_FUZZ_CHECK(parseReprDigest(reprDigestValue(bytes)) == bytes);
        QUARN_FUZZ_CHECK(sha256FromHex(toHex(bytes)) == bytes);
    }
    return 0;
}
