// A flash crowd against the physical bound: N downloaders start together on
// one file of S bytes from an origin that can send C bytes/s in all, each
// downloader able to upload U bytes/s to the others. No system finishes
// everyone sooner than T* = max(S / C, N*S / (C + N*U)); the origin alone
// needs N*S / C. Three runs per N, on the same origin and tracker:
//   quarn crowd   N `quarn get --seed` with QUARN_TRACKER (a private
//                 opentracker), each its own share port and QUARN_SHARE_RATE=U;
//   origin only   the same N `quarn get` without a tracker;
//   aria2c swarm  N aria2c on a torrent of the file (mktorrent, 2^k-byte pieces
//                 like the Metalink document's, the origin as web seed, the same
//                 opentracker), --max-overall-upload-limit=U, seeding until all
//                 are done; DHT and local peer discovery off, peer exchange on.
//                 Its web seed pieces are picked at random (--stream-piece-selector
//                 =random, --min-split-size = a piece): with its default, every
//                 aria2c reads the web seed in the same order at the same pace, so
//                 no peer ever holds a piece another lacks and the origin sends
//                 N*S (--aria2c-selector default shows it). Web seed connections
//                 per client at aria2c's default (one).
//
// How the caps hold: C by a token-bucket relay of our own in front of nginx
// (tests/support/rate_relay.h: every connection's bytes to the clients
// together, round-robin, bursts of at most 64 KiB; nginx's own limit_rate is
// per request and lets each one's first second out at once); U by each
// downloader's own limit (QUARN_SHARE_RATE, aria2c's upload limit). Download
// speed is not capped: everything runs on loopback, so the machine's CPU
// (2 shared cores here) is the other bound a run can meet. Every downloader,
// of every mode, runs at nice 10: the origin (relay and nginx) stands for
// another machine, and a crowd that starves it of CPU would make C smaller
// than the C that T* is reckoned with.
//
// Each row: wall time from the first spawn until every downloader is done
// (quarn get: its "complete:" line; aria2c: its --on-bt-download-complete
// hook), checked byte for byte afterwards; that over T*; the relay's bytes to
// clients (headers, .meta4 and the web seed's answers included) over S; the
// median and slowest downloader's own time (from its own spawn); and each
// downloader's speed as a share of the fastest possible, T* / its own time
// (S / its time over S / T*), averaged over the N.
//
//   bench_swarm [--size-mib 64] [--n 8,16,32] [--origin-mbs 8] [--upload-mbs 8]
//               [--piece-size 1048576] [--modes quarn,origin,aria2c]
//               [--aria2c-selector random] [--logs DIR]
//   bench_swarm --size-mib 16 --n 8           (a quick run)
#include "bench/bench_support.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/opentracker_fixture.h"
#include "tests/support/rate_relay.h"
#include "tests/support/sockets.h"

#include <openssl/sha.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace quarn::bench;
using namespace std::chrono_literals;
using quarn::test::Child;
using quarn::test::NginxServer;
using quarn::test::OpentrackerServer;
using quarn::test::RateRelay;

constexpr const char* kSite = "swarm";
constexpr const char* kName = "swarm.bin";
constexpr const char* kHash = "5a4f3e2d1c0b5a4f3e2d1c0b5a4f3e2d";
constexpr double kMiB = 1024.0 * 1024.0;

enum class Mode { crowd, origin, aria2 };
constexpr const char* modeName(Mode m) {
    switch (m) {
    case Mode::crowd: return "quarn crowd";
    case Mode::origin: return "origin only";
    case Mode::aria2: return "aria2c swarm";
    }
    return "";
}

struct Settings {
    int64_t size = 64LL * 1024 * 1024;
    std::vector<int> crowds{8, 16, 32};
    double originRate = 8e6; // bytes per second
    double uploadRate = 8e6;
    int64_t pieceSize = 1 << 20;
    std::vector<Mode> modes{Mode::crowd, Mode::origin, Mode::aria2};
    std::string aria2Selector = "random";
    fs::path logs; // non-empty: each run's outputs and origin log kept here
};

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

