/*
 * Keeps the share server's fairness accounting. ShareAdmission counts open connections per address
 * key and in total; each admit that is not dropped must be followed by leave(key, false), or by a
 * successful linger and then leave(key, true). UploadSlots caps concurrent uploads per key.
 * PeerTurns rotates waiting connections round-robin by peer. RateBudget is a token bucket that
 * hands out the upload rate in quanta of about a fiftieth of a second.
 */
#include "libquarn/share/policy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <netinet/in.h>

namespace quarn::engine {
namespace {

// Connections beyond the total limit that are still told 503.
constexpr unsigned kShareRefusalsTotal = 64;

// The upload rate is handed out in pieces of about 1/50 s of it: small
// enough that peers take turns many times a second, large enough that a
// piece is not a syscall per few bytes.
constexpr std::int64_t kQuantumMin = std::int64_t{4} * 1024;
// For 1 MiB/s, 1048576 / 50 gives a quantum of 20971. For 100000 B/s the quotient 2000 is raised
// to 4096.
constexpr std::int64_t kQuantumMax = std::int64_t{256} * 1024;
constexpr int kQuantaPerSecond = 50;
// What a quiet moment may save up: a tenth of a second's worth.
constexpr int kBurstPerSecond = 10;

} // namespace

// The key is raw bytes: "4" plus the four IPv4 bytes, or "6" plus the first eight bytes of an IPv6
// address, so every address in one /64 shares a key. Any other family maps to the single key "?".
std::string shareAddressKey(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return std::string("4") +
               std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        const auto* bytes = reinterpret_cast<const char*>(&v6.sin6_addr);
        // An IPv4 client on a dual-stack socket is that IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            return std::string("4") + std::string(bytes + 12, 4);
        return std::string("6") + std::string(bytes, 8);
    }
    return "?";
}

// IPv6 is bracketed so it can stand as a URL host. A failed conversion or another family gives an
// empty string.
std::string peerHost(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) ? text : "";
    }
    if (address.ss_family != AF_INET6) return {};
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        return ::inet_ntop(AF_INET, reinterpret_cast<const char*>(&v6.sin6_addr) + 12, text,
                           sizeof text)
                   ? text
                   : "";
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return {};
    return "[" + std::string(text) + "]";
}

// Refuse is counted like Serve, since the connection stays open to be told 503. Drop is not
// counted, and the entry that operator[] just created at zero is erased so the map does not grow.
// For example, with perAddress_ 2, an address's third connection is refused, and it is dropped
// only once it holds perAddress_ + kShareRefusalsPerAddress.
ShareAdmission::Verdict ShareAdmission::admit(const std::string& key) {
    unsigned& mine = byAddress_[key];
    Verdict verdict = Verdict::Serve;
    if (mine >= perAddress_ + kShareRefusalsPerAddress ||
        open_ >= kShareConnectionLimit + kShareRefusalsTotal)
        verdict = Verdict::Drop;
    else if (mine >= perAddress_ || open_ >= kShareConnectionLimit)
        verdict = Verdict::Refuse;
    if (verdict == Verdict::Drop) {
        if (mine == 0) byAddress_.erase(key);
        return verdict;
    }
    ++mine;
    ++open_;
    return verdict;
}

// The per-address count is released in every case. When lingering is full, the total is released
// as well and false is returned, so the caller must not also call leave.
bool ShareAdmission::linger(const std::string& key) {
    const auto it = byAddress_.find(key);
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
    if (lingering_ >= kShareLingeringLimit) {
        --open_;
        return false;
    }
    ++lingering_;
    return true;
}

// A lingering connection already left byAddress_ in linger, so only lingering_ and open_ are
// released.
void ShareAdmission::leave(const std::string& key, bool lingering) {
    --open_;
    if (lingering) {
        --lingering_;
        return;
    }
    const auto it = byAddress_.find(key);
    if (it != byAddress_.end() && --it->second == 0) byAddress_.erase(it);
}

bool UploadSlots::admit(const std::string& key) {
    unsigned& used = byKey_[key];
    if (used >= perFile_) return false;
    ++used;
    return true;
}

void UploadSlots::release(const std::string& key) {
    const auto it = byKey_.find(key);
    if (it != byKey_.end() && --it->second == 0) byKey_.erase(it);
}

