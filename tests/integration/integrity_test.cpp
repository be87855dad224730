// What the engine promises about the file itself: a hostile or changed
// server never leaves its bytes in the .part, a finished file is never
// touched again, and nothing is written outside the drive root.
#include "tests/integration/engine_test_env.h"
#include "tests/support/scripted_server.h"

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// Fixture for these tests; it only adds the path of a download's partial file on top of what
// EngineTest provides.
class IntegrityTest : public EngineTest {
protected:
    // Appends ".part" to the host path that mapped() gives for the download's local file name;
    // every check on the partial file goes through this.
    fs::path part(const Download& d) const { return mapped(d.localFileName).string() + ".part"; }
};

// -- Hostile responses -------------------------------------------------------

constexpr std::size_t kSize = 256 * 1024;

// One row of the hostile-server table: a test name, how much of the correct file is put in the
// .part before starting, and the reply to script.
struct Hostile {
    const char* name;
    std::size_t kept; // bytes of the right file already in the .part
    // Gets the correct file's bytes, the request as received and the reply channel; what it sends
    // is the whole hostile answer.
    std::function<void(const std::string& file, const ScriptedRequest&, Reply&)> answer;
};

// Wraps the body as a single HTTP chunk and the final zero-length chunk, so the reply ends cleanly
// with no Content-Length.
std::string chunked(std::string_view body) {
    char size[32];
    // The chunk size is written in hex: a 1000-byte body gives "3e8\r\n".
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string(size) + std::string(body) + "\r\n0\r\n\r\n";
}

const std::string kPage = "<html><body>Service temporarily unavailable</body></html>";

// Rows with kept 0 start with no .part, a fresh download; rows with kept above 0 start from a
// partial file and so exercise the resume path.
const Hostile kHostile[] = {
    {"BodyPastTheEndWithoutLength", 0,
     [](const std::string& file, const ScriptedRequest&, Reply& r) {
         // With no length, only the closed connection ends the body, so 1000 extra 'z' bytes
         // follow the correct 262144 and the body is longer than the expected size; each && stops
         // sending once a send fails.
         r.send(head("200 OK", {})) && r.send(file) && r.send(std::string(1000, 'z'));
     }},
    {"EndlessBodyWithoutLength", 64 * 1024,
     [](const std::string& file, const ScriptedRequest&, Reply& r) {
         if (!r.send(head("200 OK", {})) || !r.send(file)) return;
         // Sends 'z' blocks until a send fails, that is, until the client hangs up; the body never
         // ends by itself.
         while (r.send(std::string(64 * 1024, 'z'))) {
         }
     }},
    {"GzipEncoded", 0,
     [](const std::string& file, const ScriptedRequest&, Reply& r) {
         // The raw bytes are labelled as gzip content, so a client that decoded or accepted them
         // would store something other than the file.
         r.send(head("200 OK", {"Content-Encoding: gzip",
                                "Content-Length: " + std::to_string(file.size())})) &&
             r.send(file);
     }},
    {"GzipTransferCoding", 0,
     [](const std::string& file, const ScriptedRequest&, Reply& r) {
         // gzip is listed as a transfer coding ahead of chunked, while the chunk holds the raw
         // bytes.
         r.send(head("200 OK", {"Transfer-Encoding: gzip, chunked"})) && r.send(chunked(file));
     }},
    {"ShortChunkedPage", 0,
     [](const std::string& file, const ScriptedRequest&, Reply& r) {
         // A chunked body that ends properly after only 1000 of the 262144 bytes.
         r.send(head("200 OK", {"Transfer-Encoding: chunked"})) &&
             r.send(chunked(file.substr(0, 1000)));
     }},
    {"PageWithLengthAnsweringRange", 100 * 1024,
     [](const std::string&, const ScriptedRequest&, Reply& r) {
         // A full 200 page with a correct length, sent to a download that already holds 100 KiB;
         // its bytes are not the file's.
         r.send(head("200 OK", {"Content-Length: " + std::to_string(kPage.size())})) &&
             r.send(kPage);
     }},
    {"ChunkedPageAnsweringRange", 100 * 1024,
     [](const std::string&, const ScriptedRequest&, Reply& r) {
         r.send(head("200 OK", {"Transfer-Encoding: chunked"})) && r.send(chunked(kPage));
     }},
    {"RangeLengthDisagreesWithContentRange", 100 * 1024,
     [](const std::string& file, const ScriptedRequest&, Reply& r) {
         // 100 KiB minus 64 KiB is 36864, so the range starts inside the bytes the .part already
         // holds.
         const std::size_t from = 100 * 1024 - 64 * 1024;
         // Content-Range claims 36864 to the end, but Content-Length claims all 262144 bytes while
         // only 262144 - 36864 = 225280 follow.
         r.send(head("206 Partial Content",
                     {"Content-Range: bytes " + std::to_string(from) + "-" +
                          std::to_string(file.size() - 1) + "/" + std::to_string(file.size()),
                      "Content-Length: " + std::to_string(file.size())})) &&
             r.send(file.substr(from));
     }},
    {"RangeFromTheWrongOffset", 100 * 1024,
     [](const std::string& file, const ScriptedRequest&, Reply& r) {
         // A 206 that covers the whole file from byte 0, although the .part already holds 100 KiB.
         r.send(head("206 Partial Content",
                     {"Content-Range: bytes 0-" + std::to_string(file.size() - 1) + "/" +
                          std::to_string(file.size()),
                      "Content-Length: " + std::to_string(file.size())})) &&
             r.send(file);
     }},
    {"TotalOfAnotherFile", 0,
     [](const std::string& file, const ScriptedRequest&, Reply& r) {
         // The length is one byte more than the expected size, and an extra 'z' is actually sent.
         r.send(head("200 OK", {"Content-Length: " + std::to_string(file.size() + 1)})) &&
             r.send(file + "z");
     }},
};

