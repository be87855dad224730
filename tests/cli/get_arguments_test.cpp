// quarn get at its edges, as a user types it: argument errors reported in
// the order written and before anything is created, what --help promises,
// a relative --out taken from the working directory and a ~ from the home
// folder, and every refusal and failure told with what and where.
#include "tests/integration/engine_test_env.h"
#include "tests/support/process.h"
#include "tests/support/sockets.h"
#include "tests/support/tls_certs.h"

#include <csignal>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// Every helper of this fixture shares the one capture file tmp_/quarn.out: run starts the built
// CLI as a child with its output sent there, and output() and errorLines() read that file back, so
// a test reads them only after run has returned.
class QuarnGet : public EngineTest {
protected:
    // Runs quarn with `args` ("{OUT}" in them stands for out(), "{TMP}" for
    // tmp_) in `cwd`, with `env` besides its own; its exit status, its output
    // in output().
    int run(std::vector<std::string> args, const fs::path& cwd = {},
            std::vector<std::string> env = {}) {
        // Placeholders are expanded in both the arguments and the extra environment before the
        // binary path is put in front, so the binary path itself is never expanded.
        for (std::string& a : args) a = expanded(a);
        for (std::string& e : env) e = expanded(e);
        // The binary goes first so that Child gets the program followed by its arguments.
        args.insert(args.begin(), QUARN_CLI_BINARY);
        Child quarn(args, env, (tmp_ / "quarn.out").string(), cwd.string());
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used
        // in a function that returns the exit status.
        EXPECT_EQ(quarn.SpawnError(), 0);
        // The exit status of the finished child, which each test compares with the status the help
        // lists (2 argument error, 3 refused start, 6 server error).
        return quarn.Wait();
    }
    // Each mark is replaced wherever it occurs, searching again from the start after every
    // replacement; for example "{OUT}.part" becomes tmp_/made/x.bin.part, and "{TMP}/made/new"
    // becomes the same folder that out() is in.
    std::string expanded(std::string text) const {
        for (const auto& [mark, path] : {std::pair{std::string("{OUT}"), out().string()},
                                         std::pair{std::string("{TMP}"), tmp_.string()}})
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), path);
        return text;
    }
    // Reads the whole capture, standard output and error together as run sent them.
    std::string output() const { return readFile(tmp_ / "quarn.out"); }
    // A directory no start has made yet.
    fs::path out() const { return tmp_ / "made" / "x.bin"; }
    // The lines the command wrote as errors, without their "quarn: ".
    std::vector<std::string> errorLines() const {
        // Only lines that begin exactly with "quarn: " count: rfind(..., 0) is a prefix test, and
        // substr(7) drops those seven characters, so "quarn get: ..." lines are never taken as
        // argument errors.
        std::vector<std::string> lines;
        std::istringstream in(output());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("quarn: ", 0) == 0) lines.push_back(line.substr(7));
        return lines;
    }
};

// One argument-error case; name becomes the test's suffix through the instantiation's lambda, and
// args still hold their {OUT} marks, which run expands.
struct ArgumentRow {
    const char* name;
    std::vector<std::string> args;
    // The start of each error line, in order.
    std::vector<std::string> errors;
};

// Combines the QuarnGet helpers with gtest's value parameter, so each ArgumentRow runs as its own
// test.
class ArgumentErrors : public QuarnGet, public ::testing::WithParamInterface<ArgumentRow> {};

TEST_P(ArgumentErrors, AreReportedInTheOrderWrittenBeforeAnythingIsCreated) {
    // Status 2 is the argument-error exit; output() is streamed so that a failure shows what quarn
    // actually said.
    EXPECT_EQ(run(GetParam().args), 2) << output();
    const std::vector<std::string> lines = errorLines();
    // ASSERT on the count so that no extra or missing error passes, and so the loop below never
    // indexes past either vector.
    ASSERT_EQ(lines.size(), GetParam().errors.size()) << output();
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(expanded(GetParam().errors[i]), 0), 0u) << lines[i];
    EXPECT_FALSE(fs::exists(out().parent_path()));
    EXPECT_TRUE(fs::is_empty(driveRoot()));
}

// The hash used wherever the hash itself must pass, so that the row's only errors come from the
// other options.
const std::string kGoodHash = kHash;
// The whole prefix expected for every malformed --server, whatever the way it is wrong.
const std::string kServerHint = "--server must be HOST:PORT with a port of 1 to 65535";

