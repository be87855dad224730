// The quarn command at its edges: a progress reader that goes away, files
// it cannot share, each told by name and reason, addresses it cannot take,
// told as argument errors when malformed and at once when taken.
#include "tests/integration/share_fixture.h"

#include <csignal>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// run and output share one naming scheme, tmp_/NAME.out, so a case is read back by the same name
// it ran under.
class QuarnEdgeTest : public ShareServerTest {
protected:
    // Runs `args` to its end, both streams in tmp_/NAME.out; its status.
    int run(const std::string& name, const std::vector<std::string>& args) {
        Child program(args, {}, (tmp_ / (name + ".out")).string());
        EXPECT_EQ(program.SpawnError(), 0);
        return program.Wait();
    }
    std::string output(const std::string& name) const { return readFile(tmp_ / (name + ".out")); }
};

// POSIX single quoting: each ' becomes '\'' (close, escaped quote, reopen), so it's turns into
// 'it'\''s'. Every other byte passes through literally.
std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST_F(QuarnEdgeTest, AProgressReaderThatLeavesDoesNotStopTheDownload) {
    // 1 MiB/s: several progress lines after the reader has gone.
    const std::string bytes = serve("slow_site", "sample.bin", 3 * kMiB);
    // The status file records quarn's own exit from inside the subshell, because the pipeline's
    // status is head's.
    const fs::path out = tmp_ / "piped.bin", status = tmp_ / "status", first = tmp_ / "first";
    std::string get = shellQuoted(QUARN_CLI_BINARY);
    for (const std::string& arg :
         {std::string("get"), std::string("--server"), nginx_.endpoint(), std::string("--site"),
          std::string("slow_site"), std::string("--file"), std::string("sample.bin"),
          std::string("--hash"), std::string(kHash), std::string("--size"),
          std::to_string(bytes.size()), std::string("--out"), out.string()})
        get += " " + shellQuoted(arg);
    // As `quarn get ... | head -n 1` in a terminal: head reads one line and exits.
    const std::string pipeline = "(" + get + "; echo $? > " + shellQuoted(status.string()) +
                                 ") | head -n 1 > " + shellQuoted(first.string());
    // This status belongs to sh running the pipeline, whose result is head's exit.
    ASSERT_EQ(run("pipeline", {"sh", "-c", pipeline}), 0) << output("pipeline");
    EXPECT_EQ(readFile(status), "0\n") << "quarn's own exit status";
    // After head exits, quarn's later progress lines go to a pipe with no reader, yet the file
    // must still arrive whole and the status be 0.
    EXPECT_TRUE(readFile(out) == bytes);
    // The one line head kept must be a progress line, identified by its '%'.
    EXPECT_NE(readFile(first).find('%'), std::string::npos) << readFile(first);
}

