// Drive paths: the mapping under the drive root and its default.
#include "libquarn/base/paths.h"
#include "tests/support/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarn::engine {
namespace {

// Entries the engine's path mapping reads, set for one scope.
using test::ScopedEnv;

TEST(PathMapping, MapsDrivePathsAndRefusesEscapes) {
    const ScopedEnv root("QUARN_DRIVE_ROOT", "/r/");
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
        const std::optional<std::string> mapped = mapLocalPath(c.in);
        if (c.out == nullptr)
            EXPECT_FALSE(mapped.has_value()) << c.in << " -> " << mapped.value_or("");
        else
            EXPECT_EQ(mapped.value_or("<refused>"), c.out) << c.in;
    }
}

TEST(PathMapping, DefaultRootFollowsXdgThenHome) {
    const ScopedEnv root("QUARN_DRIVE_ROOT", nullptr);
    {
        const ScopedEnv xdg("XDG_DATA_HOME", "/xdg");
        EXPECT_EQ(mapLocalPath("d:\\a").value_or(""), "/xdg/quarn/drives/d/a");
    }
    const ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    const ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(mapLocalPath("d:\\a").value_or(""), "/home/u/.local/share/quarn/drives/d/a");
}

} // namespace
} // namespace quarn::engine
