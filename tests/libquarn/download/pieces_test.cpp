// Byte ranges and the map beside the .part: what is kept, what a map that
// belongs to another download or was torn is taken for.
#include "libquarn/download/pieces.h"
#include "libquarn/download/ranges.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quarn::engine {
namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;

// Checks RangeSet, a sorted set of disjoint half-open byte runs that merges on add and splits on
// remove. It also checks FileBytes, which keeps good, claimed and written runs of a file and
// answers lookups over their union, and PieceGrid, which cuts a size into pieces of one length.
// The map text that serialiseMap writes is read back by parseMap against the expected MapIdentity
// and the .part's length, and judged Fits, Foreign or Corrupt. runsOf copies a set's runs into
// pairs so that whole sets compare in one expectation.
Runs runsOf(const RangeSet& set) {
    return Runs(set.runs().begin(), set.runs().end());
}

// The add runs are added in order, then the remove runs are removed; expected lists the runs left,
// sorted.
struct SetCase {
    const char* name;
    Runs add, remove;
    Runs expected;
};

// In OverlapsMerge, [5,15) and [0,10) make [0,15), [30,40) stays apart, and [12,31) bridges both
// into [0,40). A range whose end is not past its start, such as [5,5) or [7,3), adds nothing.
const SetCase kSetCases[] = {
    {"AdjacentRunsMerge", {{0, 10}, {10, 20}}, {}, {{0, 20}}},
    {"OverlapsMerge", {{5, 15}, {0, 10}, {30, 40}, {12, 31}}, {}, {{0, 40}}},
    {"EmptyRangesAreNothing", {{5, 5}, {7, 3}}, {}, {}},
    {"RemoveSplitsARun", {{0, 100}}, {{40, 60}}, {{0, 40}, {60, 100}}},
    {"RemoveAcrossRuns", {{0, 10}, {20, 30}, {40, 50}}, {{5, 45}}, {{0, 5}, {45, 50}}},
    {"RemoveEverything", {{0, 10}, {20, 30}}, {{0, 30}}, {}},
};

class RangeSets : public ::testing::TestWithParam<SetCase> {};

TEST_P(RangeSets, KeepDisjointRunsAndTheirByteCount) {
    RangeSet set;
    for (const auto& [a, b] : GetParam().add) set.add(a, b);
    for (const auto& [a, b] : GetParam().remove) set.remove(a, b);
    EXPECT_EQ(runsOf(set), GetParam().expected);
    // bytes() must equal the summed lengths of the expected runs: RemoveSplitsARun leaves 40 + 40
    // = 80.
    int64_t bytes = 0;
    for (const auto& [a, b] : GetParam().expected) bytes += b - a;
    EXPECT_EQ(set.bytes(), bytes);
}