Settings parseArguments(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(name + " needs a value (see the header)");
        const std::string value = argv[++i];
        if (name == "--size-mib") {
            s.size = static_cast<int64_t>(std::stod(value) * kMiB);
        } else if (name == "--n") {
            s.crowds.clear();
            for (const std::string& n : splitCommas(value)) s.crowds.push_back(std::stoi(n));
        } else if (name == "--origin-mbs") {
            s.originRate = std::stod(value) * 1e6;
        } else if (name == "--upload-mbs") {
            s.uploadRate = std::stod(value) * 1e6;
        } else if (name == "--piece-size") {
            s.pieceSize = std::stoll(value);
        } else if (name == "--logs") {
            s.logs = value;
        } else if (name == "--aria2c-selector") {
            s.aria2Selector = value;
        } else if (name == "--modes") {
            s.modes.clear();
            for (const std::string& m : splitCommas(value)) {
                if (m == "quarn")
                    s.modes.push_back(Mode::crowd);
                else if (m == "origin")
                    s.modes.push_back(Mode::origin);
                else if (m == "aria2c")
                    s.modes.push_back(Mode::aria2);
                else
                    throw std::runtime_error("--modes takes quarn, origin, aria2c");
            }
        } else {
            throw std::runtime_error("unknown option " + name + " (see the header)");
        }
    }
    // mktorrent takes the piece length as a power of two.
    if (s.pieceSize < 16 * 1024 || (s.pieceSize & (s.pieceSize - 1)) != 0)
        throw std::runtime_error("--piece-size must be a power of two of at least 16384");
    if (s.size <= 0 || s.crowds.empty() || s.originRate <= 0 || s.uploadRate <= 0)
        throw std::runtime_error("sizes, counts and rates must be positive");
    return s;
}

std::string randomBytes(int64_t size) {
    std::mt19937_64 random(static_cast<std::uint64_t>(size));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, bytes.size() - at));
    }
    return bytes;
}

// Where the bencoded value starting at `at` ends (one past its last byte).
std::size_t bencodeEnd(const std::string& b, std::size_t at) {
    if (at >= b.size()) throw std::runtime_error("torrent: truncated");
    const char c = b[at];
    if (c == 'i') {
        const std::size_t e = b.find('e', at);
        if (e == std::string::npos) throw std::runtime_error("torrent: truncated integer");
        return e + 1;
    }
    if (c == 'l' || c == 'd') {
        ++at;
        while (at < b.size() && b[at] != 'e') at = bencodeEnd(b, at);
        if (at >= b.size()) throw std::runtime_error("torrent: truncated list");
        return at + 1;
    }
    const std::size_t colon = b.find(':', at);
    if (colon == std::string::npos || c < '0' || c > '9')
        throw std::runtime_error("torrent: not bencoded");
    return colon + 1 + std::stoull(b.substr(at, colon - at));
}

// The info_hash: SHA-1 of the info dictionary's bytes as the file has them.
std::string infoHash(const fs::path& torrent) {
    const std::string b = quarn::test::readFile(torrent);
    if (b.empty() || b[0] != 'd') throw std::runtime_error("torrent: not a dictionary");
    for (std::size_t at = 1; at < b.size() && b[at] != 'e';) {
        const std::size_t keyEnd = bencodeEnd(b, at);
        const std::string key = b.substr(b.find(':', at) + 1, keyEnd - b.find(':', at) - 1);
        const std::size_t valueEnd = bencodeEnd(b, keyEnd);
        if (key == "info") {
            unsigned char digest[SHA_DIGEST_LENGTH];
            SHA1(reinterpret_cast<const unsigned char*>(b.data() + keyEnd), valueEnd - keyEnd,
                 digest);
            char hex[2 * SHA_DIGEST_LENGTH + 1];
            for (int i = 0; i < SHA_DIGEST_LENGTH; ++i)
                std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
            return hex;
        }
        at = valueEnd;
    }
    throw std::runtime_error("torrent: no info dictionary");
}

