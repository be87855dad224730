/*
 * Speaks the HTTP tracker protocol as pure functions. announceUrl appends the query parameters to
 * a configured base, and parseReply decodes a bencoded answer, clamps its timing to IntervalLimits
 * and collects peers from compact bytes or dict lists. choosePeers decides which of them a
 * download gets, and freshStanding, retryDelay and nextAnnounceAt decide when to ask again. Peer
 * hosts are normalised to canonical address text, so the same peer written in different spellings
 * compares equal in keep and choosePeers.
 */
#include "libquarn/tracker/announce.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/url.h"
#include "libquarn/tracker/bencode.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <netinet/in.h>

namespace quarn::engine::tracker {
namespace {

std::string_view eventName(Event event) {
    switch (event) {
    case Event::Started: return "started";
    case Event::Completed: return "completed";
    case Event::Stopped: return "stopped";
    case Event::None: break;
    }
    return {};
}

// Views the 20 raw bytes as chars for percent-encoding; the view borrows the array, which must
// outlive it.
std::string_view bytesOf(const std::array<std::uint8_t, 20>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A unicast IPv4 address a peer can listen on (network byte order).
bool usableV4(const std::uint8_t* a) {
    return a[0] != 0      // 0.0.0.0/8, "this network"
           && a[0] < 224; // 224/4 multicast, 240/4 reserved and the broadcast
}

std::string v4Text(const std::uint8_t* a) {
    return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' +
           std::to_string(a[3]);
}

// An address literal as the tracker wrote it, in canonical text; nullopt
// for a name, malformed text or an address nobody listens on.
std::optional<std::string> canonicalHost(std::string_view text) {
    // Longer text cannot be an address literal, which also bounds the copy below.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string host(text); // inet_pton wants a terminated string
    std::uint8_t v4[4];
    if (::inet_pton(AF_INET, host.c_str(), v4) == 1)
        return usableV4(v4) ? std::optional(v4Text(v4)) : std::nullopt;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
    const std::uint8_t* b = v6.s6_addr;
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0)
        return usableV4(b + 12) ? std::optional(v4Text(b + 12)) : std::nullopt;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) return std::nullopt;
    char out[INET6_ADDRSTRLEN];
    // inet_ntop gives the compressed lowercase form, so "2001:DB8:0:0::1" and "2001:db8::1" end up
    // as one host.
    if (::inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
}

void keep(std::vector<Peer>& peers, Peer peer) {
    // The linear find keeps the tracker's order; it stays cheap because the list never grows past
    // kMaxReplyPeers.
    if (peer.port == 0 || peers.size() >= kMaxReplyPeers) return;
    if (std::find(peers.begin(), peers.end(), peer) == peers.end())
        peers.push_back(std::move(peer));
}

bool readCompact(std::string_view bytes, std::vector<Peer>& peers) {
    if (bytes.size() % 6 != 0) return false;
    for (std::size_t at = 0; at < bytes.size() && peers.size() < kMaxReplyPeers; at += 6) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        if (!usableV4(p)) continue;
        keep(peers, {v4Text(p), static_cast<std::uint16_t>(p[4] << 8 | p[5])});
    }
    return true;
}

void readDicts(const bencode::Value& list, std::vector<Peer>& peers) {
    for (const bencode::Value& item : list.items) {
        if (peers.size() >= kMaxReplyPeers) break;
        const bencode::Value* ip = item.find("ip");
        const bencode::Value* port = item.find("port");
        // An entry with a missing or mistyped ip or port, or a port outside 1..65535, is skipped
        // rather than failing the whole reply.
        if (ip == nullptr || !ip->isString() || port == nullptr || !port->isInteger() ||
            port->integer <= 0 || port->integer > 65535)
            continue;
        if (std::optional<std::string> host = canonicalHost(ip->string))
            keep(peers, {std::move(*host), static_cast<std::uint16_t>(port->integer)});
    }
}

ParsedReply refused(std::string why) {
    ParsedReply parsed;
    parsed.error = std::move(why);
    return parsed;
}

} // namespace