// Runs each kHostile row as its own named case.
class HostileServer : public IntegrityTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileServer, LeavesThePartAsItWas) {
    const std::string file = sampleBytes(kSize, 7);
    ScriptedServer server([&](const ScriptedRequest& request, Reply& reply) {
        GetParam().answer(file, request, reply);
    });
    Download d = request("test_site", "sample.bin", static_cast<int64_t>(kSize));
    d.server = server.endpoint();
    // The prefix of the correct file the .part holds before the start; empty for the rows with
    // kept 0.
    const std::string before = file.substr(0, GetParam().kept);
    if (!before.empty()) writeFile(part(d), before);

    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(waitForEnd(), QUARN_STATE_SERVER_ERROR);
    EXPECT_FALSE(fs::exists(mapped(d.localFileName)));
    // With nothing kept, a .part that was created and left empty still counts as untouched.
    if (before.empty())
        EXPECT_TRUE(!fs::exists(part(d)) || fs::file_size(part(d)) == 0);
    else
        EXPECT_TRUE(readFile(part(d)) == before) << "the .part changed";
    ASSERT_FALSE(server.requests().empty());
    // The first request must ask the server for identity encoding, whatever the server then does.
    EXPECT_EQ(server.requests().front().header("accept-encoding"), "identity");
}

INSTANTIATE_TEST_SUITE_P(Engine, HostileServer, ::testing::ValuesIn(kHostile),
                         [](const auto& p) { return std::string(p.param.name); });

// Names the case that waiting cannot cure: the length is correct, but the body stops at byte
// 100000 of 262144.
TEST_F(IntegrityTest, ShortBodyWithTheRightLengthKeepsOnlyWhatArrived) {
    const std::string file = sampleBytes(kSize, 8);
    ScriptedServer server([&](const ScriptedRequest&, Reply& r) {
        r.send(head("200 OK", {"Content-Length: " + std::to_string(file.size())})) &&
            r.send(file.substr(0, 100000));
    });
    Download d = request("test_site", "sample.bin", static_cast<int64_t>(kSize));
    d.server = server.endpoint();
    // Asked again, it breaks off at the same byte: nothing new arrives.
    const EngineEnv patience("QUARN_RETRY_FOR", "1");
    ASSERT_EQ(d.start(), 0);
    EXPECT_EQ(waitForEnd(), QUARN_STATE_SERVER_ERROR);
    const std::string kept = readFile(part(d));
    // Exactly the 100000 bytes that arrived stay in the .part: none are dropped, and none are
    // invented.
    EXPECT_TRUE(kept == file.substr(0, 100000)) << kept.size() << " bytes kept";
}