void mustRun(std::vector<std::string> args) {
    timedRun(std::move(args));
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Loopback ports nothing listens on, all different.
std::vector<uint16_t> freePorts(int count) {
    std::set<uint16_t> ports;
    for (int tries = 0; static_cast<int>(ports.size()) < count && tries < 100 * count; ++tries)
        ports.insert(quarn::test::freeLoopbackPort());
    if (static_cast<int>(ports.size()) < count) throw std::runtime_error("not enough free ports");
    return {ports.begin(), ports.end()};
}

std::string loadAverage() {
    std::istringstream in(quarn::test::readFile("/proc/loadavg"));
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

// The origin (nginx behind the relay), the tracker and the torrent: the same
// for every run.
struct Stage {
    const Settings& settings;
    BenchDirs dirs{"quarn-bench-swarm"};
    std::string content;
    NginxServer nginx;
    std::unique_ptr<RateRelay> relay;
    OpentrackerServer tracker;
    fs::path torrent;
    fs::path hook;

    explicit Stage(const Settings& s) : settings(s) {
        const fs::path served = dirs.www() / kSite / kName;
        content = randomBytes(s.size);
        quarn::test::writeFile(served, content);
        const std::string document =
            quarn::test::Capture(std::string(QUARN_CLI_BINARY) + " meta '" + served.string() +
                                 "' --piece-size " + std::to_string(s.pieceSize));
        if (document.find("<metalink") == std::string::npos)
            throw std::runtime_error("quarn meta wrote no document");
        quarn::test::writeFile(served.string() + ".meta4", document);

        quarn::test::NginxOptions options;
        options.root = dirs.www();
        options.workerConnections = 4096;
        nginx.start(options);
        relay = std::make_unique<RateRelay>(nginx.port(), s.originRate);

        // The info dictionary (and so the key the tracker must know) does not
        // hold the announce URL: hash a first torrent, start the tracker with
        // that key, then make the real one with its announce URL.
        int log2Piece = 0;
        while ((int64_t{1} << log2Piece) < s.pieceSize) ++log2Piece;
        const std::string webSeed =
            "http://127.0.0.1:" + std::to_string(relay->port()) + "/" + kSite + "/" + kName;
        const auto makeTorrent = [&](const std::string& announce, const fs::path& out) {
            mustRun({"mktorrent", "-d", "-l", std::to_string(log2Piece), "-a", announce, "-w",
                     webSeed, "-o", out.string(), served.string()});
            return infoHash(out);
        };
        const std::string torrentKey =
            makeTorrent("http://127.0.0.1:1/announce", dirs.tmp() / "first.torrent");
        const std::string quarnKey = trimmed(quarn::test::Capture(
            std::string(QUARN_CLI_BINARY) + " key --site " + kSite + " --hash " + kHash));
        tracker.start({quarnKey, torrentKey});
        torrent = dirs.tmp() / "swarm.torrent";
        if (makeTorrent(tracker.announceUrl(), torrent) != torrentKey)
            throw std::runtime_error("the torrent's info_hash changed with its announce URL");

        hook = dirs.tmp() / "done.sh";
        quarn::test::writeFile(hook, "#!/bin/sh\n: > \"$3.done\"\n");
        ::chmod(hook.c_str(), 0755);
        std::fprintf(stderr,
                     "origin nginx :%u behind the relay :%u, opentracker :%u, quarn key %s, "
                     "torrent info_hash %s\n",
                     nginx.port(), relay->port(), tracker.port(), quarnKey.c_str(),
                     torrentKey.c_str());
    }

    std::string origin() const { return "127.0.0.1:" + std::to_string(relay->port()); }
};

struct Downloader {
    std::unique_ptr<Child> child;
    fs::path dir, file, log;
    Clock::time_point spawned;
    double seconds = -1; // from its own spawn to done
    std::size_t logRead = 0;
    bool failed = false;

    bool done() const { return seconds >= 0; }

    // Whether it says it is complete; a quarn get says so in its output.
    bool reportsComplete(Mode mode) {
        if (mode == Mode::aria2) return fs::exists(file.string() + ".done");
        std::error_code none;
        const auto size = static_cast<std::size_t>(fs::file_size(log, none));
        if (none || size <= logRead) return false;
        const std::size_t from = logRead > 16 ? logRead - 16 : 0;
        const std::string tail = quarn::test::readAt(log, static_cast<int64_t>(from), size - from);
        logRead = size;
        return tail.find("complete:") != std::string::npos;
    }
};

std::vector<std::string> commandFor(Mode mode, const Stage& stage, const Downloader& d,
                                    uint16_t port) {
    const Settings& s = stage.settings;
    if (mode == Mode::aria2)
        return {"aria2c",
                "--torrent-file=" + stage.torrent.string(),
                "--dir=" + d.dir.string(),
                "--listen-port=" + std::to_string(port),
                "--max-overall-upload-limit=" + std::to_string(static_cast<int64_t>(s.uploadRate)),
                "--seed-ratio=0.0",
                "--seed-time=100000",
                "--bt-enable-lpd=false",
                "--enable-dht=false",
                "--enable-dht6=false",
                "--enable-peer-exchange=true",
                "--stream-piece-selector=" + s.aria2Selector,
                "--min-split-size=" + std::to_string(std::max<int64_t>(s.pieceSize, 1 << 20)),
                "--on-bt-download-complete=" + stage.hook.string(),
                "--file-allocation=none",
                "--allow-overwrite=true",
                "--auto-file-renaming=false",
                "--summary-interval=0",
                "--console-log-level=warn"};
    std::vector<std::string> args = {
        QUARN_CLI_BINARY, "get",          "--server", stage.origin(),
        "--site",         kSite,          "--file",   kName,
        "--hash",         kHash,          "--size",   std::to_string(s.size),
        "--out",          d.file.string()};
    if (mode == Mode::crowd) args.emplace_back("--seed");
    return args;
}

std::vector<std::string> environmentFor(Mode mode, const Stage& stage, uint16_t port) {
    if (mode == Mode::aria2) return {};
    std::vector<std::string> env = {
        "QUARN_SHARE_LISTEN=127.0.0.1:" + std::to_string(port),
        "QUARN_SHARE_RATE=" + std::to_string(static_cast<int64_t>(stage.settings.uploadRate))};
    if (mode == Mode::crowd) env.push_back("QUARN_TRACKER=" + stage.tracker.announceUrl());
    // Every downloader here asks from 127.0.0.1: the share server's limit
    // per client address would count N hosts as one.
    env.push_back("QUARN_SHARE_PER_ADDRESS=1024");
    return env;
}

struct Row {
    Mode mode = Mode::crowd;
    bool ran = false;
    double wall = 0;
    double originBytes = 0;
    std::vector<double> times; // of those done
    int exact = 0;
    int n = 0;
    int originRequests = 0;
    std::string trouble; // what went wrong, if anything
};

int accessLines(const NginxServer& nginx) {
    const std::string log = nginx.accessLog();
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

// Each downloader's output and the origin's log lines of one run, for a
// look at who fetched what.
void keepLogs(const fs::path& to, Mode mode, int n, const std::vector<Downloader>& crowd,
              const NginxServer& nginx, int requestsBefore) {
    std::string name = std::string(modeName(mode)) + "-N" + std::to_string(n);
    std::replace(name.begin(), name.end(), ' ', '-');
    const fs::path dir = to / name;
    fs::create_directories(dir);
    for (std::size_t i = 0; i < crowd.size(); ++i)
        fs::copy_file(crowd[i].log, dir / ("downloader-" + std::to_string(i) + ".log"),
                      fs::copy_options::overwrite_existing);
    std::istringstream in(nginx.accessLog());
    std::string lines;
    int at = 0;
    for (std::string line; std::getline(in, line); ++at)
        if (at >= requestsBefore) lines += line + "\n";
    quarn::test::writeFile(dir / "origin-access.log", lines);
}

Row runOnce(Mode mode, int n, Stage& stage, double bound) {
    const Settings& s = stage.settings;
    Row row;
    row.mode = mode;
    row.ran = true;
    row.n = n;
    const fs::path runDir = stage.dirs.tmp() / "run";
    fs::remove_all(runDir);
    const std::vector<uint16_t> ports = freePorts(n);
    std::vector<Downloader> crowd(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Downloader& d = crowd[static_cast<std::size_t>(i)];
        d.dir = runDir / std::to_string(i);
        fs::create_directories(d.dir);
        d.file = d.dir / kName;
        d.log = d.dir / "log";
    }
    std::fprintf(stderr, "%s, N=%d: starting (load %s)\n", modeName(mode), n,
                 loadAverage().c_str());
    const int64_t originBefore = stage.relay->bytesDown();
    const int requestsBefore = accessLines(stage.nginx);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        Downloader& d = crowd[static_cast<std::size_t>(i)];
        const uint16_t port = ports[static_cast<std::size_t>(i)];
        d.spawned = Clock::now();
        std::vector<std::string> command = {"nice", "-n", "10"};
        for (std::string& arg : commandFor(mode, stage, d, port)) command.push_back(std::move(arg));
        d.child = std::make_unique<Child>(std::move(command), environmentFor(mode, stage, port),
                                          d.log.string());
        if (d.child->SpawnError() != 0)
            throw std::runtime_error(std::string("cannot run ") + commandFor(mode, stage, d, 0)[0]);
    }
    // Generous: three times what the origin alone would take, and a minute.
    const auto deadline =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                 3.0 * n * static_cast<double>(s.size) / s.originRate + 60));
    auto reported = t0;
    int done = 0, failed = 0;
    while (done + failed < n && Clock::now() < deadline) {
        for (Downloader& d : crowd) {
            if (d.done() || d.failed) continue;
            if (d.reportsComplete(mode)) {
                d.seconds = secondsSince(d.spawned);
                ++done;
            } else if (!d.child->Alive()) {
                d.failed = true;
                ++failed;
            }
        }
        if (Clock::now() - reported >= 5s) {
            reported = Clock::now();
            std::fprintf(stderr, "  %5.1f s: %d of %d done, origin sent %.1f S\n", secondsSince(t0),
                         done, n,
                         static_cast<double>(stage.relay->bytesDown() - originBefore) /
                             static_cast<double>(s.size));
        }
        std::this_thread::sleep_for(20ms);
    }
    row.wall = secondsSince(t0);
    row.originBytes = static_cast<double>(stage.relay->bytesDown() - originBefore);
    if (done + failed < n)
        row.trouble += "deadline passed with " + std::to_string(n - done - failed) + " not done; ";
    for (const Downloader& d : crowd)
        if (d.failed)
            row.trouble += "downloader " + std::to_string(&d - crowd.data()) +
                           " ended early: " + trimmed(quarn::test::readFile(d.log)).substr(0, 200) +
                           "; ";

    // Seeders stop only now that everyone is done.
    for (Downloader& d : crowd) d.child->Signal(SIGTERM);
    for (Downloader& d : crowd) d.child->Wait();
    row.originRequests = accessLines(stage.nginx) - requestsBefore;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        const Downloader& d = crowd[i];
        if (!d.done()) continue;
        row.times.push_back(d.seconds);
        std::ifstream in(d.file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes == stage.content)
            ++row.exact;
        else
            row.trouble += "downloader " + std::to_string(i) + " complete but not exact; ";
    }
    if (!s.logs.empty()) keepLogs(s.logs, mode, n, crowd, stage.nginx, requestsBefore);
    fs::remove_all(runDir);
    std::fprintf(stderr, "  done in %.1f s (%.2f T*), origin %.2f S, %d/%d exact\n", row.wall,
                 row.wall / bound, row.originBytes / static_cast<double>(s.size), row.exact, n);
    return row;
}

