// A download's part in a crowd, without a socket: which pieces it tells its
// peers it fetches from the origin, and what it tells the scheduler of the
// crowd: how few origin connections it keeps among peers, and whether it is
// still hearing who fetches what.
#include "libquarn/download/crowd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace quarn::engine {
namespace {

using namespace std::chrono_literals;

using Runs = std::vector<std::pair<int64_t, int64_t>>;

// Pieces are 10 bytes in a 95-byte file: ten pieces, the last five bytes long. Every piece a
// flight's [cursor, to) touches is named and kept in asked, so [5, 25) covers pieces 0, 1 and 2. A
// piece asked before stays named while it is written whole but not yet verified, and leaves asked
// once verified. A half-written piece stays in asked but is not named. Flight pieces come first,
// and each piece is named once.
TEST(FetchingFromOrigin, FlightsThenWholePiecesYetToBeVerified) {
    constexpr int64_t kPiece = 10;
    struct Row {
        const char* name;
        Runs flights;            // [cursor, to) of the origin's flights
        std::set<int64_t> asked; // pieces asked of the origin before
        Runs good, written;      // what the ledger holds
        std::vector<std::size_t> fetching;
        std::set<int64_t> askedAfter;
    };
    const Row rows[] = {
        {"EveryPieceAFlightTouches", {{5, 25}}, {}, {}, {}, {0, 1, 2}, {0, 1, 2}},
        {"NothingInFlight", {}, {}, {}, {}, {}, {}},
        {"AVerifiedPieceIsForgotten", {}, {3}, {{30, 40}}, {}, {}, {}},
        {"AWholePieceWaitingForItsVerdict", {}, {3}, {}, {{30, 40}}, {3}, {3}},
        {"HalfAPieceIsNoneYet", {}, {3}, {}, {{30, 35}}, {}, {3}},
        {"FlightsFirst", {{70, 80}}, {3}, {}, {{30, 40}}, {7, 3}, {3, 7}},
        {"EachPieceOnce", {{70, 80}}, {7}, {}, {{70, 80}}, {7}, {7}},
        {"TheShortLastPiece", {}, {9}, {}, {{90, 95}}, {9}, {9}},
    };
    for (const Row& row : rows) {
        // A fresh 95-byte ledger for each row, holding only that row's good and written runs.
        FileBytes bytes(95);
        for (const auto& [a, b] : row.good) bytes.good.add(a, b);
        for (const auto& [a, b] : row.written) bytes.written.add(a, b);
        std::set<int64_t> asked = row.asked;
        EXPECT_EQ(fetchingFromOrigin(row.flights, asked, bytes, kPiece), row.fetching) << row.name;
        EXPECT_EQ(asked, row.askedAfter) << row.name;
    }
    // A board names so many at most.
    FileBytes big(1000);
    std::set<int64_t> asked;
    // One flight over all 1000 bytes touches 100 pieces; the answer is cut to the board's maximum,
    // while asked keeps all 100.
    EXPECT_EQ(fetchingFromOrigin({{0, 1000}}, asked, big, kPiece).size(), PieceBoard::kMaxFetching);
    EXPECT_EQ(asked.size(), 100U) << "every piece asked is kept until verified";
}

// A tracker that names the peers it is given, each answer once.
class FakeSwarm final : public Swarm {
public:
    // Records the bytes left that begin receives, so a test can tell whether the download offered
    // itself; it stays -1 otherwise.
    void begin(std::shared_ptr<const PieceBoard>, UniqueFd, int64_t left) override { began = left; }
    void progress(int64_t, int64_t) override {}
    void wantPeers() override {}
    // The share port: the crowd hands it to the sources as the text "40100" and to the situation
    // as selfId.
    std::uint16_t port() const override { return 40100; }
    std::vector<std::string> peers() const override { return named; }
    // Returns zero answers only while nobody is named and answered is false, so naming peers
    // counts as an answer.
    std::uint64_t answers() const override { return named.empty() && !answered ? 0 : 1; }
    std::string lastError() const override { return {}; }
    void completed() override {}
    void ended() override {}

