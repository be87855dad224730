// What the share server allows its peers, apart from how it serves them:
// the limits, who is let in, when a connection has had its time, and how a
// shared upload rate is handed out. Pure: time is given, no sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace quarn::engine {

using ShareClock = std::chrono::steady_clock;

// Connections open at once, all peers together, and from one client
// address (an IPv6 client by its /64, the block one host is given).
inline constexpr unsigned kShareConnectionLimit = 2048;
inline constexpr unsigned kSharePerAddressLimit = 32;
// Beyond its limit an address is still told 503 on this many more
// connections at once; past that they are closed unanswered.
inline constexpr unsigned kShareRefusalsPerAddress = 4;
// Connections we are closing on and still read from (see linger below); a
// closing one no longer counts against its address.
inline constexpr unsigned kShareLingeringLimit = 256;

// Answers with a body under way for one registered key at once: a file
// wanted by a whole crowd is not sent to all of it in a trickle, each peer
// is told to come back and asks others meanwhile.
inline constexpr unsigned kShareUploadsPerFile = 4;

// Of an answer, the most that waits unsent in the kernel on our side of a
// connection, beyond what the peer's window has taken: what a peer that
// stops reading costs us is its own receive buffer and this, copied once.
// Enough that one fast peer is never kept waiting for the next piece.
inline constexpr int kShareUnsentLimit = 128 * 1024;

struct ShareTimeouts {
    // From the connect to the end of the first request's head, and from a
    // later request's first byte (or the previous answer, when it was
    // already waiting) to the end of its head, however the bytes trickle in.
    std::chrono::milliseconds head{10'000};
    // No byte either way for this long (a peer waiting for its share of
    // the upload rate is not silent).
    std::chrono::milliseconds idle{30'000};
    // After our last byte of a closing connection, how long we read and
    // drop what the peer still sends, so our answer is not lost to a reset.
    std::chrono::milliseconds linger{2'000};
};

// The part of a peer's address its connections are counted under.
std::string shareAddressKey(const sockaddr_storage& address);
// A client's address as peer lists write it: "a.b.c.d" (also for an IPv4
// client of a dual-stack socket), "[v6]"; empty for anything else.
std::string peerHost(const sockaddr_storage& address);

// Connections counted by address, and the verdict for a new one.
class ShareAdmission {
public:
    enum class Verdict { Serve, Refuse, Drop }; // Refuse: 503, then close

    // `perAddress`: connections one address may hold (ShareSettings).
    explicit ShareAdmission(unsigned perAddress = kSharePerAddressLimit)
        : perAddress_(perAddress) {}

    Verdict admit(const std::string& key);
    // An admitted or refused connection starts closing: it leaves its
    // address's count. False when too many are closing already: then it is
    // closed at once, and counted out.
    bool linger(const std::string& key);
    // A connection closes; `lingering` as linger() left it.
    void leave(const std::string& key, bool lingering);
    unsigned open() const noexcept { return open_; }

private:
    std::map<std::string, unsigned> byAddress_;
    unsigned perAddress_;
    unsigned open_ = 0; // lingering ones included: they hold descriptors too
    unsigned lingering_ = 0;
};

// Answers with a body under way, counted by the key of the file they send.
class UploadSlots {
public:
    explicit UploadSlots(unsigned perFile = kShareUploadsPerFile) : perFile_(perFile) {}

    // Takes one of the key's slots; false when all are taken (503).
    bool admit(const std::string& key);
    // The answer is done, cut or gone with its connection.
    void release(const std::string& key);
    unsigned inUse(const std::string& key) const;

private:
    std::map<std::string, unsigned> byKey_;
    unsigned perFile_;
};

// Connections waiting for the shared upload rate, served in turns by peer
// first, then by that peer's connections in the order they came: a peer
// that opens more connections does not get a larger share.
class PeerTurns {
public:
    // `peer`: whatever tells peers apart (see sharePeerKey).
    void wait(const std::string& peer, std::uint64_t connection);
    // The next connection due; nullopt when none waits.
    std::optional<std::uint64_t> next();
    // A waiting connection closes.
    void leave(const std::string& peer, std::uint64_t connection);
    bool empty() const noexcept { return rotation_.empty(); }

private:
    std::deque<std::string> rotation_; // peers with a connection waiting
    std::map<std::string, std::deque<std::uint64_t>> waiting_;
};

// A peer: the address a connection comes from, and the share port it said
// it serves on ("Quarn-Peer-Port"), when it said one: engines behind one
// address are peers of their own.
std::string sharePeerKey(const std::string& addressKey, unsigned peerPort);

// A token bucket shared by every peer: `rate` bytes per second, at most
// `burst` saved up. Fairness is the caller's: it asks in turn for each peer
// and never more than quantum() at once.
class RateBudget {
public:
    RateBudget(std::int64_t rate, ShareClock::time_point now);

    std::int64_t quantum() const noexcept { return quantum_; }
    // Up to `want` bytes to send now, possibly 0.
    std::int64_t take(std::int64_t want, ShareClock::time_point now);
    // Whole quanta there to take now.
    std::int64_t quantaReady(ShareClock::time_point now);
    // What was taken but could not be sent.
    void giveBack(std::int64_t bytes) noexcept;
    // When `want` bytes (capped at a quantum) will be there.
    ShareClock::time_point readyAt(std::int64_t want, ShareClock::time_point now);

private:
    void refill(ShareClock::time_point now);

    double rate_; // bytes per second
    double tokens_ = 0;
    double burst_;
    std::int64_t quantum_;
    ShareClock::time_point last_;
};

} // namespace quarn::engine