void printTable(const Settings& s, int n, double bound, const std::vector<Row>& rows) {
    const double mib = static_cast<double>(s.size) / kMiB;
    std::printf("\nN=%d  S=%.0f MiB  C=%.1f MB/s  U=%.1f MB/s  pieces %lld KiB  T*=%.2f s  "
                "(origin alone: N*S/C=%.1f s)\n",
                n, mib, s.originRate / 1e6, s.uploadRate / 1e6,
                static_cast<long long>(s.pieceSize / 1024), bound,
                n * static_cast<double>(s.size) / s.originRate);
    std::printf("%-13s %8s %7s %9s %9s %9s %8s %6s %8s\n", "", "wall s", "/T*", "origin/S",
                "median s", "slowest s", "share", "exact", "requests");
    for (const Row& r : rows) {
        if (!r.ran) continue;
        double share = 0;
        for (double t : r.times) share += bound / t;
        share = r.times.empty() ? 0 : share / static_cast<double>(r.n);
        const double slowest =
            r.times.empty() ? 0 : *std::max_element(r.times.begin(), r.times.end());
        std::printf("%-13s %8.1f %7.2f %9.2f %9.1f %9.1f %8.2f %3d/%-2d %8d\n", modeName(r.mode),
                    r.wall, r.wall / bound, r.originBytes / static_cast<double>(s.size),
                    median(r.times), slowest, share, r.exact, r.n, r.originRequests);
        if (!r.trouble.empty()) std::printf("  %s: %s\n", modeName(r.mode), r.trouble.c_str());
    }
    const auto find = [&](Mode m) -> const Row* {
        for (const Row& r : rows)
            if (r.ran && r.mode == m) return &r;
        return nullptr;
    };
    const Row* quarn = find(Mode::crowd);
    const Row* aria = find(Mode::aria2);
    if (quarn && aria)
        std::printf("quarn/aria2c: time %.2f, origin bytes %.2f\n", quarn->wall / aria->wall,
                    quarn->originBytes / aria->originBytes);
    std::fflush(stdout);
}

void run(const Settings& s) {
    ::unsetenv("QUARN_TRACKER");
    ::unsetenv("QUARN_PEERS");
    for (const char* tool : {"aria2c", "mktorrent"})
        if (!quarn::test::OnPath(tool))
            throw std::runtime_error(std::string(tool) +
                                     " is not installed (scripts/install-deps.sh)");
    Stage stage(s);
    std::printf("share = T* / a downloader's own time, averaged over the N (1 = as fast as "
                "physically possible); origin/S = relay bytes to clients over the file size; "
                "requests = origin requests in nginx's log\n");
    for (const int n : s.crowds) {
        const double size = static_cast<double>(s.size);
        const double bound =
            std::max(size / s.originRate, n * size / (s.originRate + n * s.uploadRate));
        std::vector<Row> rows;
        for (const Mode m : s.modes) rows.push_back(runOnce(m, n, stage, bound));
        printTable(s, n, bound, rows);
    }
}

} // namespace

int main(int argc, char** argv) {
    try {
        run(parseArguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_swarm: %s\n", e.what());
        return 1;
    }
    return 0;
}
