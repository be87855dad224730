// The share server as peers meet it: files registered through the engine's
// entry points, fetched with the real curl and ab, probed with raw sockets;
// and the quarn command, sharing in one process and fetching in another.
#include "libquarn/share/policy.h"
#include "libquarn/share/server.h"
#include "libquarn/share/sharing.h"
#include "tests/integration/share_fixture.h"

#include <cctype>
#include <csignal>
#include <functional>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// Shares 100000 bytes and checks each answer against a table of status, Content-Range and the
// exact slice of the file expected. The Last-Modified value comes from a HEAD first, so the
// If-Range date cases can send it back verbatim.
TEST_F(ShareServerTest, RangesValidatorsAndHeadByteExact) {
    const std::string bytes = sampleBytes(100000, 7);
    share(kShareHash, "c:\\share\\a.bin", bytes);
    const std::string path = target(kSite, kShareHash);
    // The expected ETag is the share hash in double quotes. Only this exact strong form may
    // satisfy If-Range below.
    const std::string etag = std::string("\"") + kShareHash + "\"";
    // HTTP dates end in " GMT". A date in another form would make the "same date" If-Range case
    // meaningless.
    const std::string modified = fetch(path, {"--head"}).header("last-modified");
    ASSERT_NE(modified.find(" GMT"), std::string::npos) << modified;

    // A case with an empty contentRange expects the reply's content-range header to read empty, as
    // it does for every 200 answer.
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int status;
        long long first, length; // the part of the file expected, length -1: none
        const char* contentRange;
    };
    const long long whole = static_cast<long long>(bytes.size());
    const Case cases[] = {
        {"whole file", {}, 200, 0, whole, ""},
        {"first bytes", {"-r", "0-99"}, 206, 0, 100, "bytes 0-99/100000"},
        {"middle", {"-r", "5000-5999"}, 206, 5000, 1000, "bytes 5000-5999/100000"},
        {"open end", {"-r", "99990-"}, 206, 99990, 10, "bytes 99990-99999/100000"},
        {"suffix", {"-H", "Range: bytes=-300"}, 206, 99700, 300, "bytes 99700-99999/100000"},
        {"end past the size", {"-r", "99000-200000"}, 206, 99000, 1000, "bytes 99000-99999/100000"},
        {"several ranges", {"-r", "0-9,20-29"}, 200, 0, whole, ""},
        {"another unit", {"-H", "Range: items=0-9"}, 200, 0, whole, ""},
        {"backwards", {"-H", "Range: bytes=9-3"}, 200, 0, whole, ""},
        {"start past the end", {"-r", "100000-"}, 416, 0, 0, "bytes */100000"},
        {"empty suffix", {"-H", "Range: bytes=-0"}, 416, 0, 0, "bytes */100000"},
        {"If-Range same tag",
         {"-r", "10-19", "-H", "If-Range: " + etag},
         206,
         10,
         10,
         "bytes 10-19/100000"},
        {"If-Range other tag", {"-r", "10-19", "-H", "If-Range: \"0000\""}, 200, 0, whole, ""},
        {"If-Range weak tag", {"-r", "10-19", "-H", "If-Range: W/" + etag}, 200, 0, whole, ""},
        {"If-Range same date",
         {"-r", "10-19", "-H", "If-Range: " + modified},
         206,
         10,
         10,
         "bytes 10-19/100000"},
        {"If-Range older date",
         {"-r", "10-19", "-H", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"},
         200,
         0,
         whole,
         ""},
        {"HEAD", {"--head"}, 200, 0, -1, ""},
        {"HEAD of a range", {"--head", "-r", "0-9"}, 206, 0, -1, "bytes 0-9/100000"},
    };
    // Every case is checked for status, Content-Range and Accept-Ranges. Validators, type and body
    // are checked only where the status allows them.
    for (const Case& c : cases) {
        const Reply reply = fetch(path, c.extra);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.header("content-range"), c.contentRange) << c.name;
        EXPECT_EQ(reply.header("accept-ranges"), "bytes") << c.name;
        // A 416 answer is not checked for ETag, Last-Modified, content type or body.
        if (c.status == 416) continue;
        EXPECT_EQ(reply.header("etag"), etag) << c.name;
        EXPECT_EQ(reply.header("last-modified"), modified) << c.name;
        EXPECT_EQ(reply.header("content-type"), "application/octet-stream") << c.name;
        // HEAD cases carry length -1 because there is no body to compare. Content-Length must
        // still announce what a GET would send: 10 bytes for "0-9", the whole size otherwise.
        if (c.length < 0) {
            const long long expected = c.status == 206 ? 10 : whole;
            EXPECT_EQ(reply.header("content-length"), std::to_string(expected)) << c.name;
        } else {
            EXPECT_EQ(reply.header("content-length"), std::to_string(c.length)) << c.name;
            // EXPECT_TRUE on the comparison keeps a failure message to the body size instead of
            // printing up to 100000 bytes twice.
            EXPECT_TRUE(reply.body == bytes.substr(static_cast<std::size_t>(c.first),
                                                   static_cast<std::size_t>(c.length)))
                << c.name << ": " << reply.body.size() << " bytes";
        }
    }
    // The hash is a key, whatever its case; and a HEAD answer carries no body.
    std::string upper = kShareHash;
    // Uppercasing every character of the hash gives the same key in another case. The cast to
    // unsigned char keeps toupper defined for any byte.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(fetch(target(kSite, upper)).body, bytes);
    // A raw HTTP/1.0 HEAD with no Host header, so curl's own handling of HEAD bodies cannot hide
    // extra bytes.
    LoopbackClient raw(sharePort());
    ASSERT_TRUE(raw.send("HEAD " + path + " HTTP/1.0\r\n\r\n"));
    // The test relies on the server closing an HTTP/1.0 connection after its answer. Otherwise the
    // wait runs out after 60 seconds.
    ASSERT_TRUE(waitFor([&] { return raw.closedByPeer(); }, 60s));
    const std::string& answer = raw.received();
    // The end of the header block plus its four bytes must be the end of everything received, so
    // not a single body byte followed.
    EXPECT_EQ(answer.find("\r\n\r\n") + 4, answer.size()) << answer;
}

