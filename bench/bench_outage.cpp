// Downloads that outlive an outage: `quarn get`, aria2c and curl fetch the
// same 200 MB file from nginx at 10 MB/s per download, each with its own
// patience, while nginx is killed for 5 s or 25 s, or answers 503 for 20 s,
// once about 100 MB have crossed the wire; and once without a fault.
//
// For each run: the wall time from spawn to a byte-exact file (size and
// SHA-256 against the served file), whether the client got there by itself
// (else the bench starts it again, as a person would, once the server is
// back), and the bytes nginx put on the wire beyond the file: response
// headers and bodies, from a log of the bench's own that outlives every
// restart, plus, for a connection cut by the kill (nginx logs no line for
// it), what the kernel says the client acknowledged on it.
//
// The cap is nginx's limit_rate per connection: 10 MB/s, and every client
// uses one connection (quarn get with QUARN_CONNECTIONS=1, aria2c -x1 -s1,
// curl); a last row has quarn get with its default four connections at
// 2.5 MB/s each, the same 10 MB/s per download.
//
//   bench_outage      (one round, about eleven minutes)
#include "bench/bench_support.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/ports.h"

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace quarn::bench;
using namespace std::chrono_literals;
using quarn::test::NginxOptions;
using quarn::test::NginxServer;

constexpr int64_t kSize = 200 * 1000 * 1000;
constexpr int64_t kRate = 10 * 1000 * 1000; // bytes per second per download
// Wire bytes of the run when the fault comes; nginx's limit_rate lets a
// connection run a second ahead into the socket buffers, so what they hold
// (up to a second's worth) still reaches the client after the cut.
constexpr int64_t kFaultAt = kSize / 2;
constexpr const char* kName = "outage.bin";
constexpr int kMostLaunches = 3;

enum class Fault { none, kill, unavailable };

struct Scenario {
    const char* name;
    Fault fault;
    std::chrono::seconds length;
};

constexpr Scenario kScenarios[] = {
    {"no outage", Fault::none, 0s},
    {"killed 5 s", Fault::kill, 5s},
    {"killed 25 s", Fault::kill, 25s},
    {"503 for 20 s", Fault::unavailable, 20s},
};

enum class Program { quarn, aria2c, curl };

struct Client {
    const char* name;
    Program program;
    int connections;
    const char* site; // its location: the per-connection rate makes 10 MB/s
};

constexpr Client kClients[] = {
    {"quarn get", Program::quarn, 1, "one"},
    {"aria2c", Program::aria2c, 1, "one"},
    {"curl", Program::curl, 1, "one"},
    {"quarn get x4", Program::quarn, 4, "four"},
};

// Bytes that do not compress or repeat, so a byte from the wrong place shows.
void writeRandomFile(const fs::path& path, int64_t size) {
    fs::create_directories(path.parent_path());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"),
                                                        std::fclose);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    std::mt19937_64 random(static_cast<std::uint64_t>(size));
    std::vector<std::uint64_t> block(1 << 16);
    for (int64_t left = size; left > 0;) {
        for (auto& word : block) word = random();
        const auto n = static_cast<std::size_t>(
            std::min<int64_t>(left, static_cast<int64_t>(block.size() * sizeof block[0])));
        if (std::fwrite(block.data(), 1, n, out.get()) != n)
            throw std::runtime_error("short write");
        left -= static_cast<int64_t>(n);
    }
}

std::string sha256Of(const fs::path& path) {
    const std::string out = quarn::test::Capture("sha256sum '" + path.string() + "' 2>/dev/null");
    return out.size() >= 64 ? out.substr(0, 64) : std::string();
}

// nginx on one port for the whole run, killed and started again there, and
// what it put on the wire for the current client run.
class Origin {
public:
    Origin(fs::path root, fs::path wireLog) : root_(std::move(root)), wireLog_(std::move(wireLog)) {
        start(false); // a free loopback port, kept from here on
        port_ = nginx_.port();
    }

    std::string endpoint() const { return nginx_.endpoint(); }
    uint16_t port() const { return port_; }

