// `quarn meta` run for real: its document read back by the engine's reader,
// and its answers to bad arguments and files it cannot read.
#include "libquarn/metalink/metalink.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

namespace quarn::engine {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory through dir_. The inputs written by randomFile and
// the "out" file that meta reads back both live there.
class MetaCommandTest : public ::testing::Test {
protected:
    // Runs `quarn meta ARGS...`; its standard output and error in `out`.
    int meta(std::vector<std::string> args, std::string& out) {
        // The binary and the subcommand go in front, so callers pass only what follows "meta". An
        // empty args vector therefore runs `quarn meta` with no FILE at all.
        args.insert(args.begin(), {QUARN_CLI_BINARY, "meta"});
        const fs::path output = dir_.path() / "out";
        test::Child program(args, {}, output.string());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void, and this helper returns the exit status.
        EXPECT_EQ(program.SpawnError(), 0);
        const int status = program.Wait();
        // The file is read only after Wait returns, so it holds everything the process wrote to
        // either stream.
        out = test::readFile(output);
        return status;
    }
    std::string randomFile(const std::string& name, std::size_t size) {
        std::string bytes(size, '\0');
        // Seeding with the size makes each case's bytes the same on every run, so a failure
        // repeats exactly.
        std::mt19937 random(static_cast<unsigned>(size));
        // Only the low bits of each 32-bit draw survive the cast to char.
        for (char& c : bytes) c = static_cast<char>(random());
        test::writeFile(dir_.path() / name, bytes);
        return bytes;
    }

    test::TempDir dir_{"quarn-meta"};
};

TEST_F(MetaCommandTest, DocumentReadsBackAsTheFile) {
    // Each case gives a file name, its size, options placed before the path, and the piece length
    // the document must declare. The empty file expects length 0 and, by the loop below, no piece
    // hashes. The names include characters needing escape in the document and non-ASCII bytes. The
    // options use both the separate and the "=" form.
    const struct {
        const char* name;
        std::size_t size;
        std::vector<std::string> options;
        int64_t pieceLength;
    } cases[] = {
        {"sample.bin", 3 * 1024 * 1024 + 5, {}, kDefaultPieceLength},
        {"a & <b> \"c\".bin", 1000, {"--piece-size", "300"}, 300},
        {"\xEC\x83\x98\xED\x94\x8C.bin", 70000, {"--piece-size=65536"}, 65536},
        {"exact.bin", 2 * 1024 * 1024, {}, kDefaultPieceLength},
        {"one.bin", 1, {}, kDefaultPieceLength},
        {"empty.bin", 0, {}, 0},
    };
    for (const auto& c : cases) {
        const std::string bytes = randomFile(c.name, c.size);
        std::vector<std::string> args = c.options;
        args.push_back((dir_.path() / c.name).string());
        std::string document;
        // On a nonzero exit, document holds the error text, so it is printed with the case name.
        ASSERT_EQ(meta(args, document), 0) << c.name << ": " << document;

        // The output is checked through the engine's own reader rather than by matching strings.
        const MetalinkResult r = parseMetalink(document, c.name);
        ASSERT_EQ(r.kind, MetalinkResult::Kind::Ok) << c.name << ": " << r.why;
        EXPECT_EQ(r.file.name, c.name);
        EXPECT_EQ(r.file.size, static_cast<int64_t>(c.size)) << c.name;
        EXPECT_EQ(r.file.sha256, sha256(bytes)) << c.name;
        EXPECT_EQ(r.file.pieceLength, c.pieceLength) << c.name;
        std::vector<Sha256> pieces;
        // Expected hashes are cut independently in pieceLength slices from offset 0, and substr
        // clamps the last one. For example, 1000 bytes at 300 gives slices at 0, 300, 600 and 900:
        // four hashes, the last over 100 bytes. The pieceLength > 0 guard stops the empty case
        // from looping forever without advancing.
        for (std::size_t at = 0; c.pieceLength > 0 && at < c.size;
             at += static_cast<std::size_t>(c.pieceLength))
            pieces.push_back(sha256(
                std::string_view(bytes).substr(at, static_cast<std::size_t>(c.pieceLength))));
        EXPECT_EQ(r.file.pieces, pieces) << c.name;
    }
}

TEST_F(MetaCommandTest, BadArgumentsExitTwo) {
    // 3 MiB is 3145728 bytes, so 10-byte pieces would need 314573 hashes; that is the last case's
    // refusal.
    randomFile("f", 3 * 1024 * 1024);
    const std::string f = (dir_.path() / "f").string();
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "one FILE"},
        {{f, f}, "one FILE"},
        {{f, "--piece-size", "0"}, "--piece-size"},
        {{f, "--piece-size", "-5"}, "--piece-size"},
        {{f, "--piece-size", "1MiB"}, "--piece-size"},
        {{f, "--piece-size"}, "needs a value"},
        {{f, "--piece-size=1", "--piece-size=2"}, "twice"},
        {{f, "--pieces", "10"}, "unknown option"},
        // 10-byte pieces of 3 MiB would make a document no reader takes.
        {{f, "--piece-size", "10"}, "--piece-size"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(meta(c.args, out), 2) << out;
        // Each refusal must carry its case's phrase somewhere in the combined output.
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        // A refused run must print no document, not even a partial one.
        EXPECT_EQ(out.find("<metalink"), std::string::npos) << out;
    }
}

