/*
 * Turns a download's failure cause and status snapshot into text. kCauseTexts maps each Failure to
 * words and is checked at compile time against the enum. formatFailure builds the cause text,
 * adding the reason phrase for an HTTP status, and formatStatusJson writes the status object into
 * a caller's buffer with snprintf. Every write goes through written, which clamps snprintf's
 * would-be length to what was stored, so each append starts on the previous terminator even after
 * truncation. failureText and statusJson wrap these in fixed stack buffers.
 */
#include "libquarn/status_text.h"

#include "libquarn/base/http_reason.h"

#include <quarn/quarn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace quarn::engine {
namespace {

struct CauseText {
    Failure kind;
    const char* text;
};

// In the enum's order, one row each (checked below).
constexpr CauseText kCauseTexts[] = {
    {Failure::None, "unknown"},
    {Failure::HttpStatus, "HTTP"},
    {Failure::ConnectionRefused, "connection refused"},
    {Failure::HostNotFound, "host not found"},
    {Failure::ConnectFailed, "connection failed"},
    {Failure::Tls, "TLS failed"},
    {Failure::Stalled, "stalled"},
    {Failure::LengthDiffers, "length differs"},
    {Failure::BadResponse, "not the bytes asked for"},
    {Failure::Redirect, "redirect refused"},
    {Failure::DocumentMismatch, "metalink document does not match"},
    {Failure::BrokenDocument, "metalink document unreadable"},
    {Failure::PieceMismatch, "piece differs from the metalink document"},
    {Failure::DigestMismatch, "digest differs"},
    {Failure::FileChanged, "file changed on the server"},
    {Failure::NoSource, "no source left"},
    {Failure::DiskFull, "disk full"},
    {Failure::IoError, "I/O error"},
};

// Each row must sit at the index of its enumerator, ending at IoError, so formatFailure can index
// the table directly by the enum's value.
constexpr bool inEnumOrder() {
    for (std::size_t i = 0; i < std::size(kCauseTexts); ++i)
        if (static_cast<std::size_t>(kCauseTexts[i].kind) != i) return false;
    return static_cast<std::size_t>(Failure::IoError) + 1 == std::size(kCauseTexts);
}
static_assert(inEnumOrder(), "one text per Failure, in the enum's order");

} // namespace

std::string_view reasonPhrase(int32_t status) noexcept {
    // The table holds the share server's successes too; a failure is an error.
    const char* phrase = status >= 400 ? httpReason(status) : nullptr;
    return phrase != nullptr ? phrase : std::string_view();
}

namespace {

// printf's answer as the length it wrote into `capacity` bytes.
std::size_t written(int n, std::size_t capacity) noexcept {
    // A negative result is an encoding error and counts as nothing written, and with capacity 0
    // nothing is stored. Example: snprintf reports 120 into 96 bytes, giving 95, the characters
    // kept before the zero.
    if (n < 0 || capacity == 0) return 0;
    return std::min(static_cast<std::size_t>(n), capacity - 1);
}

std::size_t formatFailure(const FailureCause& cause, char* out, std::size_t capacity) noexcept {
    const auto index = static_cast<std::size_t>(cause.kind);
    // A kind outside the table falls back to row 0, "unknown", instead of reading past the end.
    const char* text = kCauseTexts[index < std::size(kCauseTexts) ? index : 0].text;
    if (cause.kind != Failure::HttpStatus)
        return written(std::snprintf(out, capacity, "%s", text), capacity);
    // Detail 404 with the phrase "Not Found" gives "HTTP 404 Not Found". A status below 400, or
    // one the table lacks, gives just "HTTP 302" without a trailing space.
    const std::string_view phrase = reasonPhrase(cause.detail);
    // The table's phrases are literals, so data() ends in a zero.
    return written(std::snprintf(out, capacity, "%s %" PRId32 "%s%s", text, cause.detail,
                                 phrase.empty() ? "" : " ", phrase.empty() ? "" : phrase.data()),
                   capacity);
}

} // namespace

std::string failureText(const FailureCause& cause) {
    // A longer cause text is cut at 95 characters, and the answered length excludes the zero, so
    // the string holds only the text.
    char text[96];
    return std::string(text, formatFailure(cause, text, sizeof text));
}

std::size_t formatStatusJson(const StatusSnapshot& s, char* out, std::size_t capacity) noexcept {
    if (capacity == 0) return 0;
    // written never answers more than capacity - n - 1, so n stays below capacity, capacity - n is
    // at least 1, and out + n lands on the previous zero.
    std::size_t n = written(
        std::snprintf(out, capacity,
                      "{\"state\":%" PRId32 ",\"speed\":%" PRId32 ",\"remain_time\":%" PRId32
                      ",\"receive_size\":%" PRId64 ",\"current_file_size\":%" PRId64
                      ",\"filesize\":%" PRId64,
                      s.state, s.speedKiB, s.remainSec, s.received, s.fileBytes, s.fileSize),
        capacity);
    // A tracker's trouble never fails a download: told apart from the cause.
    if (const std::string_view note = s.tracker(); !note.empty()) {
        // safe is the size of the trackerNote array and is not zero-terminated; the %.*s below
        // prints exactly m characters of it.
        char safe[std::tuple_size_v<decltype(s.trackerNote)>];
        std::size_t m = 0;
        for (const char c : note) {
            // Printable ASCII only, quotes and backslashes as apostrophes:
            // a tracker's own words must not break the JSON.
            const bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
            // Characters beyond the room are dropped while the loop runs on. Example: '"' becomes
            // an apostrophe, and a tab or a non-ASCII byte becomes '?'.
            if (m + 1 < sizeof safe) safe[m++] = plain ? c : (c == '"' || c == '\\' ? '\'' : '?');
        }
        n += written(std::snprintf(out + n, capacity - n, ",\"tracker\":\"%.*s\"",
                                   static_cast<int>(m), safe),
                     capacity - n);
    }
    // The cause comes last, so a reader that stops at what it knows has
    // read everything else.
    const bool failed = s.state == QUARN_STATE_WRITE_ERROR || s.state == QUARN_STATE_SERVER_ERROR;
    const bool waiting = s.state == QUARN_STATE_CONNECTING;
    // A cause is written only in the two failed states or while connecting, and never for
    // Failure::None; in any other state a cause is left out.
    if ((failed || waiting) && s.cause.kind != Failure::None) {
        char cause[96];
        formatFailure(s.cause, cause, sizeof cause);
        // The cause is formatted into its own 96-byte buffer first, then embedded; the length
        // answered by formatFailure is not needed here.
        n += written(waiting ? std::snprintf(out + n, capacity - n,
                                             ",\"cause\":\"waiting for the server: %s; next try "
                                             "in %" PRId32 " s\"",
                                             cause, s.retryInSec)
                             : std::snprintf(out + n, capacity - n, ",\"cause\":\"%s\"", cause),
                     capacity - n);
    }
    // If the buffer filled earlier, the brace may be cut off, and n still counts only the stored
    // characters.
    n += written(std::snprintf(out + n, capacity - n, "}"), capacity - n);
    return n;
}

std::string statusJson(const StatusSnapshot& status) {
    // The answered length excludes the terminating zero, so the string copies the text alone.
    char text[kStatusJsonUnits];
    return std::string(text, formatStatusJson(status, text, sizeof text));
}

} // namespace quarn::engine