    std::vector<std::string> named;
    bool answered = false;
    int64_t began = -1;
};

constexpr int64_t kSize = int64_t{64} * 1024 * 1024;
// A fixed join instant an hour past the clock's epoch, so each row's offset from it is exact.
const Clock::time_point kJoined = Clock::time_point() + 1h;

PreparedDownload job() {
    PreparedDownload j;
    j.url = "http://127.0.0.1:1/site/file";
    j.site = "site";
    j.hash = "0123456789abcdef0123456789abcdef";
    j.fileSize = kSize;
    return j;
}

// With the tracker silent for 1s, the origin keeps 2 of its 4 connections and the crowd is still
// hearing; at 3s it gets all 4 and hearing ends. A tracker that answered with nobody gives 4, and
// three partial peers leave 2. Four peers leave 1, still hearing at 500ms but not at 1s.
TEST(CrowdSituation, TheOriginIsTheLastResortAmongPeers) {
    struct Row {
        const char* name;
        int named;                 // peers the tracker named, all partial
        bool answered;             // the tracker has answered
        Clock::duration sinceJoin; // when the plan is made
        int originLimit;           // of four
        bool hearing;
    };
    const Row rows[] = {
        {"TrackerYetToAnswer", 0, false, 1s, 2, true},
        {"TrackerSilentTooLong", 0, false, 3s, 4, false},
        {"AloneAfterAll", 0, true, 1s, 4, false},
        {"AFewPeers", 3, true, 1s, 2, false},
        {"ManyPeersHeardOfAtOnce", 4, true, 500ms, 1, true},
        {"ManyPeersOnceTheirMapsCame", 4, true, 1s, 1, false},
    };
    const MetalinkFile document{"file", kSize, std::nullopt, 1 << 20, {}};
    for (const Row& row : rows) {
        const PreparedDownload j = job();
        Sources sources(j, {});
        const Connections none;
        auto swarm = std::make_shared<FakeSwarm>();
        for (int i = 0; i < row.named; ++i)
            swarm->named.push_back("127.0.0.1:" + std::to_string(41000 + i));
        swarm->answered = row.answered;
        Crowd crowd(swarm, sources, none, kSize);
        // join is handed a real descriptor on /dev/null, which the test closes right after.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        crowd.join(fd, &document, kSize, kJoined);
        ::close(fd);
        ASSERT_TRUE(crowd.joined()) << row.name;
        EXPECT_EQ(swarm->began, kSize) << row.name;
        EXPECT_EQ(sources.sharePort, "40100") << row.name;
        const Clock::time_point now = kJoined + row.sinceJoin;
        // tend runs only for rows whose tracker answered; after it, each named peer is a source
        // beside the origin, so there are peers plus one sources.
        if (row.answered) crowd.tend(kJoined, FileBytes(kSize), 0, nullptr, false);
        EXPECT_EQ(sources.size(), static_cast<std::size_t>(row.named) + 1) << row.name;

        schedule::Situation s;
        s.now = now;
        // The situation copies each source's policy, marks every source usable and gives the
        // origin 4 connections to start from; peers hold an empty range set, since none holds any
        // piece.
        for (std::size_t i = 0; i < sources.size(); ++i) {
            s.sources.push_back(sources[static_cast<int>(i)].policy);
            s.sources.back().usable = true;
        }
        s.sources.front().limit = 4;
        const RangeSet held;
        for (std::size_t i = 1; i < s.sources.size(); ++i) s.sources[i].holds = &held;
        crowd.fill(s);
        EXPECT_TRUE(s.crowd) << row.name;
        EXPECT_EQ(s.seed, crowd.seed()) << row.name;
        EXPECT_EQ(s.selfId, 40100U) << row.name;
        // Every named peer and the origin itself count as origin candidates.
        EXPECT_EQ(s.originCandidates, row.named + 1) << row.name;
        EXPECT_EQ(s.sources.front().limit, row.originLimit) << row.name;
        EXPECT_EQ(s.hearing, row.hearing) << row.name;
    }
}

TEST(CrowdSituation, WithoutPiecesToOfferTheDownloadOnlyTakes) {
    const PreparedDownload j = job();
    Sources sources(j, {});
    const Connections none;
    auto swarm = std::make_shared<FakeSwarm>();
    Crowd crowd(swarm, sources, none, kSize);
    EXPECT_TRUE(crowd.wanted());
    // Joining with no descriptor and no document leaves the download out of the crowd, and it
    // stops wanting one.
    crowd.join(-1, nullptr, kSize, kJoined);
    EXPECT_FALSE(crowd.joined());
    EXPECT_FALSE(crowd.wanted());
    EXPECT_EQ(swarm->began, -1) << "nothing offered";
    schedule::Situation s;
    s.sources.push_back(sources[0].policy);
    s.sources.front().limit = 4;
    // Outside a crowd, fill leaves the situation as it was: no crowd flag and the origin's 4
    // connections untouched.
    crowd.fill(s);
    EXPECT_FALSE(s.crowd);
    EXPECT_EQ(s.sources.front().limit, 4);
    // With no peers, the first request runs from 0 to the whole 64 MiB.
    EXPECT_EQ(crowd.firstRequestEnd(0, kSize), kSize)
        << "alone, the first request is not cut short";
}

} // namespace
} // namespace quarn::engine
