// What the engine says to a tracker and makes of its answers (the HTTP
// announce with compact peer lists), and when it asks: pure functions,
// tested without a socket; tracker.* carries them out.
#pragma once

#include "libquarn/tracker/key.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine::tracker {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::seconds;

inline constexpr int kNumwant = 50; // peers asked for
inline constexpr std::size_t kMaxReplyBytes =
    std::size_t{256} * 1024;                       // a longer reply is refused unread
inline constexpr std::size_t kMaxReplyPeers = 200; // kept of one reply
inline constexpr std::size_t kMaxPeers = 50;       // handed to a download
inline constexpr std::size_t kMaxTextLength = 160; // of the tracker's words we show
inline constexpr std::size_t kMaxUrlLength = 2048; // of an announce URL as configured

// How far a tracker's timing is believed. A tracker that names a shorter
// interval would have every engine hammer it; a longer one would leave a
// download without news for hours.
struct IntervalLimits {
    Seconds shortestInterval{15};
    Seconds longestInterval{30 * 60};
    Seconds shortestMinInterval{5};
    Seconds longestMinInterval{30 * 60}; // and never beyond the interval
    Seconds defaultMinInterval{30};      // when the tracker names none
    Seconds firstRetry{15};              // after a failed announce, doubling to longestInterval
};

enum class Event { None, Started, Completed, Stopped };

struct AnnounceRequest {
    TrackerKey key{};
    PeerId peerId{};
    std::uint16_t port = 0;
    std::int64_t uploaded = 0;
    std::int64_t downloaded = 0;
    std::int64_t left = 0;
    Event event = Event::None;
    int numwant = kNumwant; // taken into 0..kNumwant
};

// http:// or https://, a host, printable ASCII without spaces, no fragment,
// at most kMaxUrlLength; a query of its own is kept.
bool isAnnounceUrl(std::string_view url);

// The announce for `request` at `base` (an isAnnounceUrl): info_hash and
// peer_id as their 20 raw bytes percent-encoded, negative figures as 0,
// compact=1, numwant, and the event unless it is None.
std::string announceUrl(std::string_view base, const AnnounceRequest& request);

// A peer as the tracker named it: an IPv4 or IPv6 address in its usual text
// form (no brackets), a port above zero.
struct Peer {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Peer&) const = default;
};

// "host:port", "[v6]:port".
std::string peerAddress(const Peer& peer);

struct Reply {
    // The tracker's refusal ("failure reason"), as displayText shows it;
    // empty when it answered. A refusal carries nothing else.
    std::string failure;
    std::string warning; // "warning message", as displayText shows it
    Seconds interval{0};
    Seconds minInterval{0};
    // Compact (6 bytes each) or a list of dicts with "ip" and "port"; in the
    // tracker's order, each once, at most kMaxReplyPeers. A peer without a
    // usable unicast address (0.0.0.0/8, multicast, 240.0.0.0/4, ::, a
    // name) or with port 0 is left out; "peers6" is not read.
    std::vector<Peer> peers;
};

struct ParsedReply {
    bool ok = false;
    Reply reply;       // when ok
    std::string error; // when not, a few words: "not bencoded: ...", "no interval"
};

// A reply body of at most kMaxReplyBytes. Intervals are clamped to `limits`:
// interval into [shortestInterval, longestInterval], min interval into
// [shortestMinInterval, min(interval, longestMinInterval)] (the upper bound
// winning), defaultMinInterval when absent. Garbage is an error, never a throw.
ParsedReply parseReply(std::string_view body, const IntervalLimits& limits = {});

// Text from the network made fit for a cause shown to a person: printable
// ASCII, no character a JSON string escapes ('"' becomes '\'', '\\' '/'),
// at most kMaxTextLength, cut with "...".
std::string displayText(std::string_view untrusted);

// The peers a download gets of those found: each once, not this engine's
// own share server (one of `selfHosts` at `selfPort`; another port of the
// same host is another engine), at most `most`, as "host:port".
std::vector<std::string> choosePeers(const std::vector<Peer>& found,
                                     const std::vector<std::string>& selfHosts,
                                     std::uint16_t selfPort, std::size_t most = kMaxPeers);

// A key's standing with the tracker, for deciding when to announce.
struct Standing {
    std::optional<Clock::time_point> lastAt; // when the last announce ended; none yet: now
    int failures = 0;                        // announces in a row that failed
    Seconds interval{0};                     // from the last answer
    Seconds minInterval{0};
    std::deque<Event> pending; // events the tracker still has to hear, in order
    bool wantPeers = false;    // a download asked for more peers
};

// The standing of a key not yet announced: `started` to tell, the limits'
// defaults for timing.
Standing freshStanding(const IntervalLimits& limits = {});

// When to announce next:
//  1. never announced: now;
//  2. a stopped to tell: now (it is sent once, failures or not);
//  3. after a failure: firstRetry after it, doubling with each failure in a
//     row up to longestInterval, whatever waits (a tracker in trouble is
//     not asked faster because a download wants peers);
//  4. another event to tell (started, completed): now;
//  5. peers wanted: min interval after the last announce;
//  6. else the interval after it.
Clock::time_point nextAnnounceAt(const Standing& standing, const IntervalLimits& limits = {});

// Delay after `failures` (>= 1) announces in a row failed.
Seconds retryDelay(int failures, const IntervalLimits& limits = {});

} // namespace quarn::engine::tracker