    // Every request answered 503 when `unavailable`.
    void start(bool unavailable) {
        NginxOptions options;
        options.root = root_;
        options.port = port_;
        options.httpExtra = "log_format wire '$remote_port $status $bytes_sent \"$request\"';";
        // A location's own log replaces the fixture's, and this one lives
        // outside nginx's prefix, which every start makes anew.
        std::string extra = "access_log " + wireLog_.string() + " wire;";
        if (unavailable) extra += " return 503;";
        options.locations = {{"/one/", "", "", kRate, false, extra},
                             {"/four/", "", "", kRate / 4, false, extra}};
        nginx_.start(options);
        startedAt_ = logSize();
    }

    // The outage's first instant: nginx frozen, so nothing more is sent,
    // what its open connections carried counted, then killed.
    void cut() {
        const std::vector<quarn::test::PortHolder> holders = quarn::test::portListeners(port_);
        // nginx runs in a process group of its own (the fixture's kill uses it too).
        const pid_t group = holders.empty() ? -1 : ::getpgid(holders.front().pid);
        if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGSTOP);
        // What the socket buffers held still reaches the client.
        std::map<uint16_t, int64_t> open = connections();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(20ms);
            std::map<uint16_t, int64_t> now = connections();
            if (now == open) break;
            open = std::move(now);
        }
        nginx_.kill();
        for (const auto& [clientPort, bytes] : open) {
            const int64_t unlogged = bytes - loggedOn(clientPort);
            if (unlogged > 0) {
                cutBytes_ += unlogged;
                ++cutRequests_;
            }
        }
    }

    void beginRun() {
        runFrom_ = logSize();
        cutBytes_ = 0;
        cutRequests_ = 0;
    }

    // Bytes on the wire in this run so far, the open connections included.
    int64_t wireBytes() const {
        int64_t total = cutBytes_;
        for (const Logged& l : logged(runFrom_)) total += l.bytes;
        for (const auto& [clientPort, bytes] : connections())
            total += std::max<int64_t>(0, bytes - loggedOn(clientPort));
        return total;
    }

    int requests() const { return static_cast<int>(logged(runFrom_).size()) + cutRequests_; }

    // Until nginx has logged what the client's closed connections carried.
    void settle() const {
        const auto until = Clock::now() + 2s;
        while (!connections().empty() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    }

private:
    struct Logged {
        uint16_t clientPort = 0;
        int status = 0;
        int64_t bytes = 0; // headers and body
    };

    std::uintmax_t logSize() const {
        std::error_code none;
        const std::uintmax_t size = fs::file_size(wireLog_, none);
        return none ? 0 : size;
    }

    std::vector<Logged> logged(std::uintmax_t from) const {
        const std::uintmax_t size = logSize();
        std::vector<Logged> lines;
        if (size <= from) return lines;
        std::istringstream in(quarn::test::readAt(wireLog_, static_cast<std::int64_t>(from),
                                                  static_cast<std::size_t>(size - from)));
        for (std::string line; std::getline(in, line);) {
            Logged l;
            long long bytes = 0;
            if (std::sscanf(line.c_str(), "%hu %d %lld", &l.clientPort, &l.status, &bytes) == 3) {
                l.bytes = bytes;
                lines.push_back(l);
            }
        }
        return lines;
    }

    // What this nginx logged of a connection: answers it finished on it.
    int64_t loggedOn(uint16_t clientPort) const {
        int64_t total = 0;
        for (const Logged& l : logged(std::max(runFrom_, startedAt_)))
            if (l.clientPort == clientPort) total += l.bytes;
        return total;
    }

    // nginx's connections by the client's port: the bytes the client has
    // acknowledged (headers and bodies, retransmissions once).
    std::map<uint16_t, int64_t> connections() const {
        std::map<uint16_t, int64_t> open;
        std::istringstream in(
            quarn::test::Capture("ss -tinHO 'sport = :" + std::to_string(port_) + "' 2>/dev/null"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string field; fields >> field;) f.push_back(field);
            if (f.size() < 5) continue;
            const auto colon = f[4].rfind(':');
            if (colon == std::string::npos) continue;
            const auto clientPort = static_cast<uint16_t>(std::stoul(f[4].substr(colon + 1)));
            int64_t acked = 0;
            for (const std::string& field : f)
                if (field.rfind("bytes_acked:", 0) == 0) acked = std::stoll(field.substr(12));
            open[clientPort] = acked;
        }
        return open;
    }

    fs::path root_;
    fs::path wireLog_;
    NginxServer nginx_;
    uint16_t port_ = 0;
    std::uintmax_t startedAt_ = 0; // where this nginx's lines begin
    std::uintmax_t runFrom_ = 0;   // where this client run's lines begin
    int64_t cutBytes_ = 0;
    int cutRequests_ = 0;
};