// Decoy files marked SECRET-MARKER sit beside the shared file, one of them named after the hash
// itself. Any target that escaped the registry, or looked files up by name, would leak the marker.
TEST_F(ShareServerTest, ProbesGetNothingButNotFound) {
    share(kShareHash, "c:\\share\\a.bin", sampleBytes(5000, 3));
    writeFile(mapped("c:\\share\\secret.bin"), "SECRET-MARKER");
    writeFile(mapped("c:\\share\\" + std::string(kShareHash)), "SECRET-MARKER");
    const std::string h = kShareHash;
    struct Case {
        std::string target;
        std::vector<std::string> extra;
        int status;
    };
    // A 3000-byte site name already exceeds the target limit and gets 414. The 20000-byte one
    // checks that a far longer target gets the same 414 rather than some other failure.
    const std::string longSite(3000, 'a'), hugeSite(20000, 'a');
    // Only the exact "/site/hash" form resolves. A trailing slash, an extra segment, a doubled
    // slash, an encoded slash inside a segment, dot segments, an encoded NUL, a lone "%", a name
    // instead of a hash, an unregistered hash or another site all get 404. An oversized header
    // gets 431. Any method but GET and HEAD gets 405.
    const Case cases[] = {
        {"/", {}, 404},
        {"/test_site", {}, 404},
        {"/test_site/", {}, 404},
        {"/test_site/" + h + "/", {}, 404},
        {"/test_site/" + h + "/x", {}, 404},
        {"//test_site/" + h, {}, 404},
        {"/test_site/../share/secret.bin", {}, 404},
        {"/test_site/..%2Fsecret.bin", {}, 404},
        {"/..%2F..%2F..%2Fetc%2Fpasswd/" + h, {}, 404},
        {"/test_site%2F" + h, {}, 404},
        {"/test_site/%2E%2E", {}, 404},
        {"/test_site/secret.bin", {}, 404},
        {"/test_site/" + hashFor(1), {}, 404},
        {"/other_site/" + h, {}, 404},
        {"/share/" + h, {}, 404},
        {"/test_site/" + h + "%00", {}, 404},
        {"/test_site%00/" + h, {}, 404},
        {"/test_site/" + h + "%", {}, 404},
        {"/" + longSite + "/" + h, {}, 414},
        {"/" + hugeSite + "/" + h, {}, 414},
        {"/test_site/" + h, {"-H", "X-Padding: " + std::string(20000, 'p')}, 431},
        {"/test_site/" + h, {"-X", "POST", "-d", "x"}, 405},
        {"/test_site/" + h, {"-X", "PUT", "-d", "x"}, 405},
        {"/test_site/" + h, {"-X", "DELETE"}, 405},
        {"/test_site/" + h, {"-X", "OPTIONS"}, 405},
        {"/test_site/" + h, {"-X", "TRACE"}, 405},
        {"/secret.bin", {"-X", "PATCH"}, 405},
    };
    // Each probe is fetched with curl and its status checked. Its body is then scanned for the
    // decoy marker and for "root:".
    for (const Case& c : cases) {
        const Reply reply = fetch(c.target, c.extra);
        // Targets can be 20000 bytes long, so failure messages show only their first 80.
        const std::string shown = c.target.substr(0, 80);
        EXPECT_EQ(reply.status, c.status) << shown;
        EXPECT_EQ(reply.body.find("SECRET-MARKER"), std::string::npos) << shown;
        // "root:" is how a passwd file's first line begins, so the traversal probe toward
        // /etc/passwd would show here.
        EXPECT_EQ(reply.body.find("root:"), std::string::npos) << shown;
        // The PATCH to an unknown path also expects 405 with Allow, so the method is judged before
        // the target is looked up.
        if (c.status == 405) {
            EXPECT_EQ(reply.header("allow"), "GET, HEAD") << shown;
        }
    }
    // Segments are percent-decoded one by one, so an encoded name still finds it.
    EXPECT_EQ(fetch("/%74est_site/" + h).status, 200);
}