// The name field becomes each instance's test name.
INSTANTIATE_TEST_SUITE_P(Ranges, RangeSets, ::testing::ValuesIn(kSetCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Ranges, Lookups) {
    RangeSet set;
    set.add(10, 20);
    set.add(30, 40);
    // runEnd gives the end of the run holding an offset, else -1; ends are exclusive, so 20 lies
    // outside [10,20).
    EXPECT_EQ(set.runEnd(15), 20);
    EXPECT_EQ(set.runEnd(20), -1);
    EXPECT_EQ(set.runStart(39), 30);
    // nextIn gives the first held offset at or after the one given: 21 falls in the gap and lands
    // on 30, and after the last run it is -1.
    EXPECT_EQ(set.nextIn(21), 30);
    EXPECT_EQ(set.nextIn(41), -1);
    EXPECT_TRUE(set.contains(10, 20));
    // contains needs one run to cover the whole span, and [15,31) crosses the gap between runs.
    EXPECT_FALSE(set.contains(15, 31));
    EXPECT_TRUE(set.intersects(19, 31));
    // [20,30) only touches the runs at their edges, which half-open runs do not count as overlap.
    EXPECT_FALSE(set.intersects(20, 30));
    // 15 to 20 holds 5 bytes and 30 to 35 another 5.
    EXPECT_EQ(set.bytesIn(15, 35), 10);
}

TEST(FileBytes, HeldRunsSpanEveryKindOfTrust) {
    FileBytes b(100);
    b.good.add(0, 10);
    b.claimed.add(10, 20);
    b.written.add(20, 30);
    b.good.add(50, 60);
    // The good, claimed and written runs chain into one held stretch from 0 to 30, so heldEnd(0)
    // is 30; at an unheld offset heldEnd returns that offset itself.
    EXPECT_EQ(b.heldEnd(0), 30);
    EXPECT_EQ(b.heldEnd(30), 30);
    // nextMissing(0) is the first unheld offset, 30; nextHeld(30) skips the gap to the good run at
    // 50.
    EXPECT_EQ(b.nextMissing(0), 30);
    EXPECT_EQ(b.nextHeld(30), 50);
    // Bytes of every kind count as on disk: 30 from the chained runs plus 10 from [50,60).
    EXPECT_EQ(b.onDisk(), 40);
    // recorded takes the good and claimed runs only, leaving out written [20,30).
    EXPECT_EQ(runsOf(b.recorded()), (Runs{{0, 20}, {50, 60}}));
}

// The last piece ends at the file's end, also for sizes where adding a
// piece length to an offset would pass the largest int64_t.
TEST(PieceGrid, LastPieceEndsAtTheFileEnd) {
    // {kMax, 1<<62} splits into [0, 2^62) and a last piece ending at kMax. {kMax - 1, kMax / 2}
    // splits into two pieces of 2^62 - 1 bytes each, which sum to exactly kMax - 1.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const struct {
        int64_t size, length;
        std::size_t count;
    } cases[] = {
        {2500, 1000, 3},
        {3000, 1000, 3},
        {1, 1024, 1},
        {kMax, kMax, 1},
        {kMax, int64_t{1} << 62, 2},
        {kMax - 1, kMax / 2, 2},
    };
    for (const auto& c : cases) {
        const PieceGrid grid(c.size, c.length);
        ASSERT_EQ(grid.count(), c.count) << c.size << " in " << c.length;
        const std::size_t last = grid.count() - 1;
        EXPECT_EQ(grid.end(last), c.size) << c.size << " in " << c.length;
        // The last piece may be shorter than the length but never longer: 2500 in 1000 leaves
        // [2000, 2500).
        EXPECT_LE(grid.end(last) - grid.start(last), c.length) << c.size << " in " << c.length;
        // The file's last byte belongs to the last piece.
        EXPECT_EQ(grid.index(c.size - 1), last) << c.size << " in " << c.length;
        if (last > 0) {
            EXPECT_EQ(grid.end(0), c.length) << c.size << " in " << c.length;
        }
    }
}

// This is the identity a map must match; document has 64 characters, the length documentId gives.
MapIdentity identity() {
    MapIdentity id;
    id.server = "http://127.0.0.1:8080";
    id.site = "test site";
    id.file = "dir/sample.bin";
    id.size = 1000;
    id.validator = "\"5f3a-1c\"";
    id.document = std::string(64, 'a');
    return id;
}

TEST(Map, RoundTripsItsIdentityAndRuns) {
    RangeSet have;
    have.add(0, 100);
    have.add(500, 1000);
    // parseMap takes the text, the identity expected now and the .part's current length.
    const ParsedMap m = parseMap(serialiseMap(identity(), have), identity(), 1000);
    ASSERT_EQ(m.fit, ParsedMap::Fit::Fits);
    EXPECT_EQ(m.identity.validator, identity().validator);
    EXPECT_EQ(m.identity.document, identity().document);
    EXPECT_EQ(runsOf(m.have), runsOf(have));
}