TEST_F(IntegrityTest, HeaderTrickledLineByLineIsAStall) {
    ScriptedServer server([](const ScriptedRequest&, Reply& r) {
        r.send("HTTP/1.1 200 OK\r\n");
        // Sends one header line every 100 ms, up to 100 lines, so nothing is quiet for as long as
        // the 500 ms stall limit, yet the blank line that ends the head never comes.
        for (int i = 0;
             i < 100 && r.pause(100ms) && r.send("X-Drip: " + std::to_string(i) + "\r\n");)
            ++i;
    });
    Download d = request("test_site", "sample.bin", 1000);
    d.server = server.endpoint();
    const EngineEnv stall("QUARN_STALL_TIMEOUT_MS", "500");
    ASSERT_EQ(d.start(), 0);
    // A head never completed is no answer: tried again for a few seconds, as
    // a server that never answered is, then given up.
    EXPECT_EQ(waitForEnd(60s), QUARN_STATE_SERVER_ERROR);
}

// -- Resume against the server's file ----------------------------------------

TEST_F(IntegrityTest, ResumeComparesAnOverlapAndStartsOverWhenTheFileChanged) {
    // Each case below puts a different 1 MiB-or-shorter .part in front of the same 2 MiB file.
    const std::string now = serve("slow_site", "sample.bin", 2 * kMiB);
    const Download d = request("slow_site", "sample.bin", 2 * kMiB);
    struct Case {
        const char* name;
        std::string part;
        const char* firstRange;
    } cases[] = {
        {"changed on the server", sampleBytes(kMiB, 99), "bytes=983040-"},
        {"damaged tail", now.substr(0, kMiB - 1000) + std::string(1000, '\0'), "bytes=983040-"},
        {"shorter than the overlap", sampleBytes(1000, 99), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's finished file, since a start over an existing final file is
        // refused with QUARN_ERR_FILE_EXISTS.
        fs::remove(mapped(d.localFileName));
        writeFile(part(d), c.part);
        ASSERT_EQ(d.start(), 0);
        ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
        EXPECT_TRUE(readFile(mapped(d.localFileName)) == now) << "stitched from two files";
    }
    const std::string log = nginx_.accessLog();
    // 983040 is kMiB minus 64 KiB: the log must show a request starting 64 KiB before the end of a
    // 1 MiB .part, the overlap that is compared.
    EXPECT_NE(log.find("range=\"bytes=983040-\""), std::string::npos) << log;
}

TEST_F(IntegrityTest, PartHoldingTheWholeFileIsCheckedNotFetchedAgain) {
    const std::string bytes = serve("test_site", "sample.bin", 2 * kMiB);
    const Download d = request("test_site", "sample.bin", 2 * kMiB);
    writeFile(part(d), bytes);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    // No body bytes are counted as received, because the whole file already sat in the .part.
    EXPECT_EQ(poll().received, 0);
    // The access log line may appear after the download ends, so wait for a completed request
    // ("sent=") before searching the log.
    ASSERT_TRUE(
        waitFor([&] { return nginx_.accessLog().find("sent=") != std::string::npos; }, 60s));
    // 2031616 is 2 MiB minus 64 KiB: only the overlap at the end of the .part is requested, never
    // the whole file.
    EXPECT_NE(nginx_.accessLog().find("range=\"bytes=2031616-\" "), std::string::npos)
        << nginx_.accessLog();
}

TEST_F(IntegrityTest, NothingIsTruncatedWhenTheServerIsUnreachable) {
    Download d = request("test_site", "sample.bin", 100000);
    d.server = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    // One .part of exactly the expected size and one longer by 50000; a failed start must leave
    // both as they were.
    for (const std::size_t held : {std::size_t{100000}, std::size_t{150000}}) {
        const std::string before = sampleBytes(held, 3);
        writeFile(part(d), before);
        ASSERT_EQ(d.start(), 0);
        ASSERT_EQ(waitForEnd(), QUARN_STATE_SERVER_ERROR);
        EXPECT_TRUE(readFile(part(d)) == before) << held;
    }
}

TEST_F(IntegrityTest, LongerPartIsCutToTheFileOnlyOnCompletion) {
    const std::string bytes = serve("test_site", "sample.bin", kMiB);
    const Download d = request("test_site", "sample.bin", kMiB);
    // A .part longer than the file: the extra tail may be cut only once the download has
    // completed, unlike the failed starts above.
    writeFile(part(d), bytes + "stale tail of a longer file");
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
}

// -- A start racing a finishing download -------------------------------------

#if defined(__SANITIZE_THREAD__)
constexpr int kRaceRounds = 60; // ThreadSanitizer makes each round many times slower
#else
// Many rounds, since the race between a second start and the end of the first lands differently on
// each round.
constexpr int kRaceRounds = 300;
#endif

TEST_F(IntegrityTest, StartWhileTheLastOneFinishesNeverTouchesTheFinishedFile) {
    const std::string bytes = serve("test_site", "small.bin", 64 * 1024);
    const Download d = request("test_site", "small.bin", 64 * 1024);
    const fs::path target = mapped(d.localFileName);
    for (int round = 0; round < kRaceRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(d.start(), 0);
        int32_t again = QUARN_ERR_OPERATION;
        while (again == QUARN_ERR_OPERATION) again = d.start();
        // Once finished, a start must refuse with QUARN_ERR_FILE_EXISTS rather than fetch over the
        // finished file.
        ASSERT_EQ(again, QUARN_ERR_FILE_EXISTS);
        ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
        ASSERT_TRUE(readFile(target) == bytes) << "the finished file was touched";
        ASSERT_FALSE(fs::exists(part(d)));
        // Deletes the target so the next round starts without a finished file.
        fs::remove(target);
    }
}

// -- Crashes -----------------------------------------------------------------

TEST_F(IntegrityTest, KilledMidDownloadSeveralTimesThenResumedIsByteExact) {
    const std::string bytes = serve("slow_site", "sample.bin", 3 * kMiB);
    const Download d = request("slow_site", "sample.bin", 3 * kMiB);
    int64_t last = 0;
    for (int kill = 0; kill < 3; ++kill) {
        const fs::path p = part(d);
        ASSERT_TRUE(killDownloadWhen(
            d,
            [&] {
                std::error_code e;
                // The error_code overload of file_size keeps a .part that does not exist yet from
                // throwing; the kill happens once the .part has grown more than 128 KiB past the
                // size it had after the previous kill.
                return static_cast<int64_t>(fs::file_size(p, e)) > last + 128 * 1024 && !e;
            },
            60s));
        last = static_cast<int64_t>(fs::file_size(p));
        // After every kill the .part must be an exact prefix of the origin's bytes.
        EXPECT_TRUE(readFile(p) == bytes.substr(0, static_cast<std::size_t>(last)));
    }
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
}

// -- Redirects ---------------------------------------------------------------

TEST_F(IntegrityTest, RedirectToAnotherHostDropsIndexAndHash) {
    const std::string bytes = serve("open_site", "sample.bin", 100000);
    // The request goes to redirect_open_site, and the bytes must be those served under open_site.
    const Download d = request("redirect_open_site", "x", 100000);
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    ASSERT_TRUE(waitFor([&] { return nginx_.accessLog().find("200 ") != std::string::npos; }, 60s));
    const std::string log = nginx_.accessLog();
    // On the redirected request to the other site, the range, user, index and hash fields are all
    // "-", so none of these headers was carried across.
    EXPECT_NE(log.find("\"GET /open_site/sample.bin HTTP/1.1\" range=\"-\" user=\"-\" index=\"-\" "
                       "hash=\"-\""),
              std::string::npos)
        << log;
}

// -- The drive root ----------------------------------------------------------

struct Planted {
    const char* name;
    // Plants links below the root; `outside` is a directory outside it.
    std::function<void(const fs::path& dir, const fs::path& outside)> plant;
    // The result d.start() must return for this layout.
    int32_t expected;
};

class PlantedLinks : public IntegrityTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedLinks, NeverLeadOutsideTheRoot) {
    const fs::path outside = tmp_ / "outside";
    fs::create_directories(outside);
    writeFile(outside / "victim", "precious");
    serve("test_site", "sample.bin", 100000);
    const Download d = request("test_site", "sample.bin", 100000);
    const fs::path dir = mapped(d.localFileName).parent_path();
    // Creates only the parent of the download's directory, so a plant can still make that
    // directory itself a symlink.
    fs::create_directories(dir.parent_path());
    GetParam().plant(dir, outside);

