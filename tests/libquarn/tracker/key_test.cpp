// The key a file is announced under: fixed values a publisher computing it
// elsewhere must match, and what is refused.
#include "libquarn/tracker/key.h"

#include <gtest/gtest.h>

namespace quarn::engine {
namespace {

TEST(TrackerKey, FixedValues) {
    const struct {
        const char* site;
        const char* hash;
        const char* key;
    } rows[] = {
        {"test_site", "d4301f3edae670bde22305e444e4c2a1",
         "dc23ba86b0833a792363733bec1304f1015d1542"},
        // The hash in either case is the same file.
        {"test_site", "D4301F3EDAE670BDE22305E444E4C2A1",
         "dc23ba86b0833a792363733bec1304f1015d1542"},
        // A site outside ASCII goes in as its UTF-8 bytes.
        {"\xEC\x83\x98\xED\x94\x8C", "0123456789abcdef0123456789abcdef",
         "0d71dd01e7bf32a80dc435fb8bef8748a8c68bad"},
        {"test_sit", "ed4301f3edae670bde22305e444e4c2a",
         "e912a79552be42cdcbe54ccba11aec2149578ab0"},
    };
    for (const auto& row : rows) {
        const std::optional<TrackerKey> key = trackerKey(row.site, row.hash);
        ASSERT_TRUE(key) << row.site << " " << row.hash;
        EXPECT_EQ(toHex(*key), row.key) << row.site << " " << row.hash;
    }
}

TEST(TrackerKey, RefusesWhatNamesNoFile) {
    const struct {
        const char* site;
        const char* hash;
    } rows[] = {
        {"", "d4301f3edae670bde22305e444e4c2a1"},      {"site", ""},
        {"site", "d4301f3edae670bde22305e444e4c2a"},   // 31 digits
        {"site", "d4301f3edae670bde22305e444e4c2a1f"}, // 33
        {"site", "g4301f3edae670bde22305e444e4c2a1"},  {"site", " d4301f3edae670bde22305e444e4c2a"},
    };
    for (const auto& row : rows) EXPECT_FALSE(trackerKey(row.site, row.hash)) << row.hash;
}

TEST(TrackerKey, SitesAndHashesApartGiveKeysApart) {
    const auto a = trackerKey("a", "00000000000000000000000000000000");
    const auto b = trackerKey("b", "00000000000000000000000000000000");
    const auto c = trackerKey("a", "00000000000000000000000000000001");
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, *c);
}

} // namespace
} // namespace quarn::engine