TEST_F(QuarnEdgeTest, ShareNamesAFileItCannotOpenOrReadAndTheReason) {
    // One free port serves every case, since none of them is expected to reach listening.
    const std::string listen = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    // Unreadable by its mode: for root too, by running the command as nobody.
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::others_exec);
    writeFile(tmp_ / "locked.bin", "secret");
    fs::permissions(tmp_ / "locked.bin", fs::perms::none);
    fs::create_directories(tmp_ / "folder");
    // An empty regular file is expected to get the same "is not a regular file" message as a
    // directory.
    writeFile(tmp_ / "empty.bin", "");
    const fs::path pseudo = pseudoFile();
    ASSERT_FALSE(pseudo.empty()) << "no 4096-byte sysfs file to try";
    struct Case {
        const char* name;
        fs::path file;
        bool unprivileged;
        std::string says;
    };
    const Case cases[] = {
        {"missing", tmp_ / "none.bin", false,
         "cannot open " + (tmp_ / "none.bin").string() + ": No such file or directory"},
        {"no permission", tmp_ / "locked.bin", true,
         "cannot open " + (tmp_ / "locked.bin").string() + ": Permission denied"},
        {"a directory", tmp_ / "folder", false,
         (tmp_ / "folder").string() + " is not a regular file"},
        {"empty", tmp_ / "empty.bin", false,
         (tmp_ / "empty.bin").string() + " is not a regular file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {
            QUARN_CLI_BINARY, "share",         "--site",   "s",   "--hash",
            kShareHash,       c.file.string(), "--listen", listen};
        // Mode bits do not stop root, so under euid 0 the locked case runs through setpriv as uid
        // and gid 65534 with no groups. Otherwise it runs as the current user.
        if (c.unprivileged && ::geteuid() == 0)
            args.insert(args.begin(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        EXPECT_EQ(run("share", args), 3) << c.name << "\n" << output("share");
        EXPECT_NE(output("share").find("quarn share: " + c.says), std::string::npos)
            << c.name << "\n"
            << output("share");
        // No "url:" line may appear, so a refused file is never announced.
        EXPECT_EQ(output("share").find("url:"), std::string::npos) << c.name;
    }
    // Readable, but on a file system whose sizes are made up: the engine refuses it.
    EXPECT_EQ(run("pseudo", {QUARN_CLI_BINARY, "share", "--site", "s", "--hash", kShareHash,
                             pseudo.string(), "--listen", listen}),
              3);
    // This case passes the command's own checks and is refused at registration, hence the
    // different message.
    EXPECT_NE(output("pseudo").find("did not register " + pseudo.string()), std::string::npos)
        << output("pseudo");
}

TEST_F(QuarnEdgeTest, ShareListensOnlyWhereTheEngineSaysItDoes) {
    writeFile(tmp_ / "offered.bin", "offered");
    const std::string offered = (tmp_ / "offered.bin").string();
    // other holds a loopback port for the whole test, so binding it is expected to fail.
    LoopbackListener other; // someone else on the port
    const std::string busy = "127.0.0.1:" + std::to_string(other.port());
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> env;
        std::string says;
    };
    const Case cases[] = {
        {"busy port", {"--listen", busy}, {}, "cannot listen on " + busy},
        {"busy port, ours told",
         {"--listen", busy},
         {},
         "quarn share: cannot listen on " + busy +
             ": Address already in use: another program holds the port (ss -ltnp 'sport = :" +
             std::to_string(other.port()) + "' names it)\n"},
        {"not this machine's address",
         {"--listen", "192.0.2.1:48081"},
         {},
         "quarn share: cannot listen on 192.0.2.1:48081: Cannot assign requested address\n"},
        {"off", {}, {"QUARN_SHARE_LISTEN=off"}, "sharing is off"},
        {"not an address", {"--listen", "peer.example:80"}, {}, "neither host:port nor off"},
        {"port chosen by the system", {"--listen", "127.0.0.1:0"}, {}, "is not sharing"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {QUARN_CLI_BINARY, "share",    "--site", "s",
                                         "--hash",         kShareHash, offered};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // Only the "off" case sets an environment variable; it reaches sharing-off through
        // QUARN_SHARE_LISTEN rather than --listen.
        Child program(args, c.env, (tmp_ / "listen.out").string());
        ASSERT_EQ(program.SpawnError(), 0);
        EXPECT_EQ(program.Wait(), 3) << c.name << "\n" << readFile(tmp_ / "listen.out");
        EXPECT_NE(readFile(tmp_ / "listen.out").find(c.says), std::string::npos)
            << c.name << "\n"
            << readFile(tmp_ / "listen.out");
    }
}

TEST_F(QuarnEdgeTest, ASecondShareOnTheFirstOnesPortEndsAtOnce) {
    writeFile(tmp_ / "offered.bin", "offered");
    const std::string offered = (tmp_ / "offered.bin").string();
    const std::string listen = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    const std::vector<std::string> args = {QUARN_CLI_BINARY, "share", "--site",   "s",   "--hash",
                                           kShareHash,       offered, "--listen", listen};
    Child first(args, {}, (tmp_ / "first.out").string());
    // The wait also ends if first dies, so a crash fails at once instead of at the timeout; the
    // next assert tells the two apart.
    ASSERT_TRUE(waitFor([&] {
        return readFile(tmp_ / "first.out").find("Ctrl-C stops sharing") != std::string::npos ||
               !first.Alive();
    })) << readFile(tmp_ / "first.out");
    ASSERT_TRUE(first.Alive()) << readFile(tmp_ / "first.out");
    // The first one answers for the same file: only who listens tells them apart.
    Child second(args, {}, (tmp_ / "second.out").string());
    // Ten seconds bounds how long the second share may take to give up on the taken port.
    EXPECT_TRUE(waitFor([&] { return !second.Alive(); }, 10s)) << readFile(tmp_ / "second.out");
    EXPECT_EQ(second.Wait(), 3);
    const std::string said = readFile(tmp_ / "second.out");
    EXPECT_NE(said.find("quarn share: cannot listen on " + listen + ": Address already in use"),
              std::string::npos)
        << said;
    // The second must fail before the engine's line announcing the file appears.
    EXPECT_EQ(said.find("for sharing"), std::string::npos) << said; // the engine's own line
    EXPECT_EQ(said.find("url:"), std::string::npos) << said;
    // SIGINT is the stop the first share's banner advertises; a clean stop exits 0.
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 0) << readFile(tmp_ / "first.out");
}

