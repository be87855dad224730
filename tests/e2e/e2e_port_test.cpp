// Ports other programs may hold. The end-to-end suite needs the console's
// fixed endpoint: when something else has it, the suite fails at once and
// names the holder. Who holds a port is read from /proc, and checked here
// on a listener of this test's own.
#include "dialog/samplerequest.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/sockets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

namespace test = quarn::test;

std::uint16_t consolePort() {
    const std::string_view server(sample::kServer);
    return static_cast<std::uint16_t>(std::stoi(std::string(server.substr(server.rfind(':') + 1))));
}

// Reads the first line of /proc/self/comm, the kernel's command name for this process, which is
// the name the holder lookups read for a listening process.
std::string ownName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Builds the "name (pid N)" form that both the suite's failure message and portTaken are expected
// to contain.
std::string named(const std::string& name, pid_t pid) {
    return name + " (pid " + std::to_string(pid) + ")";
}

// Runs one test of the console suite as a child process while this process listens on the
// console's endpoint, so the child's SetUp must fail with exit status 1 and name this process as
// the holder.
TEST(ConsoleEndpoint, TakenPortFailsAtOnceNamingIt) {
    const std::uint16_t port = consolePort();
    // The test holds the port itself to see the suite name this process.
    const std::string busy = test::portTaken(port);
    ASSERT_EQ(busy, "") << "this test takes the console's endpoint itself; stop that program "
                           "(scripts/demo.sh runs nginx there) and run again";
    // Held until the end of the test, so the child sees the port taken for its whole run.
    const test::LoopbackListener taken(port);

    // The appended echo records the child's exit status in the captured text, which the first
    // check below searches for.
    const std::string out =
        test::Capture(std::string(E2E_CONSOLE_TESTS) +
                      " --gtest_filter=ConsoleTest.ExistingFileIsRefused 2>&1; echo exit=$?");

    EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string(sample::kServer) + " is taken"), std::string::npos) << out;
    EXPECT_NE(out.find(named(ownName(), ::getpid())), std::string::npos) << out;
}

TEST(PortHolder, IsNamedByProcessAndPid) {
    // A default listener binds a free loopback port, so exactly one socket is expected there.
    const test::LoopbackListener mine; // a free port of its own
    const std::vector<test::PortHolder> holders = test::portListeners(mine.port());
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, ::getpid());
    EXPECT_EQ(holders[0].name, ownName());
    const std::string taken = test::portTaken(mine.port());
    EXPECT_NE(taken.find("127.0.0.1:" + std::to_string(mine.port()) + " is taken"),
              std::string::npos)
        << taken;
    EXPECT_NE(taken.find("by " + named(ownName(), ::getpid())), std::string::npos) << taken;
    // Taking it again says the same, not a bare "Address already in use".
    try {
        const test::LoopbackListener again(mine.port());
        ADD_FAILURE() << "a second listener took port " << mine.port();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(named(ownName(), ::getpid())), std::string::npos)
            << e.what();
    }
}

// A port that freeLoopbackPort hands out has no listener, so both lookups come back empty.
TEST(PortHolder, AFreePortHasNone) {
    const std::uint16_t port = test::freeLoopbackPort();
    EXPECT_TRUE(test::portListeners(port).empty());
    EXPECT_EQ(test::portTaken(port), "");
}

// One raw /proc/net/tcp line with the fields it should yield; when parses is false, the parser
// must return no socket and the remaining fields are not checked.
struct ProcLine {
    const char* name;
    const char* line;
    bool parses;
    const char* local;
    std::uint16_t port;
    int state;
    unsigned uid;
    unsigned long inode;
};

class ProcNetTcp : public ::testing::TestWithParam<ProcLine> {};

TEST_P(ProcNetTcp, LinesAreRead) {
    const ProcLine& row = GetParam();
    const std::vector<test::ProcSocket> sockets = test::parseProcNetTcp(row.line);
    // The column header and a line cut off after the state must both produce an empty result.
    ASSERT_EQ(sockets.size(), row.parses ? 1u : 0u);
    if (!row.parses) return;
    EXPECT_EQ(sockets[0].local, row.local);
    EXPECT_EQ(sockets[0].port, row.port);
    EXPECT_EQ(sockets[0].state, row.state);
    EXPECT_EQ(sockets[0].uid, row.uid);
    EXPECT_EQ(sockets[0].inode, row.inode);
}

// As a little-endian kernel writes them.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProcNetTcp,
    ::testing::Values(
        ProcLine{"LoopbackListener",
                 "   0: 0100007F:6D60 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
                 "   0        0 41234 1 0000000000000000 100 0 0 10 0",
                 true, "127.0.0.1", 28000, 0x0A, 0, 41234},
        ProcLine{"AnyAddressOfAnotherUser",
                 "  12: 00000000:BC51 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
                 "1000        0 777 1 0000000000000000 100 0 0 10 0",
                 true, "0.0.0.0", 48209, 0x0A, 1000, 777},
        ProcLine{"TimeWaitHeldByNoProcess",
                 "   3: 0100007F:9C40 0100007F:6D60 06 00000000:00000000 03:00001770 00000000  "
                 "   0        0 0 3 0000000000000000",
                 true, "127.0.0.1", 40000, 0x06, 0, 0},
        ProcLine{"Ipv6Loopback",
                 "   0: 00000000000000000000000001000000:1F90 "
                 "00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                 "00000000     0        0 555 1 0000000000000000 100 0 0 10 0",
                 true, "::1", 8080, 0x0A, 0, 555},
        ProcLine{"Header",
                 "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   "
                 "uid  timeout inode",
                 false, "", 0, 0, 0, 0},
        ProcLine{"Cut", "   0: 0100007F:6D60 00000000:0000 0A", false, "", 0, 0, 0, 0}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
