// `quarn key` run for real: the key the engine's own unit derives, printed
// for a tracker's whitelist, and its answers to bad arguments.
#include "libquarn/tracker/key.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::engine {
namespace {

// key() runs the real binary with "key" and the given arguments, and returns the exit status and
// the captured output.
class KeyCommandTest : public ::testing::Test {
protected:
    // Runs `quarn key ARGS...`; its standard output and error in `out`.
    int key(std::vector<std::string> args, std::string& out) {
        // The binary and the "key" subcommand go before the caller's arguments.
        args.insert(args.begin(), {QUARN_CLI_BINARY, "key"});
        const std::filesystem::path output = dir_.path() / "out";
        test::Child program(args, {}, output.string());
        EXPECT_EQ(program.SpawnError(), 0);
        const int status = program.Wait();
        // Read after Wait, so the output is complete.
        out = test::readFile(output);
        return status;
    }

    test::TempDir dir_{"quarn-key"};
};

// The spaced and "--opt=" forms, an upper-case hash and a non-ASCII UTF-8 site must all print the
// same key that the library's trackerKey gives.
TEST_F(KeyCommandTest, PrintsTheEnginesKeyIn40HexDigits) {
    const struct {
        std::vector<std::string> args;
        const char* site;
        const char* hash;
    } rows[] = {
        {{"--site", "test_site", "--hash", "d4301f3edae670bde22305e444e4c2a1"},
         "test_site",
         "d4301f3edae670bde22305e444e4c2a1"},
        {{"--hash=D4301F3EDAE670BDE22305E444E4C2A1", "--site=test_site"},
         "test_site",
         "d4301f3edae670bde22305e444e4c2a1"},
        {{"--site", "\xEC\x83\x98\xED\x94\x8C", "--hash", "0123456789abcdef0123456789abcdef"},
         "\xEC\x83\x98\xED\x94\x8C",
         "0123456789abcdef0123456789abcdef"},
    };
    for (const auto& row : rows) {
        std::string out;
        ASSERT_EQ(key(row.args, out), 0) << out;
        // The dereference relies on trackerKey giving a key for these valid inputs; the output is
        // 40 hex digits and a newline.
        EXPECT_EQ(out, toHex(*trackerKey(row.site, row.hash)) + "\n");
    }
    // The value a publisher elsewhere must arrive at.
    std::string out;
    // A fixed literal, so a change to trackerKey itself fails here even when the rows above still
    // agree with it.
    ASSERT_EQ(key({"--site", "test_site", "--hash", "d4301f3edae670bde22305e444e4c2a1"}, out), 0);
    EXPECT_EQ(out, "dc23ba86b0833a792363733bec1304f1015d1542\n");
}

// Every bad argument exits 2, its messages follow the order written, and the output begins with
// "quarn: ".
TEST_F(KeyCommandTest, BadArgumentsExitTwoInTheOrderWritten) {
    const std::string good = "d4301f3edae670bde22305e444e4c2a1";
    const struct {
        std::vector<std::string> args;
        std::vector<const char*> says; // in this order
    } rows[] = {
        {{}, {"--site is required", "--hash is required"}},
        {{"--site", "", "--hash", good}, {"--site must not be empty"}},
        {{"--site", "s", "--hash", "d4301f3edae670bde22305e444e4c2a"}, {"--hash must be 32"}},
        {{"--site", "s", "--hash", good + "0"}, {"--hash must be 32"}},
        {{"--site", "s", "--hash", "x4301f3edae670bde22305e444e4c2a1"}, {"--hash must be 32"}},
        {{"--hash", "nothex", "--site", ""}, {"--hash must be 32", "--site must not be empty"}},
        {{"--site", "\xff", "--hash", good}, {"--site is not valid UTF-8"}},
        {{"--site", "s", "--hash", good, "stray"}, {"unexpected argument stray"}},
        {{"--site", "s", "--site", "t", "--hash", good}, {"--site given twice"}},
        {{"--site", "s", "--hash"}, {"--hash needs a value", "--hash is required"}},
        {{"--site", "s", "--hash", good, "--port", "1"}, {"unknown option --port"}},
    };
    for (const auto& row : rows) {
        std::string out;
        EXPECT_EQ(key(row.args, out), 2) << out;
        // at moves to each match, so each message must be found at or after the one before it;
        // after a miss, at stays where it was so the later messages are still checked.
        std::size_t at = 0;
        for (const char* said : row.says) {
            const std::size_t found = out.find(said, at);
            EXPECT_NE(found, std::string::npos) << said << " in\n" << out;
            at = found == std::string::npos ? at : found;
        }
        EXPECT_EQ(out.find("quarn: "), 0u) << out;
    }
}

// The top-level help must list the key command and say that it is for a whitelist.
TEST_F(KeyCommandTest, HelpNamesTheCommand) {
    test::Child program({QUARN_CLI_BINARY, "--help"}, {}, (dir_.path() / "help").string());
    ASSERT_EQ(program.Wait(), 0);
    const std::string help = test::readFile(dir_.path() / "help");
    EXPECT_NE(help.find("quarn key --site SITE --hash HASH"), std::string::npos) << help;
    EXPECT_NE(help.find("whitelist"), std::string::npos) << help;
}

} // namespace
} // namespace quarn::engine