// Each case registers its own file, proves it is served, then changes it on disk in one way and
// expects 404 from then on.
TEST_F(ShareServerTest, ChangedFilesLeaveTheRegistry) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    // Flips the lowest bit of the first byte and moves the modification time 10 seconds later.
    // Size and name stay the same, so only content and time reveal the change.
    const auto rewrite = [](const fs::path& p) {
        std::string bytes = readFile(p);
        bytes[0] = static_cast<char>(bytes[0] ^ 1);
        writeFile(p, bytes);
        // Without the explicit time shift, a rewrite within the same timestamp granularity could
        // leave the modification time unchanged.
        fs::last_write_time(p, fs::last_write_time(p) + 10s);
    };
    const Case cases[] = {
        {"removed", [](const fs::path& p) { fs::remove(p); }},
        {"replaced by another inode",
         [](const fs::path& p) {
             // Same bytes under the same name, but the name now points at a different inode.
             fs::copy_file(p, p.string() + ".new");
             fs::rename(p.string() + ".new", p);
         }},
        {"grown", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) + 1); }},
        {"rewritten in place", rewrite},
        {"replaced by a link",
         [](const fs::path& p) {
             // The name now resolves through a symlink to the original bytes.
             fs::rename(p, p.string() + ".target");
             fs::create_symlink(p.string() + ".target", p);
         }},
    };
    // Counting up gives each case its own hash, Windows path and sample seed, so no case is served
    // another's registration.
    int n = 0;
    for (const Case& c : cases) {
        const std::string hash = hashFor(++n), windows = "c:\\share\\" + std::to_string(n) + ".bin";
        const std::string bytes = sampleBytes(4096, static_cast<uint32_t>(n));
        share(hash, windows, bytes);
        ASSERT_EQ(fetch(target(kSite, hash)).body, bytes) << c.name;
        // The Windows path is mapped to the host file the engine actually reads.
        c.change(mapped(windows));
        EXPECT_EQ(fetch(target(kSite, hash)).status, 404) << c.name;
    }

    // Gone for good: put back exactly as it was registered, it stays unserved
    // until it is registered again.
    const std::string hash = hashFor(99);
    // Checks that a detected change removes the entry rather than merely hiding it while the file
    // differs.
    const std::string bytes = sampleBytes(4096, 99);
    share(hash, "c:\\share\\touched.bin", bytes);
    const fs::path touched = mapped("c:\\share\\touched.bin");
    const auto when = fs::last_write_time(touched);
    // Moving the time 5 seconds forward is enough to get this entry dropped.
    fs::last_write_time(touched, when + 5s);
    EXPECT_EQ(fetch(target(kSite, hash)).status, 404);
    // Restoring the exact original time does not bring the entry back.
    fs::last_write_time(touched, when);
    EXPECT_EQ(fetch(target(kSite, hash)).status, 404);
    // A nonzero return means the registration was accepted, as the listening test below shows.
    // Registering the same site, hash, path and size again restores serving.
    ASSERT_NE(setShareFile2(u16(kSite).c_str(), u16(hash).c_str(), u"c:\\share\\touched.bin", 4096),
              0);
    EXPECT_EQ(fetch(target(kSite, hash)).body, bytes);
}

