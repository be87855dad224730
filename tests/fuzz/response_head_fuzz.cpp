// An origin's or a peer's response head, line by line as libcurl hands it
// to Connection::headerCallback, judged against what was asked; and what the
// engine reads from it besides: the validator, the Link to a document,
// Retry-After, and where the engine puts the wait.
//
// Input: a first line "FROM TO SIZE RANGED" (what was asked, as decimals;
// anything else asks for the whole of a 1000-byte file), then the head.
#include "libquarn/base/ascii.h"
#include "libquarn/download/response.h"
#include "libquarn/download/scheduler.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <string_view>

namespace {

using namespace quarn::engine;

// What Connection::expectation() can ask: bytes [from, to) of a file of at
// least one byte, from < to <= size.
Expectation expectationOf(std::string_view line) {
    int64_t values[4] = {0, 1000, 1000, 0};
    for (int64_t& value : values) {
        const std::size_t space = line.find(' ');
        const auto number = parseDecimal(line.substr(0, space));
        if (!number) return {0, 1000, 1000, false};
        value = *number;
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
    }
    Expectation want;
    want.fileSize = std::max<int64_t>(1, values[2]);
    want.from = std::min(values[0], want.fileSize - 1);
    want.to = std::clamp(values[1], want.from + 1, want.fileSize);
    want.ranged = values[3] != 0 || want.from > 0 || want.to < want.fileSize;
    return want;
}

void check(const ResponseHead& head, const Expectation& want) {
    if (head.haveRange) {
        QUARN_FUZZ_CHECK(0 <= head.rangeFirst && head.rangeFirst <= head.rangeLast);
        QUARN_FUZZ_CHECK(head.rangeTotal == -1 || head.rangeTotal > head.rangeLast);
    }
    const HeadDecision j = decideHead(head, want, {false, 1700000000});
    switch (j.verdict) {
    case Verdict::Accept:
        // The body is bytes of what was asked, never around it.
        QUARN_FUZZ_CHECK(j.length >= -1);
        QUARN_FUZZ_CHECK(j.bodyStart == want.from);
        QUARN_FUZZ_CHECK(j.length == -1 || j.bodyStart + j.length == want.to);
        if (head.status == 206) {
            QUARN_FUZZ_CHECK(head.haveRange && head.rangeFirst == want.from &&
                             head.rangeLast + 1 == want.to);
        }
        break;
    case Verdict::Unranged:
        QUARN_FUZZ_CHECK(want.ranged && j.bodyStart == 0);
        QUARN_FUZZ_CHECK(j.length == -1 || j.length == want.fileSize);
        break;
    case Verdict::Redirect: QUARN_FUZZ_CHECK(!head.location.empty()); break;
    case Verdict::Throttled: QUARN_FUZZ_CHECK(head.status == 503 || head.status == 429); break;
    case Verdict::Missing: QUARN_FUZZ_CHECK(false); break; // only a partial peer's
    case Verdict::Reject: QUARN_FUZZ_CHECK(j.cause.kind != Failure::None); break;
    }
    const std::string validator = pinnedValidator(head);
    QUARN_FUZZ_CHECK(validator.empty() || validator == head.etag || validator == head.lastModified);
    const std::string link = metalinkLink(head);
    QUARN_FUZZ_CHECK(link.find('>') == std::string::npos);
    if (const auto wait = retryAfter(head, 1700000000)) {
        QUARN_FUZZ_CHECK(wait->count() >= 0);
        // Where Transfer::requestEnded puts it: the source's next try.
        schedule::SourceStanding source;
        const schedule::Clock::time_point now{};
        schedule::throttled(source, now, *wait);
        QUARN_FUZZ_CHECK(source.retryAt >= now && source.retryAt <= now + schedule::kMaxRetryAfter);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t first = bytes.find('\n');
    const Expectation want =
        expectationOf(trimSpace(bytes.substr(0, first == std::string_view::npos ? 0 : first)));
    if (first != std::string_view::npos) bytes.remove_prefix(first + 1);
    ResponseHead head;
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        const std::size_t n = lf == std::string_view::npos ? bytes.size() : lf + 1;
        head.addLine(bytes.substr(0, n));
        bytes.remove_prefix(n);
        // As headerCallback: the first complete head that is not interim is judged.
        if (head.complete && (head.status < 100 || head.status >= 200)) {
            check(head, want);
            break;
        }
    }
    return 0;
}