    EXPECT_EQ(d.start(), GetParam().expected);
    stopDownload();
    EXPECT_EQ(readFile(outside / "victim"), "precious");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(outside))
        entries += e.path().filename() != "victim";
    EXPECT_EQ(entries, 0u) << "something was created outside the root";
}

const Planted kPlanted[] = {
    {"PartLinkedToAFile",
     [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir);
         // The .part name points at an existing file outside the root, so writing through it would
         // overwrite "victim".
         fs::create_symlink(out / "victim", dir / "sample.bin.part");
     },
     QUARN_ERR_FILE_CREATE},
    {"DanglingPartLink",
     [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir);
         // The link's target does not exist, so following it would create a new file outside the
         // root.
         fs::create_symlink(out / "created", dir / "sample.bin.part");
     },
     QUARN_ERR_FILE_CREATE},
    {"DirectoryLinkedOutside",
     [](const fs::path& dir, const fs::path& out) { fs::create_directory_symlink(out, dir); },
     QUARN_ERR_DIRECTORY},
    {"FinalNameIsALink",
     [](const fs::path& dir, const fs::path& out) {
         fs::create_directories(dir);
         // A link in place of the final name counts as an existing file, so the start is refused.
         fs::create_symlink(out / "created", dir / "sample.bin");
     },
     QUARN_ERR_FILE_EXISTS},
};

