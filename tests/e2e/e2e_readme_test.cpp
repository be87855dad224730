// The README's `quarn` examples, read from the README and run as a reader
// would: the demo's server on the console's endpoint, and a file shared by
// one command and fetched by another. A changed README is what runs.
#include "tests/e2e/e2e_support.h"

#include "tests/support/process.h"

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

namespace quarn::e2e {
namespace {

// The commands of the sh block under "### The `quarn` command", each
// continued line joined, comments left out.
std::vector<std::string> readmeCommands() {
    std::ifstream in(fs::path(QUARN_SOURCE_DIR) / "README.md");
    std::vector<std::string> commands;
    bool section = false, block = false;
    std::string command;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("#", 0) == 0 && !block) section = line == "### The `quarn` command";
        if (!section) continue;
        if (line.rfind("```", 0) == 0) {
            if (block) break;
            block = line == "```sh";
            continue;
        }
        if (!block || line.empty() || line[0] == '#') continue;
        const bool continued = line.back() == '\\';
        command += continued ? line.substr(0, line.size() - 1) : line;
        if (!continued) commands.push_back(std::exchange(command, {}));
    }
    return commands;
}

std::string replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& by) {
    for (const auto& [from, to] : by) text = std::regex_replace(text, std::regex(from), to);
    return text;
}

// The README names the command as the default build makes it, to be run
// from the repository's root; nothing puts it on PATH before an install.
constexpr const char* kReadmeQuarn = "build/default/cli/quarn";

class Readme : public ConsoleTest {
protected:
    // The README's quarn `subcommand` that mentions `mark`, naming the
    // quarn of the build under test (the same file in the default build).
    static std::string command(const std::string& subcommand, const std::string& mark) {
        const std::string start = std::string(kReadmeQuarn) + " " + subcommand + " ";
        for (const std::string& c : readmeCommands())
            if (c.rfind(start, 0) == 0 && c.find(mark) != std::string::npos)
                return QUARN_CLI_BINARY + c.substr(std::string(kReadmeQuarn).size());
        ADD_FAILURE() << "the README has no " << start << "command with " << mark;
        return "false";
    }
    // Runs a README command as a reader would, in the repository's root.
    static test::Child run(const std::string& command, const fs::path& log,
                           std::vector<std::string> env = {}) {
        return test::Child({"bash", "-c", command}, std::move(env), log.string(), QUARN_SOURCE_DIR);
    }
};

TEST_F(Readme, TheGetFromTheDemosServerWorksAsWritten) {
    StartServer();
    const std::string get = command("get", std::string("--server ") + sample::kServer);
    const fs::path log = dir_ / "get.out";
    test::Child quarn = run(get, log);
    ASSERT_EQ(quarn.SpawnError(), 0);
    EXPECT_EQ(quarn.Wait(), 0) << get << "\n" << test::readFile(log) << nginx_.accessLog();
    // Its --out, as the engine maps it.
    std::smatch out;
    ASSERT_TRUE(std::regex_search(get, out, std::regex("--out '([^']*)'"))) << get;
    EXPECT_TRUE(test::sameContent(Drive(out[1]), ServerFile())) << out[1];
    // It says where that is.
    EXPECT_NE(test::readFile(log).find("complete: " + std::to_string(kSampleSize) + " bytes in " +
                                       Drive(out[1]).string() + " (" + out[1].str() + ")"),
              std::string::npos)
        << test::readFile(log);
}

TEST_F(Readme, TheShareAndTheGetOfAnotherMachineWorkAsWritten) {
    // The reader's machines, home folders and port are ours here.
    const test::TempDir home("quarn-readme-home"), other("quarn-readme-other");
    const std::string port = std::to_string(test::freeLoopbackPort());
    const std::vector<std::pair<std::string, std::string>> local = {
        {"0\\.0\\.0\\.0:48081", "127.0.0.1:" + port},
        {"hosta:48081", "127.0.0.1:" + port},
        {"/home/me", other.path().string()},
    };
    const std::string share = replaced(command("share", "--listen"), local);
    const std::string get = replaced(command("get", "hosta:"), local);
    std::smatch size;
    ASSERT_TRUE(std::regex_search(get, size, std::regex("--size ([0-9]+)"))) << get;
    test::writeMarkedSparseFile(home.path() / "video.mp4", std::stoll(size[1]), {0, 4096});

    const fs::path shareLog = dir_ / "share.out", getLog = dir_ / "get.out";
    test::Child sharing = run("exec " + share, shareLog, {"HOME=" + home.path().string()});
    ASSERT_TRUE(test::waitFor([&] {
        return test::readFile(shareLog).find("Ctrl-C stops sharing") != std::string::npos ||
               !sharing.Alive();
    })) << share
        << "\n"
        << test::readFile(shareLog);
    test::Child fetching = run(get, getLog);
    EXPECT_EQ(fetching.Wait(), 0) << get << "\n" << test::readFile(getLog);
    EXPECT_TRUE(test::sameContent(other.path() / "video.mp4", home.path() / "video.mp4"));
    sharing.Signal(SIGINT);
    EXPECT_EQ(sharing.Wait(), 0) << test::readFile(shareLog);
}

} // namespace
} // namespace quarn::e2e
