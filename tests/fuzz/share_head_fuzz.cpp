// The share server's reading of request heads as its event loop does it:
// bytes arriving in pieces into a bounded buffer, each complete head parsed
// and taken off, its target split, its range answered for a file and its
// answer planned and written.
#include "libquarn/base/ascii.h"
#include "libquarn/share/http.h"
#include "libquarn/share/route.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace http = quarn::engine::http;
namespace route = quarn::engine::route;
using quarn::engine::asciiLower;
using quarn::engine::isHexDigest;

// Read without the parser: how many Content-Length values the head's field
// lines carry (a list counts each), whether any is not zero, and whether any
// line names a Transfer-Encoding.
struct Framing {
    int lengths = 0;
    bool nonZeroLength = false;
    bool transferEncoding = false;
};

Framing framingOf(std::string_view head) {
    Framing out;
    bool requestLine = true;
    while (!head.empty()) {
        const std::size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (requestLine) {
            requestLine = line.empty();
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = asciiLower(line.substr(0, colon));
        const std::string_view value = line.substr(colon + 1);
        if (name == "transfer-encoding") out.transferEncoding = true;
        if (name != "content-length") continue;
        out.lengths += 1 + static_cast<int>(std::count(value.begin(), value.end(), ','));
        out.nonZeroLength =
            out.nonZeroLength || value.find_first_not_of(" \t0") != std::string_view::npos;
    }
    return out;
}

// Sizes of registered files: the registry takes none below one byte.
constexpr long long kSizes[] = {1, 2, 1000, 2208143958LL, LLONG_MAX};
const std::string kEtag = "\"d4301f3edae670bde22305e444e4c2a1\"";

// The answer to `parsed` were its target a registered file of `size` bytes:
// its bytes inside the file, and its head one head, whatever the target's
// site brings into the fields.
void checkPlan(const http::Parsed& parsed, long long size, const std::string& modified) {
    route::Found found;
    if (route::looksUp(parsed)) found.target = http::splitTarget(parsed.request.target);
    if (found.target) {
        found.entry.emplace();
        found.entry->size = size;
        found.entry->modified = {1700000000, 0};
        static const auto described = std::make_shared<const quarn::engine::ShareDescription>(
            quarn::engine::ShareDescription{"<metalink/>", "sha-256=:AAAA=:"});
        found.entry->description = described;
    }
    const route::Answer answer = route::plan(parsed, found);
    if (answer.body != route::Answer::Body::Text)
        QUARN_FUZZ_CHECK(0 <= answer.first && answer.first <= answer.last && answer.last < size);
    const std::string text = route::render(answer, modified);
    const bool withText = answer.body == route::Answer::Body::Text && !answer.headOnly;
    QUARN_FUZZ_CHECK(text.find("\r\n\r\n") + 4 + (withText ? answer.text.size() : 0) ==
                     text.size());
}

// One complete head, as ShareServer::Impl::answer takes it; false when the
// server closes the connection after answering it.
bool answer(std::string_view head) {
    const http::Parsed parsed = http::parseRequest(head);
    static const std::string modified = http::httpDate(1700000000);
    for (const long long size : kSizes) checkPlan(parsed, size, modified);
    if (parsed.status != 0) return false;
    const http::Request& request = parsed.request;
    if (request.method == http::Method::Other) return false; // 405, then closed
    const Framing framing = framingOf(head);
    QUARN_FUZZ_CHECK(framing.lengths <= 1);
    QUARN_FUZZ_CHECK(!framing.nonZeroLength);
    QUARN_FUZZ_CHECK(!framing.transferEncoding);
    if (const auto target = http::splitTarget(request.target)) {
        QUARN_FUZZ_CHECK(!target->site.empty());
        QUARN_FUZZ_CHECK(isHexDigest(target->hash) && asciiLower(target->hash) == target->hash);
    }
    for (const long long size : kSizes) {
        const http::RangeAnswer range = http::answerRange(request, size, kEtag, modified);
        switch (range.kind) {
        case http::RangeAnswer::Kind::Whole:
            QUARN_FUZZ_CHECK(range.first == 0 && range.last == size - 1);
            break;
        case http::RangeAnswer::Kind::Part:
            QUARN_FUZZ_CHECK(0 <= range.first && range.first <= range.last && range.last < size);
            break;
        case http::RangeAnswer::Kind::Unsatisfiable: break;
        }
    }
    return request.keepAlive;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The peer's segments: a size the first byte picks, so heads also arrive
    // split inside their lines.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 97;
    std::string in;
    std::size_t fed = 0;
    http::HeadScanner scanner;
    for (;;) {
        const http::HeadScan scan = scanner.scan(in);
        // Bytes that came in pieces are read as the same bytes at once.
        const http::HeadScan once = http::HeadScanner().scan(in);
        QUARN_FUZZ_CHECK(scan.kind == once.kind && scan.length == once.length &&
                         scan.status == once.status);
        if (scan.kind == http::HeadScan::Kind::TooLarge) break;
        if (scan.kind == http::HeadScan::Kind::Complete) {
            QUARN_FUZZ_CHECK(scan.length > 0 && scan.length <= in.size());
            const bool keepAlive = answer(std::string_view(in).substr(0, scan.length));
            in.erase(0, scan.length);
            scanner.reset();
            if (!keepAlive) break;
            continue;
        }
        if (fed == bytes.size()) break;
        // As ShareServer::Impl::readHead: one byte past the limit at most.
        const std::size_t room = http::kMaxHead + 1 - std::min(in.size(), http::kMaxHead);
        const std::size_t n = std::min({piece, room, bytes.size() - fed});
        in.append(bytes.substr(fed, n));
        fed += n;
    }
    return 0;
}