// The listener opens lazily. Neither a missing registration nor a refused one, with size 6
// declared for a 5-byte file, starts it. The first accepted one does.
TEST_F(ShareServerTest, ListensFromTheFirstSuccessfulRegistration) {
    const uint16_t port = sharePort();
    writeFile(mapped("c:\\share\\a.bin"), "12345");
    EXPECT_FALSE(acceptsConnections(port));
    // setShareFile2 returns 0 when the declared size does not match the file.
    EXPECT_EQ(setShareFile2(u16(kSite).c_str(), u16(kShareHash).c_str(), u"c:\\share\\a.bin", 6),
              0);
    EXPECT_FALSE(acceptsConnections(port));
    EXPECT_NE(setShareFile2(u16(kSite).c_str(), u16(kShareHash).c_str(), u"c:\\share\\a.bin", 5),
              0);
    EXPECT_TRUE(acceptsConnections(port));
    EXPECT_EQ(fetch(target(kSite, kShareHash)).body, "12345");
}

// Pins the share server to a known free port and counts descriptors before it exists. After it is
// destroyed, with a client still attached, both the port and the count must be back to where they
// were.
TEST_F(ShareServerTest, StoppingReleasesThePortAndEveryDescriptor) {
    const uint16_t port = freeLoopbackPort();
    shareSetting("QUARN_SHARE_LISTEN", "127.0.0.1:" + std::to_string(port));
    writeFile(mapped("c:\\share\\a.bin"), "payload");
    const int before = openDescriptors();
    {
        std::unique_ptr<LoopbackClient> waiting; // still connected when the server stops
        // Declared after the client, so at scope end the registry is destroyed first and the
        // server stops while that client is still connected.
        engine::Sharing registry(engine::shareSettingsFromEnvironment);
        ASSERT_TRUE(registry.add({kSite, kShareHash, "c:\\share\\a.bin", 7}, engineDriveRoot()));
        waiting = std::make_unique<LoopbackClient>(port);
        ASSERT_TRUE(waiting->connected());
        EXPECT_EQ(fetch(target(kSite, kShareHash), {}, port).body, "payload");
    }
    EXPECT_FALSE(acceptsConnections(port));
    // The client's own descriptor is closed when it is destroyed at scope end, so any surplus here
    // belongs to the server.
    EXPECT_EQ(openDescriptors(), before);
}

