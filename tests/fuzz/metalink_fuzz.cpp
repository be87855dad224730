// What an origin answers where its Metalink document should be, read as
// DocumentFetch::finish reads it for the file "sample.bin"; a document
// accepted must hash pieces that tile the file as the ledger lays its grid,
// and must read back the same once written.
#include "libquarn/download/pieces.h"
#include "libquarn/metalink/metalink.h"
#include "tests/fuzz/fuzz_check.h"

#include <string_view>

using namespace quarn::engine;

namespace {

void checkTiling(const MetalinkFile& file) {
    if (file.pieceLength == 0) {
        QUARN_FUZZ_CHECK(file.pieces.empty());
        return;
    }
    QUARN_FUZZ_CHECK(file.pieceLength > 0 && file.size > 0 && !file.pieces.empty());
    // Exactly enough pieces: all of them cover the size, all but the last do
    // not (counted without a product that could overflow).
    const int64_t whole = file.size / file.pieceLength;
    const int64_t count = whole + (file.size % file.pieceLength != 0 ? 1 : 0);
    QUARN_FUZZ_CHECK(static_cast<int64_t>(file.pieces.size()) == count);
    // The ledger's grid of the same file agrees, piece by piece at its ends.
    const PieceGrid grid(file.size, file.pieceLength);
    QUARN_FUZZ_CHECK(grid.count() == file.pieces.size());
    const std::size_t last = grid.count() - 1;
    QUARN_FUZZ_CHECK(grid.start(last) < file.size && grid.end(last) == file.size);
    QUARN_FUZZ_CHECK(grid.end(last) - grid.start(last) <= file.pieceLength);
    QUARN_FUZZ_CHECK(grid.index(file.size - 1) == last);
}

void checkRoundTrip(const MetalinkFile& file) {
    const MetalinkResult again = parseMetalink(writeMetalink(file), file.name);
    QUARN_FUZZ_CHECK(again.kind == MetalinkResult::Kind::Ok);
    QUARN_FUZZ_CHECK(again.file.name == file.name);
    QUARN_FUZZ_CHECK(again.file.size == file.size);
    QUARN_FUZZ_CHECK(again.file.sha256 == file.sha256);
    QUARN_FUZZ_CHECK(again.file.pieceLength == file.pieceLength);
    QUARN_FUZZ_CHECK(again.file.pieces == file.pieces);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const MetalinkResult result = parseMetalink(document, "sample.bin");
    if (result.kind == MetalinkResult::Kind::Broken) QUARN_FUZZ_CHECK(!result.why.empty());
    if (result.kind != MetalinkResult::Kind::Ok) return 0;
    QUARN_FUZZ_CHECK(!result.file.name.empty());
    QUARN_FUZZ_CHECK(result.file.size >= -1);
    checkTiling(result.file);
    checkRoundTrip(result.file);
    return 0;
}