struct Result {
    double seconds = 0;
    bool survived = true; // completed without being started again
    int launches = 0;
    bool exact = false;
    bool timedOut = false;
    int64_t extraBytes = 0;
    int requests = 0;
};

std::vector<std::string> commandFor(const Client& c, const Origin& origin, const fs::path& out) {
    const std::string url = "http://" + origin.endpoint() + "/" + c.site + "/" + kName;
    switch (c.program) {
    case Program::quarn:
        return {QUARN_CLI_BINARY, "get",         "--server", origin.endpoint(),
                "--site",         c.site,        "--file",   kName,
                "--hash",         sample::kHash, "--size",   std::to_string(kSize),
                "--out",          out.string()};
    case Program::aria2c:
        return {"aria2c",
                "-x1",
                "-s1",
                "--max-tries=0",
                "--retry-wait=2",
                "--allow-overwrite=true",
                "--auto-file-renaming=false",
                "--file-allocation=none",
                "--summary-interval=0",
                "--show-console-readout=false",
                "-d",
                out.parent_path().string(),
                "-o",
                out.filename().string(),
                url};
    case Program::curl:
        return {"curl", "-sS", "-f", "--retry",    "10", "--retry-all-errors",
                "-C",   "-",   "-o", out.string(), url};
    }
    return {};
}

void removeOutputs(const fs::path& out) {
    for (const char* suffix : {"", ".part", ".part.map", ".aria2"})
        fs::remove(out.string() + suffix);
}