// With the configured port taken, registration still reports success and downloads are unaffected.
// The foreign listener keeps its port and receives the next connection.
TEST_F(ShareServerTest, BusyPortLeavesSharingOffAndDownloadsAlone) {
    LoopbackListener other; // someone else's listener on the port
    const uint16_t port = other.port();
    shareSetting("QUARN_SHARE_LISTEN", "127.0.0.1:" + std::to_string(port));

    writeFile(mapped("c:\\share\\a.bin"), "12345");
    EXPECT_NE(setShareFile2(u16(kSite).c_str(), u16(kShareHash).c_str(), u"c:\\share\\a.bin", 5),
              0);
    // A 64 KiB file on the test web server, downloaded through the engine while sharing is unable
    // to listen.
    const std::string bytes = serve("test_site", "small.bin", 64 * 1024);
    ASSERT_EQ(request("test_site", "small.bin", 64 * 1024).start(), 0);
    EXPECT_EQ(waitForEnd(), QUARN_STATE_COMPLETE);
    EXPECT_EQ(readFile(mapped("d:\\download\\sample.bin")), bytes);
    // The port is still the other listener's.
    LoopbackClient client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(other.acceptOne());
}

// Fills one address's connection quota with idle clients. The next request from that address must
// be refused with 503, while another address is served and a freed slot is usable again.
TEST_F(ShareServerTest, PeersBeyondTheirAddressLimitAreTurnedAway) {
    share(kShareHash, "c:\\share\\a.bin", "payload");
    const std::string path = target(kSite, kShareHash);
    std::vector<std::unique_ptr<LoopbackClient>> peers;
    for (unsigned i = 0; i < engine::kSharePerAddressLimit; ++i) {
        peers.push_back(std::make_unique<LoopbackClient>(sharePort()));
        ASSERT_TRUE(peers.back()->connected());
    }
    Reply refused;
    // The reply is assigned inside the predicate so the last status seen is reported if the wait
    // fails. Polling covers the time the server takes to accept and count the idle clients.
    EXPECT_TRUE(waitFor([&] { return (refused = fetch(path)).status == 503; }, 60s))
        << refused.status;
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(refused.header("connection"), "close");
    // Another address is not held up by this one's connections.
    EXPECT_EQ(fetch(path, {"--interface", "127.0.0.2"}).body, "payload");
    // Dropping one client frees one slot. Polling allows for the server noticing the close.
    peers.pop_back();
    EXPECT_TRUE(waitFor([&] { return fetch(path).body == "payload"; }, 60s));
}