bool isAnnounceUrl(std::string_view url) {
    // Bytes at or below space and above '~' cover control characters, spaces and non-ASCII.
    if (url.size() > kMaxUrlLength) return false;
    for (const char c : url)
        if (c <= ' ' || c > '~' || c == '#') return false;
    std::size_t rest = 0;
    if (startsWithNoCase(url, "http://"))
        rest = 7;
    else if (startsWithNoCase(url, "https://"))
        rest = 8;
    else
        return false;
    return rest < url.size() && url[rest] != '/' && url[rest] != '?' && url[rest] != ':';
}

std::string announceUrl(std::string_view base, const AnnounceRequest& request) {
    std::string url(base);
    if (url.find('?') == std::string::npos)
        url += '?';
    else if (url.back() != '?' && url.back() != '&')
        url += '&';
    // Negative counters are sent as 0.
    const auto figure = [](std::int64_t n) { return std::to_string(std::max<std::int64_t>(n, 0)); };
    url += "info_hash=" + encodePathSegment(bytesOf(request.key));
    url += "&peer_id=" + encodePathSegment(bytesOf(request.peerId));
    url += "&port=" + std::to_string(request.port);
    url += "&uploaded=" + figure(request.uploaded);
    url += "&downloaded=" + figure(request.downloaded);
    url += "&left=" + figure(request.left);
    url += "&compact=1";
    // A numwant above kNumwant is sent as 50, and a negative one as 0.
    url += "&numwant=" + std::to_string(std::clamp(request.numwant, 0, kNumwant));
    if (request.event != Event::None) url += "&event=" + std::string(eventName(request.event));
    return url;
}

std::string peerAddress(const Peer& peer) {
    const bool v6 = peer.host.find(':') != std::string::npos;
    // A colon marks an IPv6 host, which is bracketed so the port's colon stays apart, as in
    // "[::1]:6881".
    return (v6 ? "[" + peer.host + "]" : peer.host) + ":" + std::to_string(peer.port);
}

ParsedReply parseReply(std::string_view body, const IntervalLimits& limits) {
    // Checked before decoding so a huge body costs no parse; bencode::decode is given the same
    // bound.
    if (body.size() > kMaxReplyBytes) return refused("reply too large");
    bencode::Limits bounds;
    bounds.maxBytes = kMaxReplyBytes;
    const bencode::Result decoded = bencode::decode(body, bounds);
    if (!decoded.ok)
        return refused("not bencoded: " + decoded.error + " at byte " + std::to_string(decoded.at));
    const bencode::Value& top = decoded.value;
    if (!top.isDict()) return refused("not a dict");

    ParsedReply parsed;
    Reply& reply = parsed.reply;
    // A failure reason ends parsing with ok set and reply.failure filled, and interval and peers
    // are not read. Here ok means the answer was readable, not that the tracker accepted.
    if (const bencode::Value* failure = top.find("failure reason")) {
        if (!failure->isString()) return refused("failure reason not a string");
        reply.failure = displayText(failure->string);
        if (reply.failure.empty()) reply.failure = "refused without a reason";
        parsed.ok = true;
        return parsed;
    }
    // A warning of the wrong type is ignored rather than refused.
    if (const bencode::Value* warning = top.find("warning message"); warning && warning->isString())
        reply.warning = displayText(warning->string);

    const bencode::Value* interval = top.find("interval");
    if (interval == nullptr) return refused("no interval");
    if (!interval->isInteger()) return refused("interval not an integer");
    const auto clampSeconds = [](std::int64_t n, Seconds low, Seconds high) {
        // The value is first narrowed to -1..INT32_MAX so the Seconds conversion cannot overflow,
        // then raised to low and capped at high; high wins if low exceeds it. Example with the
        // defaults: interval 5 gives 15 s, and 86400 gives 1800 s.
        return std::min(std::max(Seconds(std::clamp<std::int64_t>(n, -1, INT32_MAX)), low), high);
    };
    reply.interval =
        clampSeconds(interval->integer, limits.shortestInterval, limits.longestInterval);
    // With interval 60 and a min interval of 120, minInterval becomes 60.
    const Seconds minCeiling = std::min(reply.interval, limits.longestMinInterval);
    const bencode::Value* minInterval = top.find("min interval");
    if (minInterval != nullptr && !minInterval->isInteger())
        return refused("min interval not an integer");
    reply.minInterval = clampSeconds(minInterval != nullptr ? minInterval->integer
                                                            : limits.defaultMinInterval.count(),
                                     limits.shortestMinInterval, minCeiling);

    // A reply without a peers key is not an error; it simply lists no peers.
    if (const bencode::Value* peers = top.find("peers")) {
        if (peers->isString()) {
            if (!readCompact(peers->string, reply.peers))
                return refused("compact peers not a multiple of 6 bytes");
        } else if (peers->isList()) {
            readDicts(*peers, reply.peers);
        } else {
            return refused("peers neither a string nor a list");
        }
    }
    parsed.ok = true;
    return parsed;
}

