// The three registrations through the exported entry points, and the
// registry's replacement rule through the engine's internals.
#include "libquarn/share/registry.h"
#include "tests/integration/engine_test_env.h"
#include "tests/support/console_texts.h"

namespace quarn::test {
namespace {

// The console's registration text with another hash, size (a JSON value as
// written) and path.
std::string shareJson(const std::string& hash, const std::string& size, const std::string& path) {
    // Starts from the console sample, so every field except these three keeps its sample value.
    // The caller writes size as JSON text, so "\"1000\"" gives a string and "true" a boolean.
    ShareFields fields = sampleShare();
    fields.hash = hash;
    fields.fileSize = size;
    fields.localFileName = path;
    return shareText(fields);
}

class ShareTest : public EngineTest {
protected:
    // Creates the file empty and then grows it with resize_file, so a file of the wanted size
    // exists without its bytes being written. The parent directories are made first because the
    // mapped drive folder may not exist yet.
    void sparse(const std::string& windowsPath, int64_t size) {
        const fs::path path = mapped(windowsPath);
        fs::create_directories(path.parent_path());
        writeFile(path, "");
        fs::resize_file(path, static_cast<uintmax_t>(size));
    }
};

// Registration checks the file on disk, as the refusal test shows for a wrong size or a missing
// file, so all three files are created at their registered sizes before any call.
TEST_F(ShareTest, ConsoleSamplesRegisterWhenFilesMatch) {
    // kShare1Size is text, because it is also passed as the JSON size value below, so it is parsed
    // into a number for sparse.
    const std::int64_t share1Size = std::stoll(sample::kShare1Size);
    sparse(sample::kShare1LocalFileName, share1Size);
    sparse(sample::kShare2Path, sample::kShare23Size);
    sparse(sample::kShare3Path, sample::kShare23Size);
    // A nonzero return means accepted. Every refused case in the next test expects 0.
    EXPECT_NE(setShareFile(u16(shareText(sampleShare())).c_str()), 0);
    EXPECT_NE(setShareFile(u16(shareJson(sample::kShare1Hash, sample::kShare1Size,
                                         sample::kShare1LocalFileName))
                               .c_str()),
              0);
    EXPECT_NE(setShareFile2(u16(sample::kShareSite).c_str(), u16(sample::kShare2Hash).c_str(),
                            u16(sample::kShare2Path).c_str(), sample::kShare23Size),
              0);
    EXPECT_NE(setShareFile3(sample::kShareSite, sample::kShare3Path, sample::kShare3Hash,
                            sample::kShare23Size),
              0);
    // The path is created here from a UTF-8 literal, and the narrow entry point gets it converted
    // with cp949. It must still find the same 77-byte file.
    sparse("c:\\공유\\파일.avi", 77);
    EXPECT_NE(setShareFile3(cp949(sample::kShareSite).c_str(), cp949("c:\\공유\\파일.avi").c_str(),
                            sample::kShare3Hash, 77),
              0);
}

// aaa.avi is exactly 1000 bytes and dir.avi is a directory, so each case below differs from an
// acceptable call in one respect only.
TEST_F(ShareTest, MismatchesAndBadInputAreRefused) {
    sparse("c:\\download\\aaa.avi", 1000);
    fs::create_directories(mapped("c:\\download\\dir.avi"));
    const std::u16string hash = u"d4301f3edae670bde22305e444e4c2a1";
    struct Case {
        const char* name;
        const char16_t *site, *hash, *path;
        int64_t size;
    };
    // Each row changes one thing from ("s", hash, aaa.avi, 1000). For example, 999 does not match
    // the 1000-byte file, a final 'Z' breaks the hex digits, and ".." would climb above the drive
    // root.
    const Case cases[] = {
        {"wrong size", u"s", hash.c_str(), u"c:\\download\\aaa.avi", 999},
        {"missing file", u"s", hash.c_str(), u"c:\\download\\none.avi", 1000},
        {"directory", u"s", hash.c_str(), u"c:\\download\\dir.avi", 4096},
        {"empty site", u"", hash.c_str(), u"c:\\download\\aaa.avi", 1000},
        {"bad hash", u"s", u"d4301f3edae670bde22305e444e4c2aZ", u"c:\\download\\aaa.avi", 1000},
        {"zero size", u"s", hash.c_str(), u"c:\\download\\aaa.avi", 0},
        {"escaping path", u"s", hash.c_str(), u"c:\\..\\download\\aaa.avi", 1000},
        {"null site", nullptr, hash.c_str(), u"c:\\download\\aaa.avi", 1000},
        {"null hash", u"s", nullptr, u"c:\\download\\aaa.avi", 1000},
        {"null path", u"s", hash.c_str(), nullptr, 1000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(setShareFile2(c.site, c.hash, c.path, c.size), 0) << c.name;

    EXPECT_EQ(
        setShareFile3(nullptr, "c:\\download\\aaa.avi", "d4301f3edae670bde22305e444e4c2a1", 1000),
        0);
    EXPECT_EQ(
        setShareFile3("s", "c:\\download\\\xff.avi", "d4301f3edae670bde22305e444e4c2a1", 1000), 0)
        << "invalid CP949";

    const std::string good =
        shareJson("d4301f3edae670bde22305e444e4c2a1", "\"1000\"", "c:\\download\\aaa.avi");
    // In order: empty text, an unclosed object, an array, good without its opening brace, a
    // boolean size, a negative size, a 31-digit hash, and an object with no path member.
    const std::string jsonCases[] = {
        "",
        "{",
        "[1]",
        good.substr(1),
        shareJson("d4301f3edae670bde22305e444e4c2a1", "true", "c:\\download\\aaa.avi"),
        shareJson("d4301f3edae670bde22305e444e4c2a1", "\"-1000\"", "c:\\download\\aaa.avi"),
        shareJson("d4301f3edae670bde22305e444e4c2a", "\"1000\"", "c:\\download\\aaa.avi"),
        "{\"site\":\"s\",\"hash\":\"d4301f3edae670bde22305e444e4c2a1\",\"filesize\":\"1000\"}",
    };
    for (const std::string& text : jsonCases) EXPECT_EQ(setShareFile(u16(text).c_str()), 0) << text;
    EXPECT_EQ(setShareFile(nullptr), 0);
    // The same good text must still be accepted, so each refusal above comes from its single
    // change and not from the file or the hash.
    EXPECT_NE(setShareFile(u16(good).c_str()), 0);
}

// Both links point into tmp_/outside, which is not below the drive root. The target has the
// matching 1000 bytes, so a result of 0 can only come from the links being followed and refused.
TEST_F(ShareTest, LinksBelowTheDriveRootAreNeverRegistered) {
    const fs::path outside = tmp_ / "outside";
    writeFile(outside / "secret.bin", std::string(1000, 's'));
    // Only the parent of this path is wanted, which creates c:\download for the file link.
    fs::create_directories(mapped("c:\\download\\x").parent_path());
    fs::create_symlink(outside / "secret.bin", mapped("c:\\download\\file.avi"));
    fs::create_directory_symlink(outside, mapped("c:\\linked"));
    const std::u16string hash = u"d4301f3edae670bde22305e444e4c2a1";
    EXPECT_EQ(setShareFile2(u"s", hash.c_str(), u"c:\\download\\file.avi", 1000), 0)
        << "a file link";
    EXPECT_EQ(setShareFile2(u"s", hash.c_str(), u"c:\\linked\\secret.bin", 1000), 0)
        << "a directory link";
}

// Uses ShareRegistry directly instead of the exported functions. The first two adds share a site,
// and their hashes differ only in letter case, so the second replaces the first. The third has a
// new site and adds a second entry, which gives size 2.
TEST_F(ShareTest, SameSiteAndHashReplacesTheEntry) {
    sparse("c:\\a.avi", 10);
    sparse("c:\\b.avi", 20);
    engine::ShareRegistry registry;
    const std::string hash = "D4301F3EDAE670BDE22305E444E4C2A1";
    ASSERT_TRUE(registry.add({"site", hash, "c:\\a.avi", 10}, engineDriveRoot()));
    ASSERT_TRUE(registry.add({"site", "d4301f3edae670bde22305e444e4c2a1", "c:\\b.avi", 20},
                             engineDriveRoot()));
    ASSERT_TRUE(registry.add({"other", hash, "c:\\a.avi", 10}, engineDriveRoot()));
    EXPECT_EQ(registry.size(), 2u);
    // The upper-case hash finds the entry added with a lower-case one. The stored path is the
    // mapped host path, not the Windows text that was passed in.
    const auto entry = registry.find("site", hash);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->path, mapped("c:\\b.avi").string());
    EXPECT_EQ(entry->size, 20);
}

} // namespace
} // namespace quarn::test
