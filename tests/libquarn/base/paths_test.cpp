// Drive paths: the mapping under the drive root (its default: settings_test).
#include "libquarn/base/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarn::engine {
namespace {

TEST(PathMapping, MapsDrivePathsAndRefusesEscapes) {
    const struct {
        const char* in;
        const char* out; // nullptr: refused
    } cases[] = {
        {"d:\\download\\aaaaa.avi", "/r/d/download/aaaaa.avi"},
        {"D:/x/y", "/r/d/x/y"},
        {"c:\\a\\\\b\\c", "/r/c/a/b/c"},
        {"c:\\a\\.\\c", nullptr},
        {"d:\\dir.\\x", nullptr},
        {"d:\\dir\\x ", nullptr},
        {"/tmp/x.", nullptr},
        {"/tmp/x", "/tmp/x"},
        {"//tmp//x", "/tmp/x"},
        {"/tmp/a\\b", "/tmp/a\\b"},
        {"d:\\..\\x", nullptr},
        {"d:\\a\\..\\b", nullptr},
        {"/a/../b", nullptr},
        {"relative\\x", nullptr},
        {"d:x", nullptr},
        {"\\\\server\\share\\x", nullptr},
        {"", nullptr},
        {"d:\\", nullptr},
        {"d:\\dir\\", nullptr},
        {"/tmp/", nullptr},
        {"/", nullptr},
    };
    for (const auto& c : cases) {
        // The root is given with a trailing slash, yet the results show one slash between it and
        // the drive letter.
        const std::optional<std::string> mapped = mapLocalPath(c.in, "/r/");
        if (c.out == nullptr)
            EXPECT_FALSE(mapped.has_value()) << c.in << " -> " << mapped.value_or("");
        else
            EXPECT_EQ(mapped.value_or("<refused>"), c.out) << c.in;
    }
}

// A drive path is refused under an empty or relative root. A root's trailing slashes are trimmed:
// "/r///" gives /r/d/a and "/" gives /d/a. A POSIX path ignores the root, even an empty one.
TEST(PathMapping, ADrivePathNeedsAnAbsoluteRootAPosixPathNone) {
    const struct {
        const char* root;
        const char* in;
        const char* out; // nullptr: refused
    } cases[] = {
        {"", "d:\\a", nullptr},       {"relative/root", "d:\\a", nullptr},
        {"/r///", "d:\\a", "/r/d/a"}, {"/", "d:\\a", "/d/a"},
        {"", "/tmp/x", "/tmp/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mapLocalPath(c.in, c.root).value_or("<refused>"),
                  c.out == nullptr ? "<refused>" : c.out)
            << c.root << " " << c.in;
}

} // namespace
} // namespace quarn::engine
