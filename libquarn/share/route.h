// What the share server answers a request, as values: the status, the
// fields, and either a text body or which bytes of the file follow the
// head; and the head's text, written here alone. Decided from the parsed
// request, the registered entry and what opening its file found. Pure: the
// server looks the entry up, opens and maps the file, and sends.
#pragma once

#include "libquarn/share/http.h"
#include "libquarn/share/registry.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::engine::route {

// A field of an answer head: its name, always a literal, and its value.
using Field = std::pair<std::string_view, std::string>;

inline constexpr const char* kHaveType = "application/vnd.quarn.have";

// What opening a complete file's registered inode, without following a
// link, found.
enum class Disk {
    Same, // the file offered
    Gone, // removed, replaced or changed since: not found, and forgotten
    Busy, // not opened for a passing reason (no descriptor to be had)
};

// What the server found for a request's target.
struct Found {
    std::optional<http::Target> target;
    std::optional<SharedFile> entry; // registered under the target's key
    Disk disk = Disk::Same;          // a complete entry's
};

// A request that parsed, for GET or HEAD: the only kind that is looked up.
bool looksUp(const http::Parsed& parsed);
// Whether a request for `target` reaches `entry`: a growing file has no
// document of ours, only the origin's is ever used.
bool reaches(const http::Target& target, const SharedFile& entry);

enum class Connection { Unsaid, KeepAlive, Close }; // the Connection field

struct Answer {
    enum class Body { Text, File, Part }; // Part: a growing file's verified bytes

    int status = 0;
    std::vector<Field> fields;
    Body body = Body::Text;
    std::string text;               // the body, for Text
    long long first = 0, last = -1; // the file's bytes, inclusive, for File and Part
    bool headOnly = false;          // a HEAD's answer: its length is still the body's
    Connection connection = Connection::Unsaid;

    long long length() const;
    // A file's bytes go out after the head: the answer holds an upload slot.
    bool sendsFile() const { return body != Body::Text && !headOnly; }
};

// The answer to a whole head (http::parseRequest): a refusal, after which
// the connection closes, or what `found` calls for.
Answer plan(const http::Parsed& parsed, const Found& found);
// A head too large to read (414 or 431): refused, then closed.
Answer refusal(int status);
// A peer beyond the connection limits, told before its request is read.
Answer tooManyConnections();
// Instead of `planned`, when its file's upload slots are all taken.
Answer slotsTaken(const Answer& planned);

// The fields that frame a .have bitmap: the file's size, its piece length
// and the bitmap's type.
std::vector<Field> haveFields(long long size, long long pieceLength);

// The status line, the fields, text/plain for a text without a type, Date,
// Connection, Content-Length and the empty line; then the text unless the
// answer is the head alone.
std::string render(const Answer& answer, std::string_view date);

} // namespace quarn::engine::route