// With a 1000 ms idle limit, a silent client, a client stuck inside its headers and a client
// already answered are all closed.
TEST_F(ShareServerTest, IdlePeersAreDropped) {
    shareSetting("QUARN_SHARE_IDLE_TIMEOUT_MS", "1000");
    share(kShareHash, "c:\\share\\a.bin", "payload");
    // Before the connects, so load between them and here cannot shorten it.
    const auto t0 = std::chrono::steady_clock::now();
    LoopbackClient silent(sharePort()), halfway(sharePort()), served(sharePort());
    ASSERT_TRUE(silent.connected() && halfway.connected() && served.connected());
    // No blank line ends the headers, so this request never completes and only the idle limit can
    // end it.
    ASSERT_TRUE(halfway.send("GET " + target(kSite, kShareHash) + " HTTP/1.1\r\nHost: x\r\n"));
    ASSERT_TRUE(served.send("GET " + target(kSite, kShareHash) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(waitFor([&] { return silent.closedByPeer(); }, 60s));
    // Closing after at least half the configured limit shows the silent client was not dropped at
    // once.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_TRUE(waitFor([&] { return halfway.closedByPeer(); }, 60s));
    // Kept alive after its answer, then idle like the others.
    EXPECT_TRUE(waitFor([&] { return served.closedByPeer(); }, 60s));
    // The served client received its answer before being closed, so the close came from idling
    // after the answer and not from refusal.
    EXPECT_NE(served.received().find("payload"), std::string::npos);
}

// Runs ab twice, 1000 range requests each: with new connections per request, then with keep-alive.
// Concurrency equals the per-address limit. Afterwards descriptors return to their baseline and a
// range is still served correctly.
TEST_F(ShareServerTest, HundredsOfConcurrentRangeRequests) {
    ASSERT_TRUE(OnPath("ab")) << "ab is not installed (apache2-utils, scripts/install-deps.sh)";
    const std::string bytes = sampleBytes(4 * kMiB, 11);
    share(kShareHash, "c:\\share\\big.bin", bytes);
    const std::string url = base() + target(kSite, kShareHash);
    // The baseline is taken after a first fetch, so descriptors the running server keeps are
    // included in it.
    ASSERT_EQ(fetch(target(kSite, kShareHash)).status, 200); // the server is up and warm
    const int before = openDescriptors();

    // New connections for every request, then kept-alive ones, as many as
    // one address may open.
    const std::string concurrency = "-c " + std::to_string(engine::kSharePerAddressLimit);
    for (const std::string& mode : {concurrency, "-k " + concurrency}) {
        // The range 1000000-1099999 is 100000 bytes, which is the Document Length the report must
        // show.
        const std::string report = Capture("ab -q -n 1000 " + mode +
                                           " -H 'Range: bytes=1000000-1099999' '" + url + "' 2>&1");
        // These are ab's report labels with their alignment spaces, matched exactly.
        EXPECT_NE(report.find("Complete requests:      1000"), std::string::npos) << report;
        EXPECT_NE(report.find("Failed requests:        0"), std::string::npos) << report;
        EXPECT_EQ(report.find("Non-2xx"), std::string::npos) << report;
        EXPECT_NE(report.find("Document Length:        100000 bytes"), std::string::npos) << report;
    }
    EXPECT_TRUE(waitFor([&] { return openDescriptors() <= before; }, 60s))
        << openDescriptors() << " descriptors open, " << before << " before";
    // A range must still come back byte-exact after the load.
    EXPECT_EQ(fetch(target(kSite, kShareHash), {"-r", "0-99"}).body, bytes.substr(0, 100));
}

// --- the quarn command ---

std::string cli() {
    // The path to the quarn binary is fixed at build time by this macro.
    return QUARN_CLI_BINARY;
}

class QuarnCommandTest : public ShareServerTest {
protected:
    // Runs quarn to its end; output in tmp_/NAME.out.
    int quarn(const std::string& name, std::vector<std::string> args) {
        // The program path becomes argv[0] ahead of the given arguments.
        args.insert(args.begin(), cli());
        Child program(args, {}, (tmp_ / (name + ".out")).string());
        EXPECT_EQ(program.SpawnError(), 0);
        // Wait returns the program's exit status, which the tests compare against expected codes.
        return program.Wait();
    }
    std::string output(const std::string& name) const { return readFile(tmp_ / (name + ".out")); }
};

// One quarn process shares a file of 3 MiB plus 17 bytes while another fetches it, once in plain
// output and once with --json. The sharer must then stop on SIGTERM with status 0, close a
// half-sent request and release its port.
TEST_F(QuarnCommandTest, ShareInOneProcessGetInAnother) {
    const std::string bytes = sampleBytes(3 * kMiB + 17, 5);
    writeFile(tmp_ / "offered.bin", bytes);
    const std::string listen = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    Child sharing({cli(), "share", "--site", "cli site", "--hash", kShareHash,
                   (tmp_ / "offered.bin").string(), "--listen", listen},
                  {}, (tmp_ / "share.out").string());
    // The space in the site name appears as %20 in the printed URL. Its appearance in the sharer's
    // output is the sign that the server is ready.
    const std::string url = "http://" + listen + "/cli%20site/" + kShareHash;
    ASSERT_TRUE(waitFor([&] {
        return readFile(tmp_ / "share.out").find(url) != std::string::npos;
    })) << readFile(tmp_ / "share.out");

    const std::string size = std::to_string(bytes.size());
    for (const bool json : {false, true}) {
        const std::string out = (tmp_ / (json ? "json.bin" : "plain.bin")).string();
        std::vector<std::string> args = {"get",      "--server", listen,     "--site",
                                         "cli site", "--hash",   kShareHash, "--size",
                                         size,       "--out",    out};
        if (json) args.push_back("--json");
        EXPECT_EQ(quarn("get", args), 0) << output("get");
        EXPECT_TRUE(readFile(out) == bytes) << out;
        const std::string progress = output("get");
        EXPECT_NE(progress.find("100.0%"), std::string::npos) << progress;
        // Output goes to a file, so progress must be plain lines without carriage returns.
        EXPECT_EQ(progress.find('\r'), std::string::npos) << "a pipe gets plain lines";
    }
    // Stops at once, a peer halfway through its request or not.
    LoopbackClient waiting(static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1))));
    // A request left unfinished, so stopping cannot wait for it to complete.
    ASSERT_TRUE(waiting.send("GET /cli%20site/"));
    sharing.Signal(SIGTERM);
    EXPECT_EQ(sharing.Wait(), 0);
    EXPECT_TRUE(waiting.closedByPeer());
    EXPECT_FALSE(
        acceptsConnections(static_cast<uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)))));
}