INSTANTIATE_TEST_SUITE_P(Engine, PlantedLinks, ::testing::ValuesIn(kPlanted),
                         [](const auto& p) { return std::string(p.param.name); });

// -- Refused starts leave nothing behind ---------------------------------------

TEST_F(IntegrityTest, RefusedStartsCreateNothing) {
    serve("slow_site", "sample.bin", 2 * kMiB);
    Download running = request("slow_site", "sample.bin", 2 * kMiB);
    ASSERT_EQ(running.start(), 0);
    Download other = request("slow_site", "sample.bin", 2 * kMiB);
    other.localFileName = "d:\\busy\\deep\\x.bin";
    // A second start while one download runs is refused, even for a different target.
    EXPECT_EQ(other.start(), QUARN_ERR_OPERATION);
    stopDownload();
    // The refusal must not have created the target's directories.
    EXPECT_FALSE(fs::exists(mapped("d:\\busy")));

    // A 2^60-byte size cannot fit on the disk, so the start is refused before any directory is
    // made.
    Download huge = request("slow_site", "sample.bin", int64_t{1} << 60);
    huge.localFileName = "d:\\full\\deep\\x.bin";
    EXPECT_EQ(huge.start(), QUARN_ERR_DISK_FULL);
    EXPECT_FALSE(fs::exists(mapped("d:\\full")));

    Download blocked = request("slow_site", "sample.bin", 2 * kMiB);
    blocked.localFileName = "d:\\blocked\\deep\\x.bin";
    // A directory sits where the .part file must go, so the file cannot be created.
    fs::create_directories(mapped("d:\\blocked\\deep\\x.bin.part"));
    EXPECT_EQ(blocked.start(), QUARN_ERR_FILE_CREATE);
    // The blocking directory is left empty: nothing was written into it.
    EXPECT_TRUE(fs::is_empty(mapped("d:\\blocked\\deep\\x.bin.part")));
}

} // namespace
} // namespace quarn::test
