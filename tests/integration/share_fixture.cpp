/*
 * Helpers for share-server tests: environment settings, a process-wide share port, descriptor and
 * /proc inspection, a parser for raw HTTP answers read off sockets, and ShareServerTest, which
 * fetches through curl. shareSetting stops any download before it changes the environment.
 * sharePort picks the port once, on first use, and share calls it before registering a file so the
 * listen address is set first. readAnswers and fetch both key headers in lower case so lookups
 * ignore case.
 */
#include "tests/integration/share_fixture.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace quarn::test {
namespace {

// Every engine_tests process: whatever test registers first starts the
// share server, and none of them may take the fixed default port.
const bool g_noDefaultSharePort = [] {
    ::setenv("QUARN_SHARE_LISTEN", "127.0.0.1:0", 0);
    // Overwrite 0: a value already in the environment is kept. This runs during static
    // initialisation, before any test.
    return true;
}();

std::string lower(std::string text) {
    // Header names are stored this way: "Content-Length" becomes "content-length".
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

void shareSetting(const char* name, const std::string& value) {
    // Stops first, then overwrites any earlier value.
    stopDownload();
    ::setenv(name, value.c_str(), 1);
}

uint16_t sharePort() {
    // A function-local static: the port is chosen on the first call only, and every later call
    // returns it.
    static const uint16_t port = [] {
        const uint16_t p = freeLoopbackPort();
        shareSetting("QUARN_SHARE_LISTEN", "127.0.0.1:" + std::to_string(p));
        return p;
    }();
    return port;
}

std::string hashFor(int n) {
    char text[40];
    // Zero-padded to 32 hex digits: n = 1 gives "00000000000000000000000000abc001". Those 32
    // characters and the NUL fit in 40.
    std::snprintf(text, sizeof text, "%032x", n + 0xabc000);
    return text;
}

int openDescriptors() {
    int n = 0;
    // The iterator's own descriptor is among those counted, so only differences between calls mean
    // anything.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string otherHost(unsigned n) {
    // n = 0 gives 127.0.0.2.
    return "127.0.0." + std::to_string(2 + n);
}

bool threadAsleep(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        if (readFile(task.path() / "comm") != name + "\n") continue;
        // The state: the field after the ")" that ends the name.
        const std::string stat = readFile(task.path() / "stat");
        // stat reads "pid (name) S ...". The state is two characters after the last ')', found
        // with rfind because the name may hold ')'. Only the first thread with the name is looked
        // at, and 'S' means it is sleeping.
        return stat.size() > stat.rfind(')') + 2 && stat[stat.rfind(')') + 2] == 'S';
    }
    return false;
}

void raiseDescriptorLimit(unsigned needed) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit is raised to the hard one; the test fails if even that is below `needed`.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, needed) << "the hard descriptor limit is too low for a flood";
}

fs::path pseudoFile() {
    for (const char* candidate :
         {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/uevent_seqnum",
          "/sys/kernel/profiling", "/sys/kernel/warn_count", "/sys/power/state"}) {
        std::error_code ec;
        const fs::path path(candidate);
        // A regular file, not a symlink, whose canonical path is itself, that reports a size of
        // 4096 and is readable. An empty path is returned if no candidate qualifies.
        if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::file_size(path, ec) == 4096 &&
            fs::canonical(path, ec) == path && ::access(candidate, R_OK) == 0)
            return path;
    }
    return {};
}

std::string Reply::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Splits back-to-back answers. heads[i] true means answer i is to a HEAD and has no body. Parsing
// stops with complete false at a head not yet ended, at text that is not a status line, or at a
// body shorter than Content-Length, which is kept as received.
Answers readAnswers(const std::string& bytes, const std::vector<bool>& heads) {
    Answers out;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos) {
            out.complete = false;
            break;
        }
        Reply reply;
        std::istringstream lines(bytes.substr(at, end - at));
        std::string line;
        std::getline(lines, line);
        if (line.rfind("HTTP/1.", 0) != 0) {
            out.complete = false;
            break;
        }
        // The status follows the first space: "HTTP/1.1 503 Service Unavailable" gives 503.
        reply.status = std::atoi(line.c_str() + line.find(' ') + 1);
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            reply.headers[lower(line.substr(0, colon))] =
                line.substr(line.find_first_not_of(' ', colon + 1));
        }
        at = end + 4;
        const bool head = out.replies.size() < heads.size() && heads[out.replies.size()];
        const std::size_t length =
            head ? 0 : static_cast<std::size_t>(std::atoll(reply.header("content-length").c_str()));
        if (bytes.size() - at < length) {
            reply.body = bytes.substr(at);
            out.replies.push_back(std::move(reply));
            out.complete = false;
            break;
        }
        reply.body = bytes.substr(at, length);
        at += length;
        out.replies.push_back(std::move(reply));
    }
    return out;
}

void ShareServerTest::SetUp() {
    EngineTest::SetUp();
    // However long load makes a test, no connection meets a limit it did not
    // ask for, and a close it waits for is never the idle limit's. A test of
    // a limit sets its own.
    shareSetting("QUARN_SHARE_IDLE_TIMEOUT_MS", "3600000");
    shareSetting("QUARN_SHARE_HEAD_TIMEOUT_MS", "3600000");
    ASSERT_TRUE(OnPath("curl")) << "curl is not installed (scripts/install-deps.sh)";
}

std::string ShareServerTest::base(uint16_t port) const {
    // Port 0 means the process-wide share port.
    return "http://127.0.0.1:" + std::to_string(port != 0 ? port : sharePort());
}

std::string ShareServerTest::target(const std::string& site, const std::string& hash) {
    return "/" + site + "/" + hash;
}

void ShareServerTest::share(const std::string& hash, const std::string& windowsPath,
                            const std::string& bytes) {
    // Sets QUARN_SHARE_LISTEN to the fixed port before the file is registered.
    sharePort();
    writeFile(mapped(windowsPath), bytes);
    ASSERT_NE(setShareFile2(u16(kSite).c_str(), u16(hash).c_str(), u16(windowsPath).c_str(),
                            static_cast<int64_t>(bytes.size())),
              0);
}

Reply ShareServerTest::fetch(const std::string& path, const std::vector<std::string>& extra,
                             uint16_t port) {
    // Removed first, so a failed curl leaves no earlier reply to be read. -D writes the heads, and
    // --path-as-is sends the path unnormalised.
    const fs::path headers = tmp_ / "reply.headers", body = tmp_ / "reply.body";
    fs::remove(headers);
    fs::remove(body);
    std::vector<std::string> args = {"curl",           "-s", "--path-as-is", "-D",
                                     headers.string(), "-o", body.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base(port) + path);
    Child curl(args, {}, (tmp_ / "curl.out").string());
    EXPECT_EQ(curl.SpawnError(), 0);
    curl.Wait();
    Reply reply;
    std::istringstream lines(readFile(headers));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Each status line clears the headers, so when the header file holds several heads, the
        // last one's status and headers are returned.
        if (line.rfind("HTTP/", 0) == 0) {
            reply.status = std::atoi(line.c_str() + line.find(' ') + 1);
            reply.headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            reply.headers[lower(line.substr(0, colon))] =
                line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    reply.body = readFile(body);
    return reply;
}

} // namespace quarn::test
