// Segmented downloads in one run: the engine with 1, 4 and 16 connections
// against nginx capping each connection at 20 MB/s, beside aria2c with 4 and
// 16 on the same file; a slow and a trickling peer beside a server giving
// 4 MB/s per connection, against the same download without them; a server
// allowing two connections per client, 4 asked for, against one and against
// aria2c; then the full sample on plain loopback, 4 connections against one,
// where segmenting cannot help and must not hurt.
//
//   bench_segments [rounds]      (default 3)
#include "bench/bench_support.h"
#include "libquarn/metalink/metalink.h"
#include "tests/support/environment.h"
#include "tests/support/files.h"
#include "tests/support/nginx_fixture.h"
#include "tests/support/range_peer.h"

#include <cstdio>
#include <map>

namespace {

using namespace quarn::bench;
using quarn::test::NginxServer;

// At 20 MB/s per connection, one connection needs about 10 s for this file, and four need about
// 2.5 s if each holds its cap.
constexpr int64_t kCappedSize = 200 * 1000 * 1000;
// The limited site serves this size too, where two connections at 4 MB/s each give about 8 s.
constexpr int64_t kPeerSize = 64 * 1000 * 1000;    // about 4 s at 4 x 4 MB/s
constexpr int64_t kSampleSize = sample::kFileSize; // the console's sample file
// One engine download with `connections`; seconds to completion.
double engineRound(const BenchDirs& dirs, const std::string& server, const std::string& site,
                   int64_t size, int connections, const std::string& peers = "") {
    // Changed, and put back, only while no transfer runs.
    const quarn::test::ScopedEnv setting("QUARN_CONNECTIONS", std::to_string(connections).c_str(),
                                         [] { stopDownload(); });
    // Declared after the connection count, so this guard is destroyed first and its variable is
    // put back first; the plain rows pass an empty peers string.
    const quarn::test::ScopedEnv peerList("QUARN_PEERS", peers.c_str(), [] { stopDownload(); });
    // Every engine round writes to this one path, and the file is removed after each round so the
    // next round does not find it there.
    const fs::path target = dirs.benchFile("engine.bin");
    // The served name is sample.bin on every site; only the site and the expected size change
    // between rows.
    const double seconds = engineDownload(EngineJob{server, site, "sample.bin", size}, target);
    fs::remove(target);
    return seconds;
}

// The connections per server and the splits are both set to `connections`, with 1 MiB as the
// smallest split; the result is timedRun's wall time for the whole process.
double aria2Round(const std::string& url, const fs::path& dir, int connections) {
    const std::string n = std::to_string(connections);
    const double seconds =
        timedRun({"aria2c", "-q", "-x" + n, "-s" + n, "-k1M", "--allow-overwrite=true",
                  "--file-allocation=none", "--auto-file-renaming=false", "-d", dir.string(), "-o",
                  "aria2.bin", url});
    // aria2c writes a fixed name in `dir`, which is removed so every round downloads from scratch.
    fs::remove(dir / "aria2.bin");
    return seconds;
}

// Random bytes with their document beside them, so peers can be checked.
std::string publishedFile(const fs::path& file, int64_t size) {
    // The whole file is held in memory (64 MB for the peer rows), because the returned string is
    // also what the range peers serve.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // A fixed seed gives the same bytes on every run; each byte is the low 8 bits of the state
    // after three shift-xor steps.
    uint64_t x = 88172645463325252ULL;
    for (char& b : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<char>(x);
    }
    quarn::test::writeFile(file, bytes);
    quarn::engine::MetalinkFile doc;
    doc.name = file.filename().string();
    doc.size = size;
    // The whole-file hash plus one hash per pieceLength slice let each peer's bytes be checked
    // piece by piece.
    doc.sha256 = quarn::engine::sha256(bytes);
    doc.pieceLength = quarn::engine::kDefaultPieceLength;
    // When size is not a multiple of pieceLength, substr clamps the last slice to the bytes left,
    // so that piece is shorter.
    for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(doc.pieceLength))
        doc.pieces.push_back(quarn::engine::sha256(
            std::string_view(bytes).substr(at, static_cast<std::size_t>(doc.pieceLength))));
    // The document goes beside the file as its name plus .meta4, the form publishDocument in
    // bench_engine writes too.
    quarn::test::writeFile(file.string() + ".meta4", quarn::engine::writeMetalink(doc));
    return bytes;
}