// Every option but --server is valid here, so each getWith row expects exactly one error line, the
// server hint.
std::vector<std::string> getWith(const std::string& server) {
    return {"get",     "--server", server, "--site", "open_site", "--hash",
            kGoodHash, "--size",   "1000", "--out",  "{OUT}"};
}

// Rows where a value is bad are reported at the place where the option was written, and required
// options that are absent come last in the help's order (server, site, size); InTheOrderWritten,
// for instance, expects --size, then --bogus, then --hash, then the server hint. Each row's name
// must be a valid gtest identifier, because the lambda turns it into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cli, ArgumentErrors,
    ::testing::Values(
        ArgumentRow{"ServerWithoutPort", getWith("127.0.0.1"), {kServerHint}},
        ArgumentRow{"HttpsServerWithoutPort", getWith("https://127.0.0.1"), {kServerHint}},
        ArgumentRow{"BracketedWithoutPort", getWith("[::1]"), {kServerHint}},
        ArgumentRow{"EmptyPort", getWith("127.0.0.1:"), {kServerHint}},
        ArgumentRow{"PortZero", getWith("127.0.0.1:0"), {kServerHint}},
        ArgumentRow{"PortPastTheRange", getWith("127.0.0.1:65536"), {kServerHint}},
        ArgumentRow{"PortNotANumber", getWith("HTTP://127.0.0.1:http"), {kServerHint}},
        ArgumentRow{"ShortHash",
                    {"get", "--server", "127.0.0.1:9", "--site", "s", "--hash", "abc", "--size",
                     "5", "--out", "{OUT}"},
                    {"--hash must be 32 hexadecimal digits"}},
        ArgumentRow{"InTheOrderWritten",
                    {"get", "--size", "0", "--bogus", "--hash", "xyz", "--server", "h", "--site",
                     "s", "--out", "{OUT}"},
                    {"--size must be", "unknown option --bogus", "--hash must be", kServerHint}},
        ArgumentRow{
            "MissingOnesLastInTheHelpsOrder",
            {"get", "--out", "{OUT}", "--hash", "xyz"},
            {"--hash must be", "--server is required", "--site is required", "--size is required"}},
        ArgumentRow{"GivenTwiceWhereRepeated",
                    {"get", "--site", "a", "--size", "-1", "--site", "b", "--server", "h:1",
                     "--hash", kGoodHash, "--out", "{OUT}"},
                    {"--size must be", "--site given twice"}},
        ArgumentRow{"PasswordWithoutUserWhereWritten",
                    {"get", "--password", "p", "--size", "x", "--server", "h:1", "--site", "s",
                     "--hash", kGoodHash, "--out", "{OUT}"},
                    {"--password needs --user", "--size must be"}},
        ArgumentRow{"StrayArgumentWhereWritten",
                    {"get", "--server", "h:1", "stray", "--site", "", "--hash", kGoodHash, "--size",
                     "5", "--out", "{OUT}"},
                    {"unexpected argument stray", "--site must not be empty"}},
        ArgumentRow{"ValueMissingAtTheEnd",
                    {"get", "--size", "0", "--server", "h:1", "--site", "s", "--hash", kGoodHash,
                     "--out", "{OUT}", "--file"},
                    {"--size must be", "--file needs a value"}},
        ArgumentRow{"HomeOfAnotherUser",
                    {"get", "--server", "h:1", "--site", "s", "--hash", kGoodHash, "--size", "5",
                     "--out=~nobody/x.bin"},
                    {"--out starts with ~nobody, which quarn does not expand: write that "
                     "folder's path out"}},
        ArgumentRow{"OutEndingInASlash",
                    {"get", "--server", "h:1", "--site", "s", "--hash", kGoodHash, "--size", "5",
                     "--out", "{OUT}/"},
                    {"--out ends in /: it names the file to write, e.g. {OUT}/NAME"}},
        ArgumentRow{"DrivePathEndingInABackslash",
                    {"get", "--size", "x", "--out", "D:\\made\\", "--server", "h:1", "--site", "s",
                     "--hash", kGoodHash},
                    {"--size must be", "--out ends in \\: it names the file to write"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Each command's help is its own; the overview names them all.
struct HelpRow {
    const char* name;
    // The command line as typed; --help is honoured even after other options, as
    // GetAmongOtherArguments shows.
    std::vector<std::string> args;
    std::vector<std::string> says;    // with its wrapping undone
    std::vector<std::string> notSays; // another command's
};

// Parameterised over HelpRow, so each command's help is checked on its own.
class Help : public QuarnGet, public ::testing::WithParamInterface<HelpRow> {};

TEST_P(Help, IsTheCommandsOwn) {
    // Help, whether asked for with --help or with -h, exits 0.
    EXPECT_EQ(run(GetParam().args), 0);
    std::string help;
    std::istringstream in(output());
    // Reading word by word and joining the words with single spaces undoes the line wrapping and
    // indentation; "exit\n    status: 0" becomes "exit status: 0 ", so the phrases in a row match
    // wherever the text breaks.
    for (std::string word; in >> word;) help += word + " ";
    // Each phrase in says must appear in the help.
    for (const std::string& words : GetParam().says)
        EXPECT_NE(help.find(words), std::string::npos) << words << "\n" << output();
    // Each phrase in notSays belongs to another command and must not appear.
    for (const std::string& words : GetParam().notSays)
        EXPECT_EQ(help.find(words), std::string::npos) << words << "\n" << output();
}

// The Overview must name all four commands but must not carry meta's "--piece-size BYTES (default"
// text, and each command's own help must leave out the others.
INSTANTIATE_TEST_SUITE_P(
    Cli, Help,
    ::testing::Values(HelpRow{"Overview",
                              {"--help"},
                              {"quarn get --server", "quarn share --site", "quarn meta FILE",
                               "quarn key --site", "quarn COMMAND --help", "exit status: 0",
                               "6 get: server error"},
                              {"--piece-size BYTES (default"}},
                      HelpRow{"Get",
                              {"get", "--help"},
                              {"HASH is 32 hexadecimal digits", "the PORT is required",
                               "relative to the working directory", "created directory DIR",
                               "says why", "3 the engine refused the start", "6 server error"},
                              {"quarn share", "quarn meta", "quarn key"}},
                      HelpRow{"GetAmongOtherArguments",
                              {"get", "--server", "h:1", "--help"},
                              {"quarn get --server"},
                              {"quarn share"}},
                      HelpRow{"Share",
                              {"share", "--help"},
                              {"quarn share --site SITE --hash HASH FILE", "--listen",
                               "127.0.0.1:48081", "0 stopped by Ctrl-C"},
                              {"quarn get", "--piece-size"}},
                      HelpRow{"Meta",
                              {"meta", "-h"},
                              {"quarn meta FILE [--piece-size BYTES]", "default 1048576"},
                              {"quarn get", "quarn share"}},
                      HelpRow{"Key",
                              {"key", "--help"},
                              {"quarn key --site SITE --hash HASH", "whitelist", "40 lower-case"},
                              {"quarn get", "quarn meta"}}),
    [](const auto& p) { return std::string(p.param.name); });

// One relative --out: the value as typed, where it lands under tmp_/work, and the one directory
// the output is expected to report as created.
struct RelativeRow {
    const char* name;
    const char* out;
    const char* lands; // under tmp_/work
    const char* made;  // the directory said to be created, under tmp_/work; none: nullptr
};

// Parameterised over RelativeRow; every row runs from tmp_/work/here, so ".." leads to tmp_/work.
class RelativeOut : public QuarnGet, public ::testing::WithParamInterface<RelativeRow> {};

// A real download of 100000 bytes, with --out given relative to the child's working directory.
TEST_P(RelativeOut, IsTakenFromTheWorkingDirectory) {
    // bytes is what the served file holds, and the file on disk must equal it.
    const std::string bytes = serve("open_site", "sample.bin", 100000);
    const fs::path cwd = tmp_ / "work" / "here";
    // The working directory has to exist before the child is started in it.
    fs::create_directories(cwd);
    ASSERT_EQ(run({"get", "--server", nginx_.endpoint(), "--site", "open_site", "--file",
                   "sample.bin", "--hash", kGoodHash, "--size", "100000", "--out", GetParam().out},
                  cwd),
              0)
        << output();
    // As getcwd names it: without links.
    const fs::path lands = fs::canonical(tmp_) / "work" / GetParam().lands;
    // EXPECT_TRUE on a comparison rather than EXPECT_EQ, so that a failure prints the path and not
    // 100000 bytes.
    EXPECT_TRUE(readFile(lands) == bytes) << lands;
    // For a relative --out, the completion line ends with the absolute path and a newline, with no
    // "(as typed)" part such as the drive paths in Completion get.
    EXPECT_NE(output().find("complete: 100000 bytes in " + lands.string() + "\n"),
              std::string::npos)
        << output();
    // An empty string stands for a row that expects no created directory.
    const std::string made = GetParam().made == nullptr
                                 ? std::string()
                                 : (fs::canonical(tmp_) / "work" / GetParam().made).string();
    // The phrase "created directory" must be absent exactly when the row expects none; "Above"
    // writes into tmp_/work, which already exists, so it expects no such line.
    EXPECT_EQ(output().find("created directory ") == std::string::npos, made.empty()) << output();
    if (!made.empty()) {
        // The whole line with its newline; for Deeper the expected line names
        // tmp_/work/there/deep.
        EXPECT_NE(output().find("created directory " + made + "\n"), std::string::npos) << output();
    }
}

// Rows reach down, through ".", and up through "..": "Beside" resolves ../there/x.bin against
// tmp_/work/here and lands in tmp_/work/there/x.bin.
INSTANTIATE_TEST_SUITE_P(
    Cli, RelativeOut,
    ::testing::Values(RelativeRow{"Name", "x.bin", "here/x.bin", nullptr},
                      RelativeRow{"Below", "sub/x.bin", "here/sub/x.bin", "here/sub"},
                      RelativeRow{"Dotted", "./x.bin", "here/x.bin", nullptr},
                      RelativeRow{"Above", "../x.bin", "x.bin", nullptr},
                      RelativeRow{"Beside", "../there/x.bin", "there/x.bin", "there"},
                      RelativeRow{"Deeper", "../there/deep/x.bin", "there/deep/x.bin",
                                  "there/deep"}),
    [](const auto& p) { return std::string(p.param.name); });

// A start the engine refuses: what is in the way, and where.
struct RefusalRow {
    const char* name;
    std::function<void(const fs::path& out)> prepare; // out(): tmp_/made/x.bin
    std::vector<std::string> args;                    // after the server and file options
    bool unprivileged; // run as nobody (root passes every mode check)
    std::string says;  // the whole message line
};

// Parameterised over RefusalRow; every row expects exit 3 and the exact message line.
class StartRefusals : public QuarnGet, public ::testing::WithParamInterface<RefusalRow> {};

// Checks that a start the engine refuses names the obstacle and the path where it is.
TEST_P(StartRefusals, SayWhatIsInTheWayAndWhere) {
    const RefusalRow& row = GetParam();
    serve("open_site", "sample.bin", 1000);
    // tmp_/made exists before prepare runs, so prepare can put a file, a directory or modes in it.
    fs::create_directories(out().parent_path());
    // An empty std::function tests false, so rows with nullptr (the /proc row) prepare nothing.
    if (row.prepare) row.prepare(out());
    std::vector<std::string> args = {"get",        "--server",  nginx_.endpoint(),
                                     "--site",     "open_site", "--file",
                                     "sample.bin", "--hash",    kGoodHash};
    // The row's own arguments are expanded here, because the unprivileged branch starts Child
    // directly and never goes through run's expansion.
    for (const std::string& a : row.args) args.push_back(expanded(a));
    // As root, every mode check would pass, so rows that test modes are run through setpriv with
    // the row's unprivileged ids; a suite that does not run as root already runs unprivileged and
    // uses plain run.
    if (row.unprivileged && ::geteuid() == 0) {
        // nobody reaches tmp_ (and nothing more) through its modes.
        fs::permissions(tmp_, fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        // setpriv's options come first and QUARN_CLI_BINARY follows them, so quarn gets the same
        // arguments as in the other branch; --clear-groups drops supplementary groups so no group
        // bit grants access.
        args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   QUARN_CLI_BINARY});
        // Same capture file as run uses, so output() below reads this child's output too; the
        // extra environment and the working directory are left empty.
        Child quarn(args, {}, (tmp_ / "quarn.out").string());
        // ASSERT is allowed here because a TEST body returns void.
        ASSERT_EQ(quarn.SpawnError(), 0);
        EXPECT_EQ(quarn.Wait(), 3) << output();
    } else {
        EXPECT_EQ(run(args), 3) << output();
    }
    // Quarn writes refusals as "quarn get: " followed by the whole message and a newline; the
    // row's {OUT} and {TMP} are expanded to compare.
    EXPECT_NE(output().find("quarn get: " + expanded(row.says) + "\n"), std::string::npos)
        << output();
    // A refused start leaves no regular .part file; a directory of that name is allowed, because
    // ThePartIsADirectory creates one itself.
    EXPECT_FALSE(fs::exists(out().string() + ".part") &&
                 !fs::is_directory(out().string() + ".part"));
}

// Readable and searchable by everyone, writable by nobody but root.
void readOnly(const fs::path& dir) {
    // fs::permissions replaces the modes by default, so the result is exactly read and search for
    // owner, group and others (0555), with no write bit for anyone.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
}

// Prepends "--size 1000", the size that each refusal test serves.
std::vector<std::string> sized(std::vector<std::string> rest) {
    rest.insert(rest.begin(), {"--size", "1000"});
    return rest;
}

// ADirectoryOnTheWayIsAFile writes a file at out() and then asks for {OUT}/inner/x.bin, so a
// component of the path is a regular file; the unprivileged rows need setpriv when the suite runs
// as root.
INSTANTIATE_TEST_SUITE_P(
    Cli, StartRefusals,
    ::testing::Values(
        RefusalRow{"TheFileExists", [](const fs::path& out) { writeFile(out, "mine"); },
                   sized({"--out", "{OUT}"}), false,
                   "{OUT} already exists; remove it or choose another --out"},
        RefusalRow{"OutIsADirectory", [](const fs::path& out) { fs::create_directories(out); },
                   sized({"--out", "{OUT}"}), false,
                   "--out names a directory, {OUT}: give the file's name in it, e.g. {OUT}/NAME"},
        RefusalRow{"ThePartIsADirectory",
                   [](const fs::path& out) { fs::create_directories(out.string() + ".part"); },
                   sized({"--out", "{OUT}"}), false, "cannot create {OUT}.part: Is a directory"},
        RefusalRow{"TheDirectoryIsNotWritable",
                   [](const fs::path& out) { readOnly(out.parent_path()); },
                   sized({"--out", "{OUT}"}), true, "cannot create {OUT}.part: Permission denied"},
        RefusalRow{"TheDirectoryTakesNoFiles", nullptr, sized({"--out", "/proc/quarn-x.bin"}),
                   false,
                   "cannot create /proc/quarn-x.bin.part: /proc takes no new files (No such file "
                   "or directory)"},
        RefusalRow{"ADirectoryOnTheWayIsAFile", [](const fs::path& out) { writeFile(out, "f"); },
                   sized({"--out", "{OUT}/inner/x.bin"}), false,
                   "cannot make the directory of {OUT}/inner/x.bin: {OUT} is not a directory"},
        RefusalRow{"ADirectoryOnTheWayCannotBeOpened",
                   [](const fs::path& out) {
                       // Replaces tmp_/made's modes with full owner rights and search only for
                       // others (0701): the unprivileged user can pass through it but cannot open
                       // it for reading, which gives the "cannot open" message.
                       fs::permissions(out.parent_path(),
                                       fs::perms::owner_all | fs::perms::others_exec);
                   },
                   sized({"--out", "{TMP}/made/inner/x.bin"}), true,
                   "cannot make the directory of {TMP}/made/inner/x.bin: cannot open {TMP}/made: "
                   "Permission denied"},
        RefusalRow{"DirectoriesCannotBeMadeThere",
                   [](const fs::path& out) { readOnly(out.parent_path()); },
                   sized({"--out", "{TMP}/made/new/x.bin"}), true,
                   "cannot make the directory of {TMP}/made/new/x.bin: cannot make "
                   "{TMP}/made/new: Permission denied"}),
    [](const auto& p) { return std::string(p.param.name); });

// A --size of 10^17 bytes is far beyond any file system, so the start is refused with 3 and the
// message gives the free space.
TEST_F(QuarnGet, NotEnoughSpaceSaysHowMuchIsNeededAndFree) {
    fs::create_directories(out().parent_path());
    EXPECT_EQ(run({"get", "--server", "127.0.0.1:9", "--site", "s", "--hash", kGoodHash, "--size",
                   "100000000000000000", "--out", "{OUT}"}),
              3);
    // Only the first line of output is checked.
    const std::string line = output().substr(0, output().find('\n'));
    // Everything up to the number of free bytes, which is known in advance.
    const std::string head = "quarn get: not enough free space for " + out().string() +
                             ": 100000000000000000 bytes still to fetch, ";
    ASSERT_EQ(line.rfind(head, 0), 0u) << output();
    // The figure is the free space of the file system it goes to (which
    // others on this machine change meanwhile).
    std::istringstream rest(line.substr(head.size()));
    // Starts at -1, so a number that fails to parse fails the EXPECT_GT below.
    long long free = -1;
    std::string words;
    rest >> free;
    // The rest of the line after the number, leading space included.
    std::getline(rest, words);
    EXPECT_EQ(words, " free there") << line;
    EXPECT_GT(free, 0) << line;
    // Bounded by the file system's capacity rather than compared with the current free space,
    // since the free space changes between quarn's check and this one.
    EXPECT_LE(free, static_cast<long long>(fs::space(out().parent_path()).capacity)) << line;
}

// D:\sub\x.bin maps to driveRoot()/d/sub/x.bin, and d is made a symlink to tmp_/elsewhere, so the
// engine must refuse (3) rather than follow it.
TEST_F(QuarnGet, ALinkBelowTheDriveRootIsNamed) {
    fs::create_directories(tmp_ / "elsewhere");
    fs::create_symlink(tmp_ / "elsewhere", driveRoot() / "d");
    EXPECT_EQ(run({"get", "--server", "127.0.0.1:9", "--site", "s", "--hash", kGoodHash, "--size",
                   "5", "--out", "D:\\sub\\x.bin"}),
              3);
    EXPECT_NE(output().find("quarn get: cannot make the directory of " +
                            (driveRoot() / "d/sub/x.bin").string() + ": " +
                            (driveRoot() / "d").string() +
                            " is a link, and the engine follows none below the drive root\n"),
              std::string::npos)
        << output();
    // Nothing was created through the link.
    EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

// The test relies on the first transfer (3 MiB from slow_site) still running when the second
// starts with the same arguments and therefore the same .part file.
TEST_F(QuarnGet, AFileAnotherDownloadHoldsIsNamedAndAStopSaysWhereThePartIs) {
    const std::string bytes = serve("slow_site", "sample.bin", 3 * kMiB);
    const std::vector<std::string> args = {QUARN_CLI_BINARY, "get",
                                           "--server",       nginx_.endpoint(),
                                           "--site",         "slow_site",
                                           "--file",         "sample.bin",
                                           "--hash",         kGoodHash,
                                           "--size",         std::to_string(bytes.size()),
                                           "--out",          "D:\\held\\x.bin"};
    // Where D:\held\x.bin's partial file lands under the drive root.
    const fs::path part = driveRoot() / "d/held/x.bin.part";
    Child first(args, {}, (tmp_ / "first.out").string());
    // Waits up to 20 s for the first download to have written bytes into .part, so that it is
    // holding the file when the second starts.
    ASSERT_TRUE(waitFor([&] { return fs::exists(part) && fs::file_size(part) > 0; }, 20s))
        << readFile(tmp_ / "first.out");
    // The second, identical command is refused with 3 and names the held .part.
    Child second(args, {}, (tmp_ / "second.out").string());
    EXPECT_EQ(second.Wait(), 3);
    EXPECT_NE(readFile(tmp_ / "second.out")
                  .find("quarn get: another download holds " + part.string() +
                        " (a quarn get or the console), or the engine cannot start one\n"),
              std::string::npos)
        << readFile(tmp_ / "second.out");
    // SIGINT stops the first download: exit 4, and a message that the .part is kept for resuming.
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 4);
    EXPECT_NE(readFile(tmp_ / "first.out")
                  .find("quarn get: stopped; " + part.string() +
                        " is kept, the same command resumes it\n"),
              std::string::npos)
        << readFile(tmp_ / "first.out");
}

// An outage is shown with its cause and the next try, not as a bare
// "connecting"; nothing listens on the port, so the engine gives up after
// its few seconds for an origin that never answered.
TEST_F(QuarnGet, AnOutageSaysWhatIsWaitedFor) {
    // A port from freeLoopbackPort with nothing listening, so every connection is refused.
    const std::string server = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    // Status 6 is the server-error exit, reached once the engine gives up on the origin.
    EXPECT_EQ(run({"get", "--server", server, "--site", "s", "--hash", kGoodHash, "--size", "5",
                   "--out", "{OUT}"}),
              6)
        << output();
    // The progress line must show 0 of 5 bytes, the refusal as the cause, and the retry; the delay
    // after "next try in " is left open because it varies.
    EXPECT_NE(
        output().find("  0 B / 5 B  waiting for the server: connection refused; next try in "),
        std::string::npos)
        << output();
}

// A file of another length than --size: both lengths, the server's asked
// as the engine asks (credentials included), through either entry point.
struct LengthRow {
    const char* name;
    const char* site;
    // The --size given, against the 1000 bytes that are always served.
    long long size;
    // Adds --json; the same failure line is still expected.
    bool json;
    bool tls = false; // over HTTPS, trusting only QUARN_CA_FILE
};

// A function-local static is built once, on the first call, and then shared by every row that uses
// TLS.
const TestCertificates& certificates() {
    static const TestCertificates made;
    return made;
}

class LengthDiffers : public QuarnGet, public ::testing::WithParamInterface<LengthRow> {};

// Each row must fail with 6 and a message with the server's 1000 and the given --size, the
// server's length being fetched with the same credentials.
TEST_P(LengthDiffers, SaysBothLengths) {
    const LengthRow& row = GetParam();
    serve(row.site, "sample.bin", 1000);
    std::string server = nginx_.endpoint();
    std::vector<std::string> env;
    if (row.tls) {
        // For TLS the plain server is stopped and a fresh one started over HTTPS, with a location
        // for /test_site/ configured with kUser and kPassword.
        nginx_.stop();
        NginxOptions options;
        options.root = tmp_ / "www";
        options.tls = {certificates().valid.certificate, certificates().valid.key, true};
        options.locations = {{"/test_site/", kUser, kPassword, 0, false, ""}};
        nginx_.start(options);
        server = "https://" + nginx_.endpoint();
        // QUARN_CA_FILE names the test CA, which quarn is to trust for the server's certificate.
        env = {"QUARN_CA_FILE=" + certificates().caFile().string()};
    }
    std::vector<std::string> args = {"get",
                                     "--server",
                                     server,
                                     "--site",
                                     row.site,
                                     "--file",
                                     "sample.bin",
                                     "--hash",
                                     kGoodHash,
                                     "--size",
                                     std::to_string(row.size),
                                     "--out",
                                     "{OUT}",
                                     "--user",
                                     kUser,
                                     "--password",
                                     kPassword};
    if (row.json) args.push_back("--json");
    // Every row passes --user and --password, including the open_site rows.
    EXPECT_EQ(run(args, {}, env), 6) << output();
    // "Shorter" (999) and "Longer" (1001) both expect the server's 1000 and their own --size in
    // one line.
    EXPECT_NE(output().find("quarn get: the transfer failed: length differs: the server's file is "
                            "1000 bytes, --size is " +
                            std::to_string(row.size) + "\n"),
              std::string::npos)
        << output();
}

// BehindBasicAuth and OverHttps use test_site, so the length check has to send the credentials;
// OverHttps also needs the CA from certificates().
INSTANTIATE_TEST_SUITE_P(Cli, LengthDiffers,
                         ::testing::Values(LengthRow{"Shorter", "open_site", 999, false},
                                           LengthRow{"Longer", "open_site", 1001, false},
                                           LengthRow{"Json", "open_site", 999, true},
                                           LengthRow{"BehindBasicAuth", "test_site", 999, false},
                                           LengthRow{"OverHttps", "test_site", 999, false, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Where a drive path lands, as the engine maps it, said on completion.
struct LandsRow {
    const char* name;
    const char* out;
    std::vector<std::string> env; // {TMP} stands for tmp_; none: the suite's drive root
    const char* lands;            // below the drive root, or below tmp_ with {TMP}
};

// Parameterised over LandsRow: which disk path a drive-letter --out maps to, and how it is
// reported.
class Completion : public QuarnGet, public ::testing::WithParamInterface<LandsRow> {};

TEST_P(Completion, NamesTheFileOnDisk) {
    const LandsRow& row = GetParam();
    const std::string bytes = serve("open_site", "sample.bin", 1000);
    ASSERT_EQ(run({"get", "--server", nginx_.endpoint(), "--site", "open_site", "--file",
                   "sample.bin", "--hash", kGoodHash, "--size", "1000", "--out", row.out},
                  {}, row.env),
              0)
        << output();
    // Rows beginning with {TMP} are expanded; the others are relative to the suite's drive root.
    const std::string lands = std::string(row.lands).rfind("{TMP}", 0) == 0
                                  ? expanded(row.lands)
                                  : (driveRoot() / row.lands).string();
    EXPECT_TRUE(readFile(lands) == bytes) << lands;
    // The completion line gives the path on disk followed by the --out as typed in parentheses,
    // e.g. "complete: 1000 bytes in ROOT/d/got/x.bin (D:\got\x.bin)".
    EXPECT_NE(output().find("complete: 1000 bytes in " + lands + " (" + row.out + ")\n"),
              std::string::npos)
        << output();
}

// The drive letter becomes a lower-case folder, and either slash or a doubled backslash separates
// components; with QUARN_DRIVE_ROOT empty, XDG_DATA_HOME/quarn/drives is used, and with that empty
// too, HOME/.local/share/quarn/drives.
INSTANTIATE_TEST_SUITE_P(
    Cli, Completion,
    ::testing::Values(LandsRow{"DriveRoot", "D:\\got\\x.bin", {}, "d/got/x.bin"},
                      LandsRow{"EitherSlashAnyCase", "d:/got\\\\x.bin", {}, "d/got/x.bin"},
                      LandsRow{"DataHome",
                               "E:\\x.bin",
                               {"QUARN_DRIVE_ROOT=", "XDG_DATA_HOME={TMP}/data"},
                               "{TMP}/data/quarn/drives/e/x.bin"},
                      LandsRow{"Home",
                               "E:\\x.bin",
                               {"QUARN_DRIVE_ROOT=", "XDG_DATA_HOME=", "HOME={TMP}/home"},
                               "{TMP}/home/.local/share/quarn/drives/e/x.bin"}),
    [](const auto& p) { return std::string(p.param.name); });

// `--out=~/x` reaches quarn with its ~ (the shell expands only a word's
// first ~), and so does a quoted one: both are the home folder.
struct HomeRow {
    const char* name;
    std::vector<std::string> out;
    const char* lands; // below the home folder
};

// Parameterised over HomeRow, with HOME pointed at tmp_/home for the child.
class HomeOut : public QuarnGet, public ::testing::WithParamInterface<HomeRow> {};

TEST_P(HomeOut, IsTheHomeFolder) {
    const std::string bytes = serve("open_site", "sample.bin", 1000);
    const fs::path home = tmp_ / "home";
    fs::create_directories(home);
    std::vector<std::string> args = {
        "get",        "--server", nginx_.endpoint(), "--site", "open_site", "--file",
        "sample.bin", "--hash",   kGoodHash,         "--size", "1000"};
    // The row's --out, either as a single argument or as two.
    args.insert(args.end(), GetParam().out.begin(), GetParam().out.end());
    // HOME is set for the child only, so ~ has to resolve to tmp_/home.
    ASSERT_EQ(run(args, {}, {"HOME=" + home.string()}), 0) << output();
    const fs::path lands = home / GetParam().lands;
    EXPECT_TRUE(readFile(lands) == bytes) << lands;
    EXPECT_NE(output().find("complete: 1000 bytes in " + lands.string() + "\n"), std::string::npos)
        << output();
    // A ~ taken literally would make a "~" folder in the working directory; the child is given no
    // working directory of its own here, and none may appear.
    EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
}

// "Joined" passes --out=~/x.bin as one word; "Quoted" passes ~/sub/x.bin as a separate argument,
// and sub is created in the home folder.
INSTANTIATE_TEST_SUITE_P(Cli, HomeOut,
                         ::testing::Values(HomeRow{"Joined", {"--out=~/x.bin"}, "x.bin"},
                                           HomeRow{
                                               "Quoted", {"--out", "~/sub/x.bin"}, "sub/x.bin"}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace quarn::test
