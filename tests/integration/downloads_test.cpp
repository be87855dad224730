// Downloads through the real engine from a real nginx: the happy path, the
// failure states and stop/resume.
#include "tests/integration/engine_test_env.h"

#include <csignal>
#include <dirent.h>
#include <json/json.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// Adds nothing to EngineTest: each test still gets its own nginx and an emptied drive root from
// EngineTest::SetUp.
class DownloadTest : public EngineTest {};

// Whether this process still holds a descriptor open on `path`.
bool holdsOpen(const fs::path& path) {
    // Each entry under /proc/self/fd is a symlink to what the descriptor has open. The comparison
    // is textual, so `path` must be spelled the way the kernel reports it.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The error_code overload turns an entry that can no longer be read, such as the
        // iterator's own descriptor, into an empty path instead of an exception.
        if (fs::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
}

Json::Value statusJson() {
    Json::Value root;
    // The engine answers in UTF-16, so the reply is converted to UTF-8 before jsoncpp reads it
    // from a narrow stream.
    std::istringstream in(utf8(getDownloadStateJson()));
    in >> root;
    return root;
}

// `name` becomes the test's suffix, and `json` picks startJson over start.
struct StartKind {
    const char* name;
    bool json;
};

class BothStarts : public EngineTest, public ::testing::WithParamInterface<StartKind> {};

// The size is not a whole number of MiB, and the query holds a space; the access log check below
// expects that space to be sent as %20.
TEST_P(BothStarts, DownloadsByteExactWithAuthHeadersAndQuery) {
    const std::string bytes = serve("test_site", "sample.bin", 3 * kMiB + 12345);
    Download d = request("test_site", "sample.bin", static_cast<int64_t>(bytes.size()));
    d.userParams = "a=1&b=x y";
    ASSERT_EQ(GetParam().json ? d.startJson() : d.start(), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);

    // On completion the .part is renamed to the target, so the target exists and the .part does
    // not.
    const fs::path target = mapped(d.localFileName);
    EXPECT_TRUE(readFile(target) == bytes) << "content differs";
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
    const Status s = poll();
    EXPECT_EQ(s.received, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(s.fileBytes, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(s.remain, 0);

    const Json::Value json = statusJson();
    // Each of these status members must be a JSON integer, not a string or a double.
    for (const char* member :
         {"state", "speed", "remain_time", "receive_size", "current_file_size", "filesize"})
        EXPECT_TRUE(json[member].isIntegral()) << member;
    EXPECT_EQ(json["state"].asInt(), QUARN_STATE_COMPLETE);
    EXPECT_EQ(json["filesize"].asInt64(), static_cast<int64_t>(bytes.size()));

    // nginx logs a request only once it is answered, so the test waits for a 200 line before
    // reading the log.
    ASSERT_TRUE(waitFor([&] { return nginx_.accessLog().find("200 ") != std::string::npos; }, 60s));
    const std::string log = nginx_.accessLog();
    EXPECT_NE(log.find("\"GET /test_site/sample.bin?a=1&b=x%20y HTTP/1.1\""), std::string::npos)
        << log;
    // logged() builds user="..." index="..." hash="..." from this Download, so the request must
    // have carried all three where nginx logs them.
    EXPECT_NE(log.find(d.logged()), std::string::npos) << log;

    stopDownload(); // after completion: nothing changes
    EXPECT_EQ(poll().state, QUARN_STATE_COMPLETE);
}

INSTANTIATE_TEST_SUITE_P(Engine, BothStarts,
                         ::testing::Values(StartKind{"Parameters", false}, StartKind{"Json", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// At 1 MiB/s a 3 MiB file takes about three seconds, which leaves a window in which state, speed
// and remaining time can all be seen at once.
TEST_F(DownloadTest, ReportsProgressWhileReceiving) {
    const std::string bytes = serve("slow_site", "sample.bin", 3 * kMiB);
    ASSERT_EQ(request("slow_site", "sample.bin", 3 * kMiB).start(), 0);
    Status s;
    ASSERT_TRUE(waitFor(
        [&] {
            s = poll();
            return s.state == QUARN_STATE_RECEIVING && s.speed > 0 && s.remain > 0;
        },
        60s));
    EXPECT_GT(s.received, 0);
    // No .part existed beforehand, so every byte in the file was received in this run.
    EXPECT_EQ(s.received, s.fileBytes);
    EXPECT_EQ(statusJson()["filesize"].asInt64(), 3 * kMiB);
}

TEST_F(DownloadTest, StopThenRestartResumesWithRange) {
    const std::string bytes = serve("slow_site", "sample.bin", 3 * kMiB);
    const Download d = request("slow_site", "sample.bin", 3 * kMiB);
    const fs::path part = mapped(d.localFileName).string() + ".part";
    ASSERT_EQ(d.start(), 0);
    // The test stops the transfer after at least 512 KiB are on disk, about half a second on
    // slow_site.
    ASSERT_TRUE(waitFor([] { return poll().fileBytes >= kMiB / 2; }, 60s));
    stopDownload();
    const Status stopped = poll();
    EXPECT_EQ(stopped.state, QUARN_STATE_STOPPED);
    EXPECT_EQ(stopped.remain, 0) << "nothing is left to wait for once stopped";
    // Once stopDownload returns, the .part must be closed, and its size and content must match the
    // reported fileBytes.
    EXPECT_FALSE(holdsOpen(part));
    ASSERT_EQ(static_cast<int64_t>(fs::file_size(part)), stopped.fileBytes);
    EXPECT_TRUE(readFile(part) == bytes.substr(0, static_cast<std::size_t>(stopped.fileBytes)));

    stopDownload(); // a second stop changes nothing
    EXPECT_EQ(poll().state, QUARN_STATE_STOPPED);

    // The same Download started again finds the kept .part and resumes from it.
    ASSERT_EQ(d.start(), 0);
    // The transfer may already have written more by now; the resumed bytes
    // are in the file size and never in the received count.
    const Status resumed = poll();
    EXPECT_EQ(resumed.fileBytes - resumed.received, stopped.fileBytes);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    // received counts only the bytes of the second run; the kept prefix is never counted again.
    EXPECT_EQ(poll().received, 3 * kMiB - stopped.fileBytes);
    // The resume asks again for an overlap before the kept end, to compare it.
    const std::string range =
        "range=\"bytes=" + std::to_string(std::max<int64_t>(0, stopped.fileBytes - 64 * 1024)) +
        "-\"";
    EXPECT_TRUE(waitFor([&] { return nginx_.accessLog().find(range) != std::string::npos; }, 60s))
        << nginx_.accessLog();
}

// A .part of 512 KiB of 'x' is resumed from 524288 − 65536 = 458752. norange_site answers 200 with
// the whole file, so the engine must throw away the x's and write from zero, or the final bytes
// would differ.
TEST_F(DownloadTest, RangeAnsweredWithWholeFileRestartsFromZero) {
    const std::string bytes = serve("norange_site", "sample.bin", 2 * kMiB);
    const Download d = request("norange_site", "sample.bin", 2 * kMiB);
    writeFile(mapped(d.localFileName).string() + ".part", std::string(kMiB / 2, 'x'));
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    EXPECT_TRUE(waitFor(
        [&] { return nginx_.accessLog().find("range=\"bytes=458752-\"") != std::string::npos; },
        60s));
}

// With nothing running, both stops must return, and poll must still report a real state.
TEST_F(DownloadTest, StopWhenIdleDoesNothing) {
    stopDownload();
    stopDownload();
    EXPECT_GE(poll().state, QUARN_STATE_PREPARING); // still answering
}

struct ServerFailure {
    const char* name;
    const char* site;
    const char* file;
    // ±1 makes the requested size disagree with the 256 KiB served.
    int64_t sizeDelta; // requested size minus the served size
    const char* password;
};

class ServerFailures : public EngineTest, public ::testing::WithParamInterface<ServerFailure> {};

// Every row ends in SERVER_ERROR before any file gets its final name.
TEST_P(ServerFailures, EndInState6) {
    const ServerFailure& f = GetParam();
    serve("test_site", "sample.bin", 256 * 1024);
    Download d = request(f.site, f.file, 256 * 1024 + f.sizeDelta);
    d.userPwd = f.password;
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(waitForEnd(), QUARN_STATE_SERVER_ERROR);
    EXPECT_FALSE(fs::exists(mapped(d.localFileName)));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ServerFailures,
    ::testing::Values(ServerFailure{"NotFound", "test_site", "missing.bin", 0, kPassword},
                      ServerFailure{"WrongPassword", "test_site", "sample.bin", 0, "wrong"},
                      ServerFailure{"LongerThanServed", "test_site", "sample.bin", 1, kPassword},
                      ServerFailure{"ShorterThanServed", "test_site", "sample.bin", -1, kPassword},
                      // Credentials must not follow a redirect to another host name.
                      ServerFailure{"RedirectToOtherHost", "redirect_site", "x", 0, kPassword}),
    [](const auto& p) { return std::string(p.param.name); });

// moved_site answers with a relative 302 to /test_site/sample.bin, which needs Basic auth. The
// download completes only if the credentials are sent again to the same host.
TEST_F(DownloadTest, RedirectOnTheSameHostKeepsCredentials) {
    const std::string bytes = serve("test_site", "sample.bin", 100000);
    const Download d = request("moved_site", "anything.bin", 100000);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
}

// start still returns 0: a refused connection is reported through the state, not by start.
TEST_F(DownloadTest, ConnectionRefusedIsState6) {
    Download d = request("test_site", "sample.bin", 1000);
    d.server = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(waitForEnd(), QUARN_STATE_SERVER_ERROR);
}

TEST_F(DownloadTest, ServerKilledMidTransferIsState6AndKeepsPart) {
    serve("slow_site", "sample.bin", 3 * kMiB);
    const Download d = request("slow_site", "sample.bin", 3 * kMiB);
    // With QUARN_RETRY_FOR set to 1 the engine gives up soon after nginx dies. EngineEnv stops any
    // download both when it sets the entry and when it puts it back.
    const EngineEnv patience("QUARN_RETRY_FOR", "1"); // waiting longer: outage_test.cpp
    ASSERT_EQ(d.start(), 0);
    ASSERT_TRUE(waitFor([] { return poll().fileBytes >= kMiB / 4; }, 60s));
    nginx_.kill();
    EXPECT_EQ(waitForEnd(), QUARN_STATE_SERVER_ERROR);
    // The failed transfer keeps its .part, sized exactly as the last status reports.
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(mapped(d.localFileName).string() + ".part")),
              poll().fileBytes);
    EXPECT_EQ(poll().remain, 0);
}

TEST_F(DownloadTest, SilentServerStallsIntoState6) {
    // A listening socket nobody accepts on: the request goes out, nothing comes back.
    const LoopbackListener listener;
    Download d = request("test_site", "sample.bin", 1000);
    d.server = "127.0.0.1:" + std::to_string(listener.port());
    // With no reply ever coming, the 300 ms stall timeout is what ends the transfer.
    const EngineEnv stall("QUARN_STALL_TIMEOUT_MS", "300");
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(waitForEnd(60s), QUARN_STATE_SERVER_ERROR);
}

// RLIMIT_FSIZE would bind the whole test process, so the download runs in a forked child that
// carries the limit.
TEST_F(DownloadTest, WriteFailureIsState5AndKeepsWhatWasWritten) {
    serve("test_site", "sample.bin", 4 * kMiB);
    const Download d = request("test_site", "sample.bin", 4 * kMiB);
    stopDownload(); // no transfer thread may exist across fork()
    // The child reports through its exit code: 100 if start failed, 101 if no end state came
    // within 15 s, otherwise the end state.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // File size limit of 1 MiB: writes beyond it fail with EFBIG.
        const rlimit limit{static_cast<rlim_t>(kMiB), static_cast<rlim_t>(kMiB)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
        if (d.start() != 0) ::_exit(100);
        const int32_t state = waitForEnd(15s);
        stopDownload(); // joins the transfer thread before the child goes
        ::_exit(state < 0 ? 101 : state);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), QUARN_STATE_WRITE_ERROR);
    // Everything up to the 1 MiB limit was written and kept, and the target never got its final
    // name.
    EXPECT_EQ(fs::file_size(mapped(d.localFileName).string() + ".part"),
              static_cast<uintmax_t>(kMiB));
    EXPECT_FALSE(fs::exists(mapped(d.localFileName)));
}

} // namespace
} // namespace quarn::test
