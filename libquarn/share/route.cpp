/*
 * Turns a parsed request and what the server found for it into an Answer value, and renders that
 * answer's head. plan() refuses failed parses and methods other than GET and HEAD with a closing
 * answer, and chooses the Connection field. For a registered target it picks a 503 or 404 when a
 * complete file's disk check failed, then the .have bitmap, the Metalink document, a growing
 * file's verified range, or the complete file's range. An Answer records inclusive first and last
 * bytes that the server sends after the head render() writes.
 */
#include "libquarn/share/route.h"

#include "libquarn/base/http_reason.h"
#include "libquarn/base/piece_board.h"
#include "libquarn/base/url.h"

#include <algorithm>
#include <utility>

namespace quarn::engine::route {
namespace {

using Body = Answer::Body;

// Follows "</site/hash" in the Link field, so the field names the hash's .meta4 document.
constexpr std::string_view kLinkSuffix =
    ".meta4>; rel=describedby; type=\"application/metalink4+xml\"";

// The bodies of answers that are not a file, by status.
struct Refusal {
    int status;
    const char* body;
};
// 416 carries no text; a status missing here gets an empty body from refusalBody().
constexpr Refusal kRefusals[] = {
    {400, "bad request\n"},
    {404, "not found\n"},
    {405, "method not allowed\n"},
    {414, "request target too long\n"},
    {416, ""},
    {431, "request header fields too large\n"},
    {503, "try again\n"},
    {505, "HTTP version not supported\n"},
};

std::string refusalBody(int status) {
    for (const Refusal& r : kRefusals)
        if (r.status == status) return r.body;
    return "";
}

// A status the table lacks still gets a phrase: the status line needs one.
std::string_view reasonOf(int status) {
    // httpReason() returning null falls back to "Error".
    const char* phrase = httpReason(status);
    return phrase != nullptr ? phrase : "Error";
}

// Replaces any fields already set, but keeps connection and headOnly.
Answer withText(Answer answer, int status, std::vector<Field> fields, std::string text) {
    answer.status = status;
    answer.fields = std::move(fields);
    answer.body = Body::Text;
    answer.text = std::move(text);
    return answer;
}

// Callers return early on Unsatisfiable, so only Whole (200) or Part (206) arrive here. Fields are
// left as the caller set them.
Answer withBytes(Answer answer, Body body, const http::RangeAnswer& range) {
    answer.status = range.kind == http::RangeAnswer::Kind::Part ? 206 : 200;
    answer.body = body;
    answer.first = range.first;
    answer.last = range.last;
    return answer;
}

// Retry-After of one second; the answer's connection and headOnly carry through.
Answer tryAgain(Answer answer) {
    return withText(std::move(answer), 503, {{"Retry-After", "1"}}, refusalBody(503));
}

// The strong tag of every registered file: its hash, which names its bytes.
std::string etagOf(const http::Target& target) {
    return "\"" + target.hash + "\"";
}

std::string contentRange(const http::RangeAnswer& range, long long size) {
    if (range.kind == http::RangeAnswer::Kind::Unsatisfiable)
        return "bytes */" + std::to_string(size);
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
           std::to_string(size);
}

Answer completeFile(Answer answer, const http::Request& request, const http::Target& target,
                    const SharedFile& entry) {
    const std::string etag = etagOf(target);
    // Last-Modified comes from the mtime seconds recorded at registration, not from the disk now.
    const std::string modified = http::httpDate(entry.modified.tv_sec);
    const http::RangeAnswer range = http::answerRange(request, entry.size, etag, modified);
    if (range.kind == http::RangeAnswer::Kind::Unsatisfiable)
        return withText(
            std::move(answer), 416,
            {{"Content-Range", contentRange(range, entry.size)}, {"Accept-Ranges", "bytes"}}, "");
    answer.fields = {{"Accept-Ranges", "bytes"},
                     {"Content-Type", "application/octet-stream"},
                     {"ETag", etag},
                     {"Last-Modified", modified}};
    if (range.kind == http::RangeAnswer::Kind::Part)
        answer.fields.emplace_back("Content-Range", contentRange(range, entry.size));
    // Repr-Digest and Link appear only once the description is computed; before that the bytes are
    // served without them.
    if (entry.description) {
        answer.fields.emplace_back("Repr-Digest", entry.description->reprDigest);
        // The site is percent-encoded as a path segment because it is arbitrary text; the hash is
        // hex and needs no encoding.
        answer.fields.emplace_back("Link", "</" + encodePathSegment(target.site) + "/" +
                                               target.hash + std::string(kLinkSuffix));
    }
    return withBytes(std::move(answer), Body::File, range);
}

// Only bytes its board says are verified; otherwise which pieces are.
Answer growingFile(Answer answer, const http::Request& request, const http::Target& target,
                   const PieceBoard& board) {
    const std::string etag = etagOf(target);
    const http::RangeAnswer range = http::answerGrowingRange(request, board, etag);
    // An unsatisfiable range on a growing file answers 416 with the bitmap as its body and
    // haveFields' Content-Type, so the peer learns which pieces are held.
    if (range.kind == http::RangeAnswer::Kind::Unsatisfiable) {
        std::vector<Field> fields = haveFields(board.fileSize(), board.pieceLength());
        fields.emplace_back("Content-Range", contentRange(range, board.fileSize()));
        fields.emplace_back("Accept-Ranges", "bytes");
        if (std::string fetching = board.fetching(); !fetching.empty())
            fields.emplace_back("Quarn-Fetching", std::move(fetching));
        return withText(std::move(answer), 416, std::move(fields), board.bitmap());
    }
    answer.fields = {
        {"Accept-Ranges", "bytes"}, {"Content-Type", "application/octet-stream"}, {"ETag", etag}};
    if (range.kind == http::RangeAnswer::Kind::Part)
        answer.fields.emplace_back("Content-Range", contentRange(range, board.fileSize()));
    return withBytes(std::move(answer), Body::Part, range);
}

// Which pieces are held: a growing entry's board, or a complete file as one
// piece of its whole size.
Answer haveBitmap(Answer answer, const SharedFile& entry) {
    // A complete file is one piece of its whole size, e.g. 5000 bytes gives piece length 5000 and
    // a one-byte bitmap with only its high bit set. max() keeps a zero-size file's piece length at
    // 1, and its bitmap is empty.
    if (!entry.growing())
        return withText(std::move(answer), 200, haveFields(entry.size, std::max(entry.size, 1LL)),
                        entry.size > 0 ? std::string("\x80", 1) : std::string());
    std::vector<Field> fields = haveFields(entry.board->fileSize(), entry.board->pieceLength());
    if (std::string fetching = entry.board->fetching(); !fetching.empty())
        fields.emplace_back("Quarn-Fetching", std::move(fetching));
    return withText(std::move(answer), 200, std::move(fields), entry.board->bitmap());
}

Answer registered(Answer answer, const http::Request& request, const Found& found) {
    const http::Target& target = *found.target;
    const SharedFile& entry = *found.entry;
    // Only complete entries are checked on disk: Busy answers 503 to retry, anything else 404.
    if (!entry.growing() && found.disk != Disk::Same)
        return found.disk == Disk::Busy ? tryAgain(std::move(answer))
                                        : withText(std::move(answer), 404, {}, refusalBody(404));
    // A target flagged for both .have and Metalink gets the bitmap.
    if (target.have) return haveBitmap(std::move(answer), entry);
    if (target.metalink) {
        // Before the description exists the peer is told to retry in a second rather than refused.
        if (!entry.description) return tryAgain(std::move(answer));
        return withText(std::move(answer), 200, {{"Content-Type", "application/metalink4+xml"}},
                        entry.description->metalink);
    }
    if (entry.growing()) return growingFile(std::move(answer), request, target, *entry.board);
    return completeFile(std::move(answer), request, target, entry);
}

// A refusal always closes the connection.
Answer refused(int status, std::vector<Field> fields = {}) {
    Answer answer;
    answer.connection = Connection::Close;
    return withText(std::move(answer), status, std::move(fields), refusalBody(status));
}

} // namespace

bool looksUp(const http::Parsed& parsed) {
    // Status 0 means the head parsed without error.
    return parsed.status == 0 && parsed.request.method != http::Method::Other;
}

bool reaches(const http::Target& target, const SharedFile& entry) {
    // Only a Metalink request for a growing entry falls short.
    return !(target.metalink && entry.growing());
}

long long Answer::length() const {
    // A text's length holds even for HEAD; a file range is inclusive, e.g. 100 to 199 gives 100,
    // and the defaults 0 and -1 give 0.
    return body == Body::Text ? static_cast<long long>(text.size()) : last - first + 1;
}

Answer plan(const http::Parsed& parsed, const Found& found) {
    if (parsed.status != 0) return refused(parsed.status);
    const http::Request& request = parsed.request;
    // Another method may have sent a body we will not read: answered, closed.
    if (request.method == http::Method::Other) return refused(405, {{"Allow", "GET, HEAD"}});
    Answer answer;
    answer.headOnly = request.method == http::Method::Head;
    // HTTP/1.0 closes by default, so keeping it open must be said. HTTP/1.1 persists by default,
    // so nothing is said.
    answer.connection = !request.keepAlive ? Connection::Close
                        : request.http10   ? Connection::KeepAlive
                                           : Connection::Unsaid;
    // Unlike a refusal, a 404 here keeps the request's connection choice.
    if (!found.target || !found.entry || !reaches(*found.target, *found.entry))
        return withText(std::move(answer), 404, {}, refusalBody(404));
    return registered(std::move(answer), request, found);
}

Answer refusal(int status) {
    return refused(status);
}

Answer tooManyConnections() {
    Answer answer;
    answer.connection = Connection::Close;
    return withText(std::move(answer), 503, {{"Retry-After", "1"}}, "too many connections\n");
}

Answer slotsTaken(const Answer& planned) {
    Answer answer;
    // Only the planned connection survives, so a persistent connection stays open for the peer's
    // retry.
    answer.connection = planned.connection;
    return tryAgain(std::move(answer));
}

std::vector<Field> haveFields(long long size, long long pieceLength) {
    return {{"Quarn-File-Size", std::to_string(size)},
            {"Quarn-Piece-Length", std::to_string(pieceLength)},
            {"Content-Type", kHaveType}};
}

std::string render(const Answer& answer, std::string_view date) {
    // The status line always says HTTP/1.1, whatever version the request used.
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " ";
    head.append(reasonOf(answer.status));
    head += "\r\n";
    const auto line = [&head](std::string_view name, std::string_view value) {
        head.append(name);
        head += ": ";
        head.append(value);
        head += "\r\n";
    };
    for (const Field& field : answer.fields) line(field.first, field.second);
    const bool typed = std::any_of(answer.fields.begin(), answer.fields.end(),
                                   [](const Field& f) { return f.first == "Content-Type"; });
    // File answers set their own type, and .have answers get theirs from haveFields(), so only
    // untyped text falls back to text/plain.
    if (answer.body == Body::Text && !typed) line("Content-Type", "text/plain");
    line("Date", date);
    // Unsaid writes no Connection field.
    if (answer.connection == Connection::Close) line("Connection", "close");
    if (answer.connection == Connection::KeepAlive) line("Connection", "keep-alive");
    // Content-Length is always written from length(), also for HEAD, whose body is never sent.
    line("Content-Length", std::to_string(answer.length()));
    head += "\r\n";
    if (answer.body == Body::Text && !answer.headOnly) head += answer.text;
    return head;
}

} // namespace quarn::engine::route