// Interrupts a slow download with SIGINT once more than 64 KiB is in the .part file. The first run
// must exit with status 4 and keep the partial file. A second run with the same arguments must
// complete it.
TEST_F(QuarnCommandTest, CtrlCStopsAndTheNextRunResumes) {
    const std::string bytes = serve("slow_site", "sample.bin", 6 * kMiB);
    const fs::path out = tmp_ / "resumed.bin";
    const std::vector<std::string> args = {"get",
                                           "--server",
                                           nginx_.endpoint(),
                                           "--site",
                                           "slow_site",
                                           "--file",
                                           "sample.bin",
                                           "--hash",
                                           kHash,
                                           "--size",
                                           std::to_string(bytes.size()),
                                           "--out",
                                           out.string()};
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), cli());
    Child first(argv, {}, (tmp_ / "first.out").string());
    const fs::path part = out.string() + ".part";
    // More than the 64 KiB a resume compares, or it rightly asks from byte 0.
    constexpr std::uintmax_t kOverlap = 64 * 1024;
    ASSERT_TRUE(waitFor([&] { return fs::exists(part) && fs::file_size(part) > kOverlap; }, 60s));
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 4) << readFile(tmp_ / "first.out");
    ASSERT_TRUE(fs::exists(part));
    const auto kept = fs::file_size(part);
    // A partial file shorter than the whole shows the interrupt landed mid-transfer.
    EXPECT_LT(kept, bytes.size());

    EXPECT_EQ(quarn("second", args), 0) << output("second");
    EXPECT_TRUE(readFile(out) == bytes);
    // The resume asks again for 64 KiB before the kept end, to compare them.
    const auto overlapStart = kept - kOverlap;
    // Example: with 1000000 bytes kept, the access log must show a request whose range begins
    // "bytes=934464-".
    EXPECT_NE(nginx_.accessLog().find("range=\"bytes=" + std::to_string(overlapStart) + "-"),
              std::string::npos)
        << "kept " << kept << "\n"
        << nginx_.accessLog();
}