std::string lastLines(const fs::path& log, std::size_t count) {
    const std::string text = quarn::test::readFile(log);
    std::size_t at = text.size();
    for (std::size_t n = 0; n <= count && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

Result runClient(Origin& origin, const Client& c, const Scenario& s, const fs::path& out,
                 const fs::path& logDir, const std::string& servedHash) {
    removeOutputs(out);
    origin.beginRun();
    Result r;
    const std::vector<std::string> env = {"QUARN_CONNECTIONS=" + std::to_string(c.connections)};
    const auto logFor = [&](int launch) {
        return logDir / (std::string(c.name) + " - " + s.name + " - " + std::to_string(launch));
    };
    const auto t0 = Clock::now();
    const auto deadline = t0 + 4 * (std::chrono::seconds(kSize / kRate) + s.length);
    const auto launch = [&] {
        auto child = std::make_unique<quarn::test::Child>(commandFor(c, origin, out), env,
                                                          logFor(++r.launches).string());
        if (child->SpawnError() != 0)
            throw std::runtime_error(std::string("cannot run ") + commandFor(c, origin, out)[0]);
        return child;
    };
    enum class Phase { before, during, after };
    Phase phase = s.fault == Fault::none ? Phase::after : Phase::before;
    Clock::time_point faultEnds;
    std::unique_ptr<quarn::test::Child> child = launch();
    bool relaunch = false;
    for (;;) {
        const auto now = Clock::now();
        if (child && !child->Alive()) {
            const int status = child->Wait();
            child.reset();
            if (status == 0) break;
            r.survived = false;
            std::fprintf(stderr, "  %s gave up after %.1f s: %s", c.name, secondsSince(t0),
                         lastLines(logFor(r.launches), 2).c_str());
            relaunch = true;
        }
        if (phase == Phase::before && origin.wireBytes() >= kFaultAt) {
            origin.cut();
            if (s.fault == Fault::unavailable) origin.start(true);
            faultEnds = Clock::now() + s.length;
            phase = Phase::during;
        } else if (phase == Phase::during && now >= faultEnds) {
            if (s.fault == Fault::unavailable) origin.cut();
            origin.start(false);
            phase = Phase::after;
        }
        if (relaunch && phase != Phase::during) {
            if (r.launches >= kMostLaunches) break;
            child = launch();
            relaunch = false;
        }
        if (now > deadline) {
            r.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    r.seconds = secondsSince(t0);
    if (child) {
        child->Signal(SIGKILL);
        child->Wait();
    }
    if (phase == Phase::during) { // the next run needs the server as it was
        if (s.fault == Fault::unavailable) origin.cut();
        origin.start(false);
    }
    origin.settle();
    r.extraBytes = origin.wireBytes() - kSize;
    r.requests = origin.requests();
    std::error_code none;
    r.exact = !r.timedOut && static_cast<int64_t>(fs::file_size(out, none)) == kSize && !none &&
              sha256Of(out) == servedHash;
    removeOutputs(out);
    return r;
}

void printRow(const Client& c, const Scenario& s, const Result& r) {
    char survived[32];
    std::snprintf(survived, sizeof survived, r.survived ? "yes" : "no, %d starts", r.launches);
    std::printf("%-13s %-13s %7.1f s  %-5s %-14s %8d %14lld%s\n", s.name, c.name, r.seconds,
                r.exact ? "yes" : "NO", survived, r.requests, static_cast<long long>(r.extraBytes),
                r.timedOut ? "  (deadline)" : "");
    std::fflush(stdout);
}

void run(int /*rounds*/) {
    const BenchDirs dirs("quarn-bench-outage");
    const fs::path served = dirs.www() / "one" / kName;
    writeRandomFile(served, kSize);
    fs::create_directories(dirs.www() / "four");
    fs::create_hard_link(served, dirs.www() / "four" / kName);
    const std::string servedHash = sha256Of(served);
    if (servedHash.empty()) throw std::runtime_error("sha256sum did not hash the served file");
    const fs::path logDir = dirs.tmp() / "logs";
    fs::create_directories(logDir);
    const fs::path out = dirs.tmp() / "out" / kName;
    fs::create_directories(out.parent_path());

    Origin origin(dirs.www(), dirs.tmp() / "wire.log");
    std::printf("%lld bytes from nginx on %s at %lld MB/s per download (limit_rate per "
                "connection: one connection each, quarn get x4 four at a quarter); the fault "
                "comes at %lld MB on the wire\n",
                static_cast<long long>(kSize), origin.endpoint().c_str(),
                static_cast<long long>(kRate / 1000000),
                static_cast<long long>(kFaultAt / 1000000));
    std::printf("extra bytes: what nginx sent (headers and bodies; a connection cut by the kill "
                "as its client acknowledged it) beyond the file\n");
    std::printf("%-13s %-13s %9s  %-5s %-14s %8s %14s\n", "scenario", "client", "wall", "exact",
                "by itself", "requests", "extra bytes");
    std::fflush(stdout);

    std::map<std::string, std::map<std::string, Result>> results;
    for (const Scenario& s : kScenarios)
        for (const Client& c : kClients) {
            const Result r = runClient(origin, c, s, out, logDir, servedHash);
            results[s.name][c.name] = r;
            printRow(c, s, r);
        }

    std::printf("\nquarn get (one connection) against aria2c and curl\n");
    for (const Scenario& s : kScenarios) {
        const auto& row = results[s.name];
        const Result &q = row.at("quarn get"), &a = row.at("aria2c"), &k = row.at("curl"),
                     &q4 = row.at("quarn get x4");
        std::printf("%-13s time quarn / aria2c %.2f (target <= 1.1), / curl %.2f, x4 / aria2c "
                    "%.2f; extra bytes quarn %lld, aria2c %lld, curl %lld, x4 %lld: quarn below "
                    "both %s\n",
                    s.name, q.seconds / a.seconds, q.seconds / k.seconds, q4.seconds / a.seconds,
                    static_cast<long long>(q.extraBytes), static_cast<long long>(a.extraBytes),
                    static_cast<long long>(k.extraBytes), static_cast<long long>(q4.extraBytes),
                    q.extraBytes < a.extraBytes && q.extraBytes < k.extraBytes ? "yes" : "no");
    }
}

} // namespace

int main(int argc, char** argv) {
    return benchMain("bench_outage", argc, argv, 1, run);
}
