/*
 * Implements the engine suite's shared helpers. A drive root for the whole process is fixed
 * through QUARN_DRIVE_ROOT during static initialisation. Free functions turn a Download into
 * startDownload or startDownloadJson calls and read the state back by polling. Each EngineTest
 * stops any download, empties the drive root and starts its own nginx with a fixed set of sites.
 * serve and publishDocument write under tmp_/www, which nginx serves, and request aims a Download
 * at that nginx. TearDown stops the download before nginx goes.
 */
#include "tests/integration/engine_test_env.h"

#include "tests/support/console_texts.h"

#include <csignal>
#include <cstdlib>
#include <json/json.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn::test {

namespace {

// Set during static initialisation, before any engine thread can exist: the
// share server's threads, once started, run until the process ends, so the
// root is never changed afterwards, only emptied.
struct ProcessDriveRoot {
    // The directory lives as long as the process, and setenv overwrites any QUARN_DRIVE_ROOT
    // inherited from the environment.
    TempDir dir{"quarn-drives"};
    ProcessDriveRoot() { ::setenv("QUARN_DRIVE_ROOT", dir.path().c_str(), 1); }
};

// A function-local static builds the root on first use, whatever order translation units
// initialise in. driveRoot() then reaches the same object.
const ProcessDriveRoot& processDriveRoot() {
    static const ProcessDriveRoot root;
    return root;
}

// Forces that first use during static initialisation, so the variable is set before main and
// before any test starts the engine.
[[maybe_unused]] const bool g_driveRootSet = (processDriveRoot(), true);

} // namespace

// Each byte is the low 8 bits of one mt19937 draw, so the same size and seed always give the same
// bytes.
std::string sampleBytes(std::size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xFF);
    return bytes;
}

// For example, errReply(3) gives {"err":3} as UTF-16.
std::u16string errReply(int32_t code) {
    return u16("{\"err\":" + std::to_string(code) + "}");
}

int32_t Download::start() const {
    // The temporaries made by u16 live until the end of the full expression, so every pointer
    // stays valid for the whole call.
    return startDownload(u16(site).c_str(), u16(server).c_str(), u16(serverFileName).c_str(),
                         u16(index).c_str(), u16(localFileName).c_str(), u16(hash).c_str(),
                         fileSize, u16(userName).c_str(), u16(userPwd).c_str(),
                         u16(userParams).c_str());
}

std::string Download::json() const {
    // The fields go in startDownload's order, with fileSize as decimal text.
    return requestText({site, server, serverFileName, index, localFileName, hash,
                        std::to_string(fileSize), userName, userPwd, userParams});
}

std::string Download::logged() const {
    return "user=\"" + userName + "\" index=\"" + index + "\" hash=\"" + hash + "\"";
}

int32_t Download::startJson() const {
    Json::Value root;
    // Only the "err" member of the reply is read; a reply without it reads as 0.
    std::istringstream in(utf8(startDownloadJson(u16(json()).c_str())));
    in >> root;
    return root["err"].asInt();
}

Status poll() {
    Status s;
    // The state is the return value; the other fields are filled through the out-pointers.
    s.state = getDownloadState(&s.speed, &s.remain, &s.received, &s.fileBytes);
    return s;
}

int32_t waitForEnd(std::chrono::milliseconds deadline) {
    int32_t state = -1;
    waitFor(
        [&] {
            // The null pointers ask only for the state. Every state at or above COMPLETE is an end
            // state.
            state = getDownloadState(nullptr, nullptr, nullptr, nullptr);
            return state >= QUARN_STATE_COMPLETE;
        },
        deadline);
    // Any state below COMPLETE at the deadline, including the initial −1, is reported as −1.
    return state >= QUARN_STATE_COMPLETE ? state : -1;
}

bool killDownloadWhen(const Download& d, const std::function<bool()>& until,
                      std::chrono::milliseconds deadline) {
    // The fork must not copy a running transfer thread, so any download is stopped first.
    stopDownload();
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        if (d.start() != 0) ::_exit(1);
        // The child's engine thread keeps downloading while the main thread sleeps, until SIGKILL
        // arrives; the child exits with 1 only if start fails.
        for (;;) ::pause(); // killed mid-transfer
    }
    // The child is killed and reaped whether or not `until` held, so no child outlives the call.
    const bool held = waitFor(until, deadline);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return held;
}

fs::path EngineTest::driveRoot() {
    return processDriveRoot().dir.path();
}

Json::Value statusJson() {
    Json::Value root;
    std::istringstream in(utf8(getDownloadStateJson()));
    in >> root;
    return root;
}