// Uses find, so asking never adds an entry.
unsigned UploadSlots::inUse(const std::string& key) const {
    const auto it = byKey_.find(key);
    return it == byKey_.end() ? 0 : it->second;
}

// A peer joins the rotation only when its queue goes from empty, so it appears there at most once.
void PeerTurns::wait(const std::string& peer, std::uint64_t connection) {
    std::deque<std::uint64_t>& mine = waiting_[peer];
    if (mine.empty()) rotation_.push_back(peer);
    mine.push_back(connection);
}

// If A waits with c1 and c2 and B waits with c3, successive calls give c1, c3, c2. A peer that
// still has connections goes to the back of the rotation.
std::optional<std::uint64_t> PeerTurns::next() {
    if (rotation_.empty()) return std::nullopt;
    std::string peer = std::move(rotation_.front());
    rotation_.pop_front();
    const auto it = waiting_.find(peer);
    // Relies on every peer in rotation_ having a non-empty queue in waiting_, which wait, next and
    // leave keep.
    const std::uint64_t connection = it->second.front();
    it->second.pop_front();
    if (it->second.empty())
        waiting_.erase(it);
    else
        rotation_.push_back(std::move(peer));
    return connection;
}

void PeerTurns::leave(const std::string& peer, std::uint64_t connection) {
    const auto it = waiting_.find(peer);
    if (it == waiting_.end()) return;
    std::deque<std::uint64_t>& mine = it->second;
    // Removes every copy of the connection. Only when the peer's queue empties does the peer leave
    // the rotation.
    mine.erase(std::remove(mine.begin(), mine.end(), connection), mine.end());
    if (!mine.empty()) return;
    waiting_.erase(it);
    rotation_.erase(std::remove(rotation_.begin(), rotation_.end(), peer), rotation_.end());
}

// For example, key K with port 8080 becomes "K:8080"; port 0 leaves K unchanged.
std::string sharePeerKey(const std::string& addressKey, unsigned peerPort) {
    if (peerPort == 0) return addressKey;
    return addressKey + ":" + std::to_string(peerPort);
}

RateBudget::RateBudget(std::int64_t rate, ShareClock::time_point now)
    : rate_(static_cast<double>(rate)),
      quantum_(std::clamp(rate / kQuantaPerSecond, kQuantumMin, kQuantumMax)), last_(now) {
    // For 1 MiB/s the burst is 104857.6 bytes. A rate so low that a tenth of a second is below one
    // quantum still gets a whole quantum.
    burst_ = std::max(static_cast<double>(quantum_), rate_ / kBurstPerSecond);
}

void RateBudget::refill(ShareClock::time_point now) {
    // Equal or earlier times add nothing, so a clock that steps back cannot remove tokens.
    if (now <= last_) return;
    tokens_ =
        std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
}

// Returns 0 when short, and the caller can then ask readyAt. For example, with 4095.6 tokens, a
// want of 4096 is granted because 4095.6 + 0.5 ≥ 4096, which leaves tokens at -0.4.
std::int64_t RateBudget::take(std::int64_t want, ShareClock::time_point now) {
    refill(now);
    const std::int64_t piece = std::min(want, quantum_);
    // Half a byte short is there: readyAt's rounding must not leave a wait of nothing.
    if (piece <= 0 || tokens_ + 0.5 < static_cast<double>(piece)) return 0;
    tokens_ -= static_cast<double>(piece);
    return piece;
}

// Uses the same half-byte slack as take, so a quantum counted here can be taken.
std::int64_t RateBudget::quantaReady(ShareClock::time_point now) {
    refill(now);
    return static_cast<std::int64_t>((tokens_ + 0.5) / static_cast<double>(quantum_));
}

// Returned bytes still cannot lift the balance past burst_.
void RateBudget::giveBack(std::int64_t bytes) noexcept {
    if (bytes > 0) tokens_ = std::min(burst_, tokens_ + static_cast<double>(bytes));
}

ShareClock::time_point RateBudget::readyAt(std::int64_t want, ShareClock::time_point now) {
    refill(now);
    const double missing = static_cast<double>(std::min(want, quantum_)) - tokens_;
    if (missing <= 0.5) return now;
    return now +
           std::chrono::ceil<ShareClock::duration>(std::chrono::duration<double>(missing / rate_));
}

} // namespace quarn::engine