// A slow and a trickling peer beside a server giving 4 MB/s per connection.
void peerRows(const BenchDirs& dirs, const std::string& server, const std::string& bytes,
              int rounds) {
    using quarn::test::PeerBehaviour;
    using quarn::test::RangePeer;
    std::map<std::string, std::vector<double>> t;
    for (int r = 0; r < rounds; ++r) {
        // All three cases run in each round, so a slow moment on the machine tends to hit every
        // case in that round.
        t["alone"].push_back(engineRound(dirs, server, "peer_site", kPeerSize, 4));
        // Each peer is built and destroyed within its round, so every download sees a fresh peer,
        // reached through QUARN_PEERS.
        RangePeer slow(PeerBehaviour{bytes, 100 * 1000});
        t["slow"].push_back(engineRound(dirs, server, "peer_site", kPeerSize, 4, slow.endpoint()));
        RangePeer trickle(PeerBehaviour{bytes, 0, 3500 * 1000});
        t["trickle"].push_back(
            engineRound(dirs, server, "peer_site", kPeerSize, 4, trickle.endpoint()));
    }
    std::printf("peers: %lld bytes, server 4 MB/s per connection, 4 connections (median)\n",
                static_cast<long long>(kPeerSize));
    // The ratios compare medians: for example, 4.0 s alone and 4.6 s with the slow peer give 1.15,
    // inside the 1.25 target.
    std::printf("  server alone %.2f s; with a 100 KB/s peer %.2f s, ratio %.2f (target <= 1.25); "
                "with a trickling peer %.2f s, ratio %.2f (target <= 1.25)\n",
                median(t["alone"]), median(t["slow"]), median(t["slow"]) / median(t["alone"]),
                median(t["trickle"]), median(t["trickle"]) / median(t["alone"]));
}

// nginx allowing two connections per client, each at 4 MB/s.
void limitedRows(const BenchDirs& dirs, const std::string& server, int rounds) {
    // Only aria2c uses this URL; the engine gets the server and the site separately.
    const std::string url = "http://" + server + "/limited_site/sample.bin";
    std::map<std::string, std::vector<double>> t;
    for (int r = 0; r < rounds; ++r) {
        t["engine x1"].push_back(engineRound(dirs, server, "limited_site", kPeerSize, 1));
        t["engine x4"].push_back(engineRound(dirs, server, "limited_site", kPeerSize, 4));
        t["aria2c x4"].push_back(aria2Round(url, dirs.tmp(), 4));
    }
    // MB/s is derived from the median seconds: 64 MB in 8 s is 8.0 MB/s.
    const auto mbs = [&](const char* name) { return kPeerSize / 1e6 / median(t[name]); };
    std::printf("limit_conn 2, 4 MB/s per connection: engine x1 %.1f MB/s, x4 %.1f MB/s, aria2c x4 "
                "%.1f MB/s\n",
                mbs("engine x1"), mbs("engine x4"), mbs("aria2c x4"));
    // With only two connections allowed at 4 MB/s each, x4 can reach at most twice x1, so the 1.8
    // target allows 10% loss.
    std::printf("  engine x4 / x1: %.2f (target >= 1.8); engine x4 / aria2c x4: %.2f (target >= "
                "1.0)\n",
                mbs("engine x4") / mbs("engine x1"), mbs("engine x4") / mbs("aria2c x4"));
}