void EngineTest::SetUp() {
    // What an earlier test left goes; nothing of it may still be writing.
    stopDownload();
    // Only the root's entries are removed, because QUARN_DRIVE_ROOT keeps pointing at the root
    // itself.
    for (const auto& entry : fs::directory_iterator(driveRoot())) fs::remove_all(entry.path());
    tmp_ = makeTempDir("quarn-engine");
    fs::create_directories(tmp_ / "www");
    NginxOptions& options = options_;
    options.root = tmp_ / "www";
    options.locations = {
        {"/test_site/", kUser, kPassword, 0, false, ""},
        {"/slow_site/", "", "", kMiB, false, ""},
        {"/norange_site/", "", "", kMiB, true, ""},
        {"/redirect_site/", "", "", 0, false,
         "return 302 http://localhost:$server_port/test_site/sample.bin;"},
        {"/moved_site/", "", "", 0, false, "return 302 /test_site/sample.bin;"},
        {"/open_site/", "", "", 0, false, ""},
        {"/capped_site/", "", "", 4 * kMiB, false, ""},
        // 256 KiB/s a connection: slow even for a request of one piece
        // (nginx sends a second's worth at once).
        {"/crawl_site/", "", "", 256 * 1024, false, ""},
        {"/whole_site/", "", "", 0, true, ""},
        // A request from the file's first byte crawls, any other flies: the
        // connection on the first piece falls behind and the others take over.
        {"/steal_site/", "", "", 0, false,
         "set $quarn_rate 0; if ($http_range ~ \"^bytes=0-\") { set $quarn_rate 1048576; } "
         "limit_rate $quarn_rate;"},
        {"/redirect_open_site/", "", "", 0, false,
         "return 302 http://localhost:$server_port/open_site/sample.bin;"},
        // Two connections per client, as many servers allow; the rest get 503.
        {"/limited_site/", "", "", 4 * kMiB, false, "limit_conn perip 2;"},
        {"/forbidden_site/", "", "", 0, false, "return 403;"},
    };
    // Declares the perip zone that limited_site's limit_conn names; that site cannot be configured
    // without it.
    options.httpExtra = "limit_conn_zone $binary_remote_addr zone=perip:1m;";
    nginx_.start(options);
}

void EngineTest::restartNginx() {
    NginxOptions options = options_;
    // Downloads already carry the old endpoint, so the new nginx must come up on the same port.
    options.port = nginx_.port(); // the download knows it there
    nginx_.stop();
    nginx_.start(options);
}

void EngineTest::TearDown() {
    // The transfer is stopped before nginx so that nothing is still talking to a server being torn
    // down. Cleanup errors are ignored.
    stopDownload();
    nginx_.stop();
    std::error_code ignored;
    fs::remove_all(tmp_, ignored);
}

fs::path EngineTest::mapped(const std::string& windowsPath) const {
    // With the drive layout these tests use, d:\mine\x.bin lands at driveRoot/d/mine/x.bin.
    return drivePath(driveRoot(), windowsPath);
}

std::string EngineTest::serve(const std::string& site, const std::string& name, std::size_t size) {
    // Seeded with the size, so two files of equal size get identical content.
    std::string bytes = sampleBytes(size, static_cast<uint32_t>(size));
    writeFile(tmp_ / "www" / site / name, bytes);
    return bytes;
}

engine::MetalinkFile EngineTest::publishDocument(const std::string& site, const std::string& name,
                                                 const std::string& bytes, int64_t pieceLength) {
    engine::MetalinkFile doc;
    doc.name = name;
    doc.size = static_cast<int64_t>(bytes.size());
    doc.sha256 = engine::sha256(bytes);
    doc.pieceLength = pieceLength;
    // Worked example: 2.5 MiB with 1 MiB pieces gives three piece hashes. substr clamps the last
    // one to the remaining 0.5 MiB.
    for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(pieceLength))
        doc.pieces.push_back(engine::sha256(
            std::string_view(bytes).substr(at, static_cast<std::size_t>(pieceLength))));
    writeFile(tmp_ / "www" / site / (name + ".meta4"), engine::writeMetalink(doc));
    return doc;
}

// Every field not set here keeps the Download default, including the credentials, hash, index and
// local file d:\download\sample.bin.
Download EngineTest::request(const std::string& site, const std::string& name, int64_t size) const {
    Download d;
    d.site = site;
    d.server = nginx_.endpoint();
    d.serverFileName = name;
    d.fileSize = size;
    return d;
}

} // namespace quarn::test