TEST_F(MetaCommandTest, SuggestsThePieceSizeThatFits) {
    randomFile("f", 3 * 1024 * 1024);
    const std::string f = (dir_.path() / "f").string();
    std::string out;
    ASSERT_EQ(meta({f, "--piece-size", "10"}, out), 2);
    // "use --piece-size " is 17 characters, so at + 17 is where the suggested number starts; stoll
    // stops at the first non-digit after it.
    const std::size_t at = out.find("use --piece-size ");
    ASSERT_NE(at, std::string::npos) << out;
    const long long fits = std::stoll(out.substr(at + 17));
    // One below the suggestion must still be refused, so the suggestion is the smallest accepted
    // size, not merely some size that works.
    EXPECT_EQ(meta({f, "--piece-size", std::to_string(fits - 1)}, out), 2);
    ASSERT_EQ(meta({f, "--piece-size", std::to_string(fits)}, out), 0);
    EXPECT_LE(out.size(), kMetalinkMaxBytes);
    EXPECT_EQ(parseMetalink(out, "f").kind, MetalinkResult::Kind::Ok);
}

// A sysfs attribute: a regular file whose stated size (a page) is more than
// it holds, so reading it ends early.
fs::path shortFile() {
    // directory_iterator does not recurse, so only the direct entries of /sys/kernel are tried.
    for (const auto& entry : fs::directory_iterator("/sys/kernel")) {
        struct stat st {};
        // Entries that fail stat, are not regular, or claim size 0 are skipped. A hit reads back
        // fewer bytes than stat reports.
        if (::stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<int64_t>(test::readFile(entry.path()).size()) < st.st_size)
            return entry.path();
    }
    // An empty path means no such file was found; the caller asserts on it.
    return {};
}

TEST_F(MetaCommandTest, AFileItCannotReadExitsThree) {
    const fs::path endsEarly = shortFile();
    ASSERT_FALSE(endsEarly.empty()) << "no file under /sys/kernel reads shorter than its size";
    const struct {
        std::string path;
        const char* says;
    } cases[] = {
        {(dir_.path() / "missing").string(), "No such file"},
        {dir_.path().string(), "not a regular file"},
        {endsEarly.string(), "shorter"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(meta({c.path}, out), 3) << out;
        // The path followed by ": " ties each message to the file it is about.
        EXPECT_NE(out.find(c.path + ": "), std::string::npos) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(out.find("<metalink"), std::string::npos) << out;
    }
}

} // namespace
} // namespace quarn::engine