// Runs quarn with each argument list and checks the exit code and a phrase of its output. Help and
// success exit 0, usage errors 2, local failures 3, and a file missing on the server 6.
TEST_F(QuarnCommandTest, ExitStatusesAndMessages) {
    serve("test_site", "there.bin", 1000);
    writeFile(tmp_ / "exists.bin", "x");
    const std::string server = nginx_.endpoint(), out = (tmp_ / "o.bin").string();
    const std::vector<std::string> get = {"get",       "--server",   server,   "--site",
                                          "test_site", "--hash",     kHash,    "--user",
                                          kUser,       "--password", kPassword};
    // Appends case-specific options to the shared get arguments, which already carry server, site,
    // hash and credentials.
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = get;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // "host.example:80" passes the command's HOST:PORT check but is rejected by the engine's
    // address parser, as the listen-address test below also shows.
    const Case cases[] = {
        {"help", {"--help"}, 0, "exit status"},
        {"version", {"--version"}, 0, QUARN_VERSION},
        {"no command", {}, 2, "usage"},
        {"unknown command", {"fetch"}, 2, "unknown command fetch"},
        {"missing size", with({"--out", out}), 2, "--size is required"},
        {"bad size", with({"--size", "12k", "--out", out}), 2, "--size must be"},
        {"bad hash",
         {"get", "--server", server, "--site", "s", "--hash", "xyz", "--size", "1", "--out", out},
         2,
         "--hash must be"},
        {"unknown option", with({"--size", "1000", "--out", out, "--fast"}), 2,
         "unknown option --fast"},
        {"existing file",
         with({"--file", "there.bin", "--size", "1000", "--out", (tmp_ / "exists.bin").string()}),
         3, "already exists"},
        {"not on the server", with({"--file", "missing.bin", "--size", "1000", "--out", out}), 6,
         "transfer failed"},
        {"complete", with({"--file", "there.bin", "--size", "1000", "--out", out}), 0, "complete"},
        {"share without a file", {"share", "--site", "s", "--hash", kHash}, 2, "FILE is required"},
        {"share a missing file",
         {"share", "--site", "s", "--hash", kHash, (tmp_ / "none").string(), "--listen",
          "127.0.0.1:1"},
         3,
         "cannot open"},
        {"share on a malformed address",
         {"share", "--site", "s", "--hash", kHash, (tmp_ / "exists.bin").string(), "--listen",
          "here"},
         2,
         "--listen must be HOST:PORT"},
        {"share on an address the engine cannot use",
         {"share", "--site", "s", "--hash", kHash, (tmp_ / "exists.bin").string(), "--listen",
          "host.example:80"},
         3,
         "neither host:port nor off"},
        {"share on a busy port",
         {"share", "--site", "s", "--hash", kHash, (tmp_ / "exists.bin").string(), "--listen",
          server},
         3,
         "cannot listen"},
    };
    // Every run writes the same "case" output file, so each check reads only the current run's
    // output.
    for (const Case& c : cases) {
        EXPECT_EQ(quarn("case", c.args), c.status) << c.name << "\n" << output("case");
        EXPECT_NE(output("case").find(c.says), std::string::npos) << c.name << "\n"
                                                                  << output("case");
    }
}

// parseListenAddress accepts dotted IPv4, localhost and bracketed IPv6, with ports 0 through
// 65535. It rejects a missing or empty part, an out-of-range, negative or non-digit port, other
// host names, the short "127.1" form and an empty string.
TEST(ShareListen, AcceptedForms) {
    for (const char* good :
         {"127.0.0.1:48081", "0.0.0.0:1", "localhost:8080", "[::1]:80", "[::]:0"})
        EXPECT_TRUE(engine::parseListenAddress(good).has_value()) << good;
    for (const char* bad : {"127.0.0.1", "127.0.0.1:65536", "host.example:80", "127.1:80", ":80",
                            "[::1]", "127.0.0.1:-1", "127.0.0.1:8o", ""})
        EXPECT_FALSE(engine::parseListenAddress(bad).has_value()) << bad;
}

} // namespace
} // namespace quarn::test
