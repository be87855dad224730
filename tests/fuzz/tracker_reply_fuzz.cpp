// The tracker's reply parser on any bytes: it must never crash, hang or
// grow, and what it keeps must hold the promises the client relies on.
// Needs libquarn/tracker/{bencode,announce}.cpp and libquarn/base/{url,ascii}.cpp.
#include "libquarn/tracker/announce.h"
#include "libquarn/tracker/bencode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace quarn::engine;

// Aborts instead of returning, so the fuzzer records any broken promise as a crash, and unlike
// assert it is not compiled out under NDEBUG.
void check(bool holds) {
    if (!holds) std::abort();
}

// Shown text must fit kMaxTextLength and hold only printable ASCII other than double quote and
// backslash; an empty string passes.
void checkShown(const std::string& text) {
    check(text.size() <= tracker::kMaxTextLength);
    for (const char c : text) check(c >= ' ' && c <= '~' && c != '"' && c != '\\');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    const bencode::Result decoded = bencode::decode(body);
    // A failed decode must give a reason and an offset no past the end of the body; an offset
    // equal to the size is allowed for input that stops short.
    check(decoded.ok || (!decoded.error.empty() && decoded.at <= body.size()));

    const tracker::IntervalLimits limits;
    const tracker::ParsedReply parsed = tracker::parseReply(body, limits);
    if (!parsed.ok) {
        check(!parsed.error.empty());
        return 0;
    }
    const tracker::Reply& reply = parsed.reply;
    checkShown(reply.failure);
    checkShown(reply.warning);
    // A failure reply must carry no peers, and the interval checks below do not apply to it.
    if (!reply.failure.empty()) {
        check(reply.peers.empty());
        return 0;
    }
    check(reply.interval >= limits.shortestInterval && reply.interval <= limits.longestInterval);
    // The minimum interval may not exceed the interval it goes with.
    check(reply.minInterval >= limits.shortestMinInterval && reply.minInterval <= reply.interval);
    check(reply.peers.size() <= tracker::kMaxReplyPeers);
    for (std::size_t i = 0; i < reply.peers.size(); ++i) {
        check(reply.peers[i].port != 0);
        check(!reply.peers[i].host.empty());
        // No two kept peers may be equal; the quadratic scan stays bounded by kMaxReplyPeers.
        for (std::size_t j = 0; j < i; ++j) check(!(reply.peers[i] == reply.peers[j]));
    }
    const std::vector<std::string> chosen = tracker::choosePeers(reply.peers, {"127.0.0.1"}, 48081);
    check(chosen.size() <= tracker::kMaxPeers);
    for (const std::string& peer : chosen) check(peer != "127.0.0.1:48081");
    return 0;
}