void run(int rounds) {
    const BenchDirs dirs("quarn-bench-segments");
    // Sparse files read back as zeros, which is enough where no content is checked; the peer site
    // needs real bytes and its document.
    makeSparseFile(dirs.www() / "capped_site" / "sample.bin", kCappedSize);
    makeSparseFile(dirs.www() / "plain_site" / "sample.bin", kSampleSize);
    makeSparseFile(dirs.www() / "limited_site" / "sample.bin", kPeerSize);
    const std::string peerBytes = publishedFile(dirs.www() / "peer_site" / "sample.bin", kPeerSize);

    NginxServer nginx;
    quarn::test::NginxOptions options;
    options.root = dirs.www();
    // This declares the per-address zone that limit_conn on /limited_site/ counts connections in.
    options.httpExtra = "limit_conn_zone $binary_remote_addr zone=perip:1m;";
    // The rates are in bytes per second, so 20 * 1000 * 1000 is the 20 MB/s the printouts report.
    options.locations = {{"/capped_site/", "", "", 20 * 1000 * 1000, false, ""},
                         {"/peer_site/", "", "", 4 * 1000 * 1000, false, ""},
                         {"/limited_site/", "", "", 4 * 1000 * 1000, false, "limit_conn perip 2;"}};
    nginx.start(options);
    const std::string server = nginx.endpoint();
    const std::string capped = "http://" + server + "/capped_site/sample.bin";

    std::printf("capped: %lld bytes, 20 MB/s per connection, %d rounds (median)\n",
                static_cast<long long>(kCappedSize), rounds);
    std::map<std::string, std::vector<double>> times;
    // In each round, every engine connection count runs before both aria2c counts, all on the same
    // capped file.
    for (int r = 0; r < rounds; ++r) {
        for (const int n : {1, 4, 16})
            times["engine x" + std::to_string(n)].push_back(
                engineRound(dirs, server, "capped_site", kCappedSize, n));
        for (const int n : {4, 16})
            times["aria2c x" + std::to_string(n)].push_back(aria2Round(capped, dirs.tmp(), n));
    }
    // 200 MB in 2.5 s is 80 MB/s.
    const auto mbs = [&](const std::string& name) {
        return kCappedSize / 1e6 / median(times[name]);
    };
    for (const char* name : {"engine x1", "engine x4", "engine x16", "aria2c x4", "aria2c x16"})
        std::printf("  %-11s %6.2f s  %7.1f MB/s\n", name, median(times[name]), mbs(name));
    // Four connections capped at 20 MB/s can at most reach four times one, so the 3.6 target
    // allows 10% loss.
    std::printf("engine x4 / engine x1:  %.2f (target >= 3.6)\n",
                mbs("engine x4") / mbs("engine x1"));
    std::printf("engine x4 / aria2c x4:  %.2f (target >= 1.0)\n",
                mbs("engine x4") / mbs("aria2c x4"));
    std::printf("engine x16 / aria2c x16: %.2f (target >= 1.0)\n",
                mbs("engine x16") / mbs("aria2c x16"));

    peerRows(dirs, server, peerBytes, rounds);
    limitedRows(dirs, server, rounds);

    std::vector<double> one, four;
    // Plain loopback has no cap, so splitting cannot add speed; four connections must stay within
    // 5% of one.
    for (int r = 0; r < rounds; ++r) {
        one.push_back(engineRound(dirs, server, "plain_site", kSampleSize, 1));
        four.push_back(engineRound(dirs, server, "plain_site", kSampleSize, 4));
    }
    const double oneMBs = kSampleSize / 1e6 / median(one),
                 fourMBs = kSampleSize / 1e6 / median(four);
    std::printf(
        "plain loopback, %lld bytes: x1 %.1f MB/s, x4 %.1f MB/s, ratio %.3f (target >= 0.95)\n",
        static_cast<long long>(kSampleSize), oneMBs, fourMBs, fourMBs / oneMBs);
    // Every engine and aria2c round has returned by this point.
    nginx.stop();
}

} // namespace

// Three rounds are used unless the command line gives a count.
int main(int argc, char** argv) {
    return benchMain("bench_segments", argc, argv, 3, run);
}