struct ShareArgumentRow {
    const char* name;
    // errors lists, in order, the expected starts of each "quarn: " line.
    std::vector<std::string> args; // after "share"; {FILE} stands for a missing file
    std::vector<std::string> errors;
};

class ShareArgumentErrors : public QuarnEdgeTest,
                            public ::testing::WithParamInterface<ShareArgumentRow> {};

// Told before anything is opened or registered: the missing FILE is not
// mentioned, and no engine speaks.
TEST_P(ShareArgumentErrors, AreUsageErrorsInTheOrderWritten) {
    std::vector<std::string> args = {QUARN_CLI_BINARY, "share"};
    for (const std::string& a : GetParam().args)
        args.push_back(a == "{FILE}" ? (tmp_ / "none.bin").string() : a);
    EXPECT_EQ(run("usage", args), 2) << output("usage");
    std::vector<std::string> lines;
    std::istringstream in(output("usage"));
    // rfind(…, 0) == 0 is a starts-with test; substr(7) drops "quarn: ", which is 7 characters.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("quarn: ", 0) == 0) lines.push_back(line.substr(7));
    // The counts must match exactly, so an extra or missing error fails even when every line
    // present matches.
    ASSERT_EQ(lines.size(), GetParam().errors.size()) << output("usage");
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind(GetParam().errors[i], 0), 0u) << lines[i];
    EXPECT_EQ(output("usage").find("cannot open"), std::string::npos) << output("usage");
}

// The full usage message for a malformed --listen; rows compare it as a prefix, so the IPv6 row
// can append its hint.
const std::string kListenForm = "--listen must be HOST:PORT with a port up to 65535 "
                                "(127.0.0.1:48081, 0.0.0.0:48081, [::1]:48081), or off";

std::vector<std::string> listening(const std::string& listen) {
    // Every argument except the address is valid, so the address is the only error.
    return {"--site", "s", "--hash", kShareHash, "{FILE}", "--listen", listen};
}

INSTANTIATE_TEST_SUITE_P(
    Cli, ShareArgumentErrors,
    ::testing::Values(
        ShareArgumentRow{"NoPort", listening("nope"), {kListenForm}},
        ShareArgumentRow{"PortPastTheRange", listening("127.0.0.1:65536"), {kListenForm}},
        ShareArgumentRow{"LongPort", listening("127.0.0.1:000080"), {kListenForm}},
        ShareArgumentRow{"PortNotANumber", listening("127.0.0.1:8o"), {kListenForm}},
        ShareArgumentRow{"EmptyPort", listening("127.0.0.1:"), {kListenForm}},
        ShareArgumentRow{"EmptyHost", listening(":48081"), {kListenForm}},
        ShareArgumentRow{"Empty", listening(""), {kListenForm}},
        ShareArgumentRow{"UnclosedBracket", listening("[::1:48081"), {kListenForm}},
        ShareArgumentRow{"EmptyBrackets", listening("[]:48081"), {kListenForm}},
        ShareArgumentRow{"Ipv6WithoutBrackets",
                         listening("::1:48081"),
                         {kListenForm + "; an IPv6 address goes in brackets, e.g. [::1]:48081"}},
        ShareArgumentRow{"WithTheOthersInTheOrderWritten",
                         {"--listen", "nope", "--hash", "xyz", "--bogus", "--site", ""},
                         {kListenForm, "--hash must be 32 hexadecimal digits",
                          "unknown option --bogus", "--site must not be empty",
                          "FILE is required"}},
        ShareArgumentRow{"MissingOnesLastInTheHelpsOrder",
                         {"{FILE}", "extra.bin", "--listen", "127.0.0.1:99999"},
                         {"one FILE only, not extra.bin", kListenForm, "--site is required",
                          "--hash is required"}}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
} // namespace quarn::test