std::string displayText(std::string_view untrusted) {
    untrusted = trimSpace(untrusted);
    std::string text;
    for (const char c : untrusted) {
        // Once 160 characters are kept and more remain, the last three become "...", so the text
        // never exceeds kMaxTextLength; a text of exactly 160 characters is not marked.
        if (text.size() == kMaxTextLength) {
            text.replace(kMaxTextLength - 3, 3, "...");
            break;
        }
        text += c == '"' ? '\'' : c == '\\' ? '/' : (c >= ' ' && c <= '~') ? c : '?';
    }
    // Trimmed again because the cut may end on spaces.
    return std::string(trimSpace(text));
}

std::vector<std::string> choosePeers(const std::vector<Peer>& found,
                                     const std::vector<std::string>& selfHosts,
                                     std::uint16_t selfPort, std::size_t most) {
    std::vector<std::string> chosen;
    for (const Peer& peer : found) {
        if (chosen.size() >= most) break;
        if (peer.port == 0) continue;
        // Only a match of both host and port is skipped, by exact string comparison, so selfHosts
        // must use the canonical text parseReply produces.
        if (peer.port == selfPort &&
            std::find(selfHosts.begin(), selfHosts.end(), peer.host) != selfHosts.end())
            continue;
        std::string address = peerAddress(peer);
        // Duplicates are found on the formatted "host:port" text.
        if (std::find(chosen.begin(), chosen.end(), address) == chosen.end())
            chosen.push_back(std::move(address));
    }
    return chosen;
}

Standing freshStanding(const IntervalLimits& limits) {
    Standing standing;
    // lastAt is left unset, so nextAnnounceAt answers at once and the queued Started goes out
    // first.
    standing.interval = limits.longestInterval;
    standing.minInterval = std::min(limits.defaultMinInterval, limits.longestInterval);
    standing.pending.push_back(Event::Started);
    return standing;
}

Seconds retryDelay(int failures, const IntervalLimits& limits) {
    Seconds delay = limits.firstRetry;
    // Doubling stops once the delay reaches longestInterval, so large failure counts cannot
    // overflow. With the defaults, 1 failure gives 15 s, 2 give 30 s, 3 give 60 s, and 8 give 1920
    // s, capped to 1800 s.
    for (int i = 1; i < failures && delay < limits.longestInterval; ++i) delay *= 2;
    return std::min(delay, limits.longestInterval);
}

Clock::time_point nextAnnounceAt(const Standing& standing, const IntervalLimits& limits) {
    // time_point::min() is earlier than any now, so the key is due at once.
    if (!standing.lastAt) return Clock::time_point::min();
    const Clock::time_point last = *standing.lastAt;
    const bool event = !standing.pending.empty();
    // A pending Stopped is due at once, ahead of any backoff after failures.
    if (event && standing.pending.front() == Event::Stopped) return last;
    if (standing.failures > 0) return last + retryDelay(standing.failures, limits);
    if (event) return last;
    return last + (standing.wantPeers ? standing.minInterval : standing.interval);
}

} // namespace quarn::engine::tracker
