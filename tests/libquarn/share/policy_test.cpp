// The share server's upload slots per file, the peers' turns at the shared
// upload rate and the texts of its settings, without sockets.
#include "libquarn/share/policy.h"
#include "libquarn/share/share_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::engine {
namespace {

// One call on the slots, followed by the count the key must show after it.
struct SlotStep {
    enum Op { Admit, Release } op;
    const char* key;
    bool admitted; // Admit only
    unsigned inUse;
};

struct SlotCase {
    const char* name;
    unsigned perFile;
    std::vector<SlotStep> steps;
};

// Each case starts from fresh slots with its own per-file bound. A refused admit takes no slot,
// and a release on a key holding none leaves its count at 0.
TEST(UploadSlots, EachFileHasItsOwnBound) {
    using S = SlotStep;
    const std::vector<SlotCase> cases = {
        {"one slot, taken, refused, freed, taken again",
         1,
         {{S::Admit, "a", true, 1},
          {S::Admit, "a", false, 1},
          {S::Release, "a", false, 0},
          {S::Admit, "a", true, 1}}},
        {"another file is not held up",
         1,
         {{S::Admit, "a", true, 1}, {S::Admit, "b", true, 1}, {S::Admit, "a", false, 1}}},
        {"a refusal takes nothing",
         2,
         {{S::Admit, "a", true, 1},
          {S::Admit, "a", true, 2},
          {S::Admit, "a", false, 2},
          {S::Admit, "a", false, 2},
          {S::Release, "a", false, 1},
          {S::Admit, "a", true, 2},
          {S::Admit, "a", false, 2}}},
        {"a release of a file holding none changes nothing",
         1,
         {{S::Release, "a", false, 0}, {S::Admit, "a", true, 1}, {S::Admit, "a", false, 1}}},
    };
    for (const SlotCase& c : cases) {
        UploadSlots slots(c.perFile);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const SlotStep& step = c.steps[i];
            if (step.op == SlotStep::Admit)
                EXPECT_EQ(slots.admit(step.key), step.admitted) << c.name << ", step " << i;
            else
                slots.release(step.key);
            // The count is checked after every step, refusals and releases included.
            EXPECT_EQ(slots.inUse(step.key), step.inUse) << c.name << ", step " << i;
        }
    }
}

TEST(UploadSlots, TheDefaultBoundIsEightAnswersAFile) {
    UploadSlots slots;
    // Filling one key up to kShareUploadsPerFile refuses only that key; another key is still
    // admitted.
    for (unsigned i = 0; i < kShareUploadsPerFile; ++i) ASSERT_TRUE(slots.admit("site/x")) << i;
    EXPECT_FALSE(slots.admit("site/x"));
    EXPECT_TRUE(slots.admit("site/y"));
    // Releasing as many slots as were taken returns the key to 0, and it can be admitted again.
    for (unsigned i = 0; i < kShareUploadsPerFile; ++i) slots.release("site/x");
    EXPECT_EQ(slots.inUse("site/x"), 0u);
    EXPECT_TRUE(slots.admit("site/x"));
}

struct Wait {
    const char* peer;
    std::uint64_t connection;
};

struct TurnCase {
    const char* name;
    std::vector<Wait> waits;
    std::vector<Wait> leaves;
    // next() is called until it yields nothing, so this lists every connection still waiting.
    std::vector<std::uint64_t> order; // what next() gives, to the end
};

// Turns rotate over peers in the order each peer first waited. Within a peer, connections go in
// the order they waited. In the three-peer case, b, a and c each take one turn (10, 1, 20), then
// b's 11 and a's 2 follow. Only a leave naming the connection's own peer removes it.
TEST(PeerTurns, PeersTakeTurnsThenTheirConnections) {
    const std::vector<TurnCase> cases = {
        {"none waits", {}, {}, {}},
        {"one peer's connections in the order they came",
         {{"a", 3}, {"a", 1}, {"a", 2}},
         {},
         {3, 1, 2}},
        {"a peer with three connections and one with one",
         {{"a", 1}, {"a", 2}, {"a", 3}, {"b", 4}},
         {},
         {1, 4, 2, 3}},
        {"three peers, the first to wait goes first",
         {{"b", 10}, {"a", 1}, {"a", 2}, {"c", 20}, {"b", 11}},
         {},
         {10, 1, 20, 11, 2}},
        {"a connection that leaves loses its turn",
         {{"a", 1}, {"a", 2}, {"b", 3}},
         {{"a", 1}},
         {2, 3}},
        {"a peer whose last connection leaves leaves the turns",
         {{"a", 1}, {"b", 2}, {"c", 3}},
         {{"b", 2}},
         {1, 3}},
        {"leaving under another peer's name changes nothing",
         {{"a", 1}, {"b", 2}},
         {{"b", 1}},
         {1, 2}},
    };
    for (const TurnCase& c : cases) {
        PeerTurns turns;
        for (const Wait& w : c.waits) turns.wait(w.peer, w.connection);
        for (const Wait& w : c.leaves) turns.leave(w.peer, w.connection);
        std::vector<std::uint64_t> order;
        while (const std::optional<std::uint64_t> next = turns.next()) order.push_back(*next);
        EXPECT_EQ(order, c.order) << c.name;
        EXPECT_TRUE(turns.empty()) << c.name;
    }
}