// Every value the map names reads back as written, the ones its own
// spelling uses included: "-" stands for an empty value.
TEST(Map, RoundTripsEveryValue) {
    // Each entry rewrites one string field, and each value is tried in every field. The values are
    // the dash that spells an empty value, the empty string, other strings holding a dash, a
    // percent sequence, a space, a newline and a non-ASCII byte sequence, and each must read back
    // unchanged.
    const struct {
        const char* name;
        void (*set)(MapIdentity&, const std::string&);
    } fields[] = {
        {"site", [](MapIdentity& i, const std::string& v) { i.site = v; }},
        {"file", [](MapIdentity& i, const std::string& v) { i.file = v; }},
        {"validator", [](MapIdentity& i, const std::string& v) { i.validator = v; }},
        {"document", [](MapIdentity& i, const std::string& v) { i.document = v; }},
    };
    RangeSet have;
    have.add(0, 100);
    for (const auto& field : fields) {
        for (const std::string value : {"-", "", "--", "%2D", "a b", "-\n", "\xED\x95\x9C"}) {
            MapIdentity id = identity();
            field.set(id, value);
            const ParsedMap m = parseMap(serialiseMap(id, have), id, 1000);
            ASSERT_EQ(m.fit, ParsedMap::Fit::Fits) << field.name << " '" << value << "'";
            EXPECT_EQ(m.identity.site, id.site) << field.name << " '" << value << "'";
            EXPECT_EQ(m.identity.file, id.file) << field.name << " '" << value << "'";
            EXPECT_EQ(m.identity.validator, id.validator) << field.name << " '" << value << "'";
            EXPECT_EQ(m.identity.document, id.document) << field.name << " '" << value << "'";
        }
    }
}

TEST(Map, NeverClaimsMoreThanThePartHolds) {
    RangeSet have;
    have.add(0, 1000);
    // The part is 600 bytes long while the map claims 0 to 1000, so the runs are cut at 600 and
    // the map still fits.
    const ParsedMap m = parseMap(serialiseMap(identity(), have), identity(), 600);
    ASSERT_EQ(m.fit, ParsedMap::Fit::Fits);
    EXPECT_EQ(runsOf(m.have), (Runs{{0, 600}}));
}

TEST(Map, AnotherDownloadsMapIsForeign) {
    RangeSet have;
    have.add(0, 10);
    // Changing server, site, file or size makes the map belong to another download, which reads as
    // Foreign rather than Corrupt.
    for (const auto& change : std::vector<void (*)(MapIdentity&)>{
             [](MapIdentity& i) { i.server = "http://127.0.0.1:8081"; },
             [](MapIdentity& i) { i.site = "other"; },
             [](MapIdentity& i) { i.file = "sample.bin"; }, [](MapIdentity& i) { i.size = 999; }}) {
        MapIdentity other = identity();
        change(other);
        EXPECT_EQ(parseMap(serialiseMap(other, have), identity(), 1000).fit,
                  ParsedMap::Fit::Foreign);
    }
}

TEST(Map, TornOrForgedTextIsCorrupt) {
    RangeSet have;
    have.add(0, 100);
    have.add(200, 300);
    const std::string text = serialiseMap(identity(), have);
    std::string flipped = text;
    // A one-character change to otherwise well-formed text must still be caught.
    flipped[flipped.find("200")] = '1';
    std::string overlapping = text;
    // Moving the second run's start to 50 makes it overlap [0,100).
    overlapping.replace(overlapping.find("200 300"), 7, "50 300");
    // Also refused are half the text, a lone header-like line, empty text and text one byte over
    // kMaxMapBytes.
    for (const std::string& bad :
         {text.substr(0, text.size() / 2), flipped, overlapping, std::string("quarn-map 1 1000 1"),
          std::string(), std::string(kMaxMapBytes + 1, 'x')})
        EXPECT_EQ(parseMap(bad, identity(), 1000).fit, ParsedMap::Fit::Corrupt) << bad;
    // The tail of a longer, older text after the sum line is no harm.
    EXPECT_EQ(parseMap(text + "9999 99999\n", identity(), 1000).fit, ParsedMap::Fit::Fits);
}

} // namespace
} // namespace quarn::engine
