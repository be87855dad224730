// What a peer still downloading says of itself: the pieces it holds (its
// `.have`) and those it fetches from the origin (Quarn-Fetching), read
// strictly, and believed only while fresh.
#include "libquarn/download/sources.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::engine {
namespace {

using namespace std::chrono_literals;

std::string runs(const RangeSet& set) {
    std::string out;
    for (const auto& [a, b] : set.runs()) out += std::to_string(a) + "-" + std::to_string(b) + " ";
    return out;
}

TEST(HaveMap, IsReadStrictly) {
    struct Row {
        const char* name;
        int64_t fileSize;
        std::string length, size, bitmap;
        const char* held; // nullptr: refused
    };
    const Row rows[] = {
        {"NothingHeld", 10, "4", "10", std::string(1, '\0'), ""},
        {"FirstAndShortLast", 10, "4", "10", "\xa0", "0-4 8-10 "},
        {"All", 10, "4", "10", "\xe0", "0-10 "},
        {"NinePiecesTwoBytes", 9, "1", "9", std::string("\xff\x80", 2), "0-9 "},
        {"SpareBitSet", 10, "4", "10", "\xf0", nullptr},
        {"BitmapTooLong", 10, "4", "10", std::string(2, '\0'), nullptr},
        {"BitmapTooShort", 9, "1", "9", "\xff", nullptr},
        {"AnotherFilesSize", 10, "4", "11", "\xe0", nullptr},
        {"NoPieceLength", 10, "", "10", "\xe0", nullptr},
        {"ZeroPieceLength", 10, "0", "10", "", nullptr},
        {"NegativePieceLength", 10, "-4", "10", "\xe0", nullptr},
        {"SpacesAround", 10, " 4 ", " 10", "\xe0", "0-10 "},
        {"EmptyFile", 0, "1", "0", "", ""},
    };
    for (const Row& row : rows) {
        const auto held = haveRanges(row.fileSize, row.length, row.size, row.bitmap);
        ASSERT_EQ(held.has_value(), row.held != nullptr) << row.name;
        if (held) {
            EXPECT_EQ(runs(*held), row.held) << row.name;
        }
    }
}

TEST(FetchingField, NamesPiecesInsideTheFileOnly) {
    struct Row {
        std::string field;
        const char* fetching;
    };
    const Row rows[] = {
        {"", ""},
        {"1", "4-8 "},
        {"0, 2", "0-4 8-10 "},
        {"2,x,9,-1, 1", "4-10 "},
        {"99999999999999999999", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(runs(fetchingRanges(10, "4", row.field)), row.fetching) << row.field;
    EXPECT_EQ(runs(fetchingRanges(10, "nope", "1")), "");
}

TEST(FetchingField, IsBelievedOnlyWhileFresh) {
    const auto now = std::chrono::steady_clock::now();
    Source s;
    EXPECT_EQ(Sources::fetching(s, now), nullptr) << "nothing said";
    s.fetching.add(0, 4);
    s.haveAt = now - 1s;
    EXPECT_EQ(Sources::fetching(s, now), &s.fetching);
    s.haveAt = now - Sources::kFetchingFresh;
    EXPECT_EQ(Sources::fetching(s, now), nullptr)
        << "a peer that stopped answering is not waited for";
}

// A peer's word that it fetches a piece holds for a while from when it was
// first said, once: a liar naming every piece forever stalls nobody for long.
TEST(FetchingField, EachPieceIsBelievedForAWhileOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    std::map<int64_t, std::chrono::steady_clock::time_point> since;
    const auto said = [](std::initializer_list<std::pair<int64_t, int64_t>> pieces) {
        RangeSet r;
        for (const auto& [a, b] : pieces) r.add(a, b);
        return r;
    };
    struct Step {
        std::chrono::milliseconds at;
        RangeSet said;
        const char* believed;
    };
    const Step steps[] = {
        {0ms, said({{0, 8}}), "0-8 "},   // two pieces of 4, first said now
        {5s, said({{4, 10}}), "4-10 "},  // piece 2 new, piece 1 still trusted
        {10s, said({{0, 10}}), "8-10 "}, // 0 and 1 said 10 s ago: no longer
        {12s, said({}), ""},             // nothing said
        {13s, said({{0, 4}}), ""},       // said again later: trust was spent
        {14s, said({{8, 10}}), "8-10 "}, // piece 2's ten seconds run on
        {16s, said({{8, 10}}), ""},
    };
    for (const Step& step : steps)
        EXPECT_EQ(runs(believedFetching(since, step.said, 4, t0 + step.at)), step.believed)
            << "at " << step.at.count() << " ms";
    EXPECT_EQ(runs(believedFetching(since, said({{0, 4}}), 0, t0)), "") << "no piece length";
}

// A peer that left (it refused connections) is asked afresh, in its old
// place, when named again; one dropped for anything else stays dropped.
TEST(PeerList, APeerThatLeftIsTakenBackWhenNamedAgain) {
    PreparedDownload job;
    job.url = "http://127.0.0.1:1/site/file";
    job.site = "site";
    job.hash = "0123456789abcdef0123456789abcdef";
    job.fileSize = 1 << 20;
    Sources sources(job, {"http://127.0.0.1:40001", "http://127.0.0.1:40002"});
    EXPECT_FALSE(sources.add("http://127.0.0.1:40001")) << "added twice";
    sources[1].state = Source::State::Dropped;
    sources[1].left = true;
    sources[1].policy.unproven = false;
    sources[2].state = Source::State::Dropped; // a bad piece, say
    EXPECT_TRUE(sources.add("http://127.0.0.1:40001"));
    EXPECT_EQ(sources[1].state, Source::State::Waiting);
    EXPECT_FALSE(sources[1].left);
    EXPECT_TRUE(sources[1].policy.unproven);
    EXPECT_EQ(sources[1].policy.id, 40001U);
    EXPECT_FALSE(sources.add("http://127.0.0.1:40002")) << "a peer dropped for cause came back";
    EXPECT_EQ(sources.size(), 3U);
}

} // namespace
} // namespace quarn::engine