// Every connection served goes back to wait, as a reader that always wants
// more does: each peer gets the same number of turns, whatever number of
// connections it holds.
TEST(PeerTurns, SharesAreByPeerNotByConnection) {
    // Peer a holds 4 connections, b holds 1 and c holds 2.
    const std::map<std::string, int> connectionsOf = {{"a", 4}, {"b", 1}, {"c", 2}};
    PeerTurns turns;
    std::map<std::uint64_t, std::string> peerOf;
    std::uint64_t id = 0;
    for (const auto& [peer, n] : connectionsOf)
        for (int i = 0; i < n; ++i) {
            peerOf[++id] = peer;
            turns.wait(peer, id);
        }
    std::map<std::string, int> served;
    std::map<std::uint64_t, int> servedConnection;
    // 1200 turns divide evenly. Each of the 3 peers gets 400, and within a peer, 400 splits evenly
    // over 4, 1 or 2 connections.
    constexpr int kTurns = 3 * 4 * 100;
    for (int i = 0; i < kTurns; ++i) {
        const std::optional<std::uint64_t> next = turns.next();
        ASSERT_TRUE(next);
        ++served[peerOf.at(*next)];
        ++servedConnection[*next];
        // A served connection waits again at once, behind its peer's other connections.
        turns.wait(peerOf.at(*next), *next);
    }
    for (const auto& [peer, n] : connectionsOf) {
        // The peer with 4 connections gets no more turns than the peer with 1.
        EXPECT_EQ(served[peer], kTurns / 3) << peer;
        // Within a peer, its connections alike.
        for (const auto& [connection, owner] : peerOf) {
            if (owner != peer) continue;
            // For example, each of a's connections gets 100 turns, and each of c's gets 200.
            EXPECT_EQ(servedConnection[connection], kTurns / 3 / n) << connection;
        }
    }
}

struct KeyCase {
    const char* address;
    unsigned port;
    const char* otherAddress;
    unsigned otherPort;
    bool same;
};

// Peers are told apart by address and share port together. Port 0 is a port like any other, so it
// differs from 6881.
TEST(SharePeerKey, AddressAndSharePortTellPeersApart) {
    const std::vector<KeyCase> cases = {
        {"A", 0, "A", 0, true},     {"A", 6881, "A", 6881, true},  {"A", 6881, "A", 6882, false},
        {"A", 0, "A", 6881, false}, {"A", 6881, "B", 6881, false}, {"A", 0, "B", 0, false},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(sharePeerKey(c.address, c.port) == sharePeerKey(c.otherAddress, c.otherPort),
                  c.same)
            << c.address << ":" << c.port << " against " << c.otherAddress << ":" << c.otherPort;
}

TEST(ShareRate, QuantaReadyCountsWholeQuantaSavedUp) {
    ShareClock::time_point now{};
    // At 1000000 B/s, a quantum is 20000 bytes, which is 20 ms of rate, and at most 100000 bytes,
    // five quanta, are saved.
    RateBudget budget(1'000'000, now); // a quantum of 20000 bytes, 100000 saved at most
    ASSERT_EQ(budget.quantum(), 20'000);
    EXPECT_EQ(budget.quantaReady(now), 0);
    // 19 ms saves 19000 bytes, short of one quantum. 59 ms saves 59000 bytes, which is two whole
    // quanta.
    EXPECT_EQ(budget.quantaReady(now + std::chrono::milliseconds(19)), 0);
    EXPECT_EQ(budget.quantaReady(now + std::chrono::milliseconds(20)), 1);
    EXPECT_EQ(budget.quantaReady(now + std::chrono::milliseconds(59)), 2);
    EXPECT_EQ(budget.quantaReady(now + std::chrono::seconds(5)), 5) << "the burst's worth";
    now += std::chrono::seconds(5);
    // A take of one quantum leaves four of the five saved.
    EXPECT_EQ(budget.take(1'000'000, now), 20'000);
    EXPECT_EQ(budget.quantaReady(now), 4);
}

// Unset settings are these; the texts of the two that are not numbers.
TEST(ShareSettings, DefaultsAndSettingTexts) {
    // These are the values an empty settings object holds. Listen is on by default and the rate is
    // unlimited.
    const ShareSettings defaults;
    ASSERT_TRUE(defaults.listen.has_value());
    EXPECT_EQ(defaults.listen->text, kDefaultShareListen);
    EXPECT_EQ(defaults.timeouts.head, std::chrono::seconds(10));
    EXPECT_EQ(defaults.timeouts.idle, std::chrono::seconds(30));
    EXPECT_FALSE(defaults.rate.has_value());
    EXPECT_EQ(defaults.perAddress, kSharePerAddressLimit);

    // "Off" is matched only as all lower case, all upper case or with an initial capital. Mixed
    // case, a trailing space, empty text or an address all leave listening on.
    for (const char* off : {"off", "OFF", "Off"}) EXPECT_TRUE(listenIsOff(off)) << off;
    for (const char* on : {"oFF", "off ", "", "127.0.0.1:0"}) EXPECT_FALSE(listenIsOff(on)) << on;
    // Only plain positive decimal digits that fit in 64 bits are accepted. Zero, a sign, empty
    // text, a unit suffix, a leading space or overflow give no rate.
    const std::pair<const char*, std::optional<std::int64_t>> rates[] = {
        {"1", 1},
        {"262144", 262144},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"1k", std::nullopt},
        {" 10", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, rate] : rates) EXPECT_EQ(parseShareRate(text), rate) << text;
}

} // namespace
} // namespace quarn::engine
