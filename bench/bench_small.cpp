// `quarn get` against the curl command line, whole commands timed from
// spawn to exit, same files from the same nginx in one run: a 1 MiB file,
// where starting and noticing the end are most of the time, and a 100 MB
// one, where the transfer is; each plain and with its Metalink document
// beside it (`quarn meta FILE > FILE.meta4`, every piece verified).
//
//   bench_small [rounds]      (default 7)
#include "bench/bench_support.h"
#include "tests/support/nginx_fixture.h"

#include <cstdio>
#include <random>

namespace {

using namespace quarn::bench;
using quarn::test::NginxServer;

// A size under test and its pass mark: quarn's median wall time should come in at or under factor
// times curl's median plus slackSec.
struct Size {
    const char* label;
    long long bytes;
    double factor;   // target: quarn within factor x curl...
    double slackSec; // ...plus this
};

// Each entry gets a plain_ and a verified_ directory named by its byte count, e.g. plain_1048576
// and verified_1048576.
constexpr Size kSizes[] = {
    {"1 MiB", 1 << 20, 2.0, 0.020},
    {"100 MB", 100'000'000, 1.1, 0.0},
};

constexpr const char* kName = "small.bin";

// Bytes that do not compress or repeat, written once.
void writeRandomFile(const fs::path& path, long long size) {
    fs::create_directories(path.parent_path());
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + path.string());
    // Seeded with the size, so a given size yields the same bytes on every run.
    std::mt19937_64 random(static_cast<std::uint64_t>(size));
    std::vector<std::uint64_t> block(1 << 16);
    // Writes in 512 KiB blocks (65,536 words of 8 bytes) and cuts the last block to what is left;
    // for 100,000,000 bytes that is 190 full blocks and then 385,280 bytes.
    for (long long left = size; left > 0;) {
        for (auto& word : block) word = random();
        const auto n = static_cast<std::size_t>(
            std::min<long long>(left, static_cast<long long>(block.size() * sizeof block[0])));
        if (std::fwrite(block.data(), 1, n, out) != n) throw std::runtime_error("short write");
        left -= static_cast<long long>(n);
    }
    std::fclose(out);
}

// Clears the output and its .part and .part.map files so that each timed run starts from nothing;
// a file that is not there is simply skipped.
void removeDownload(const fs::path& target) {
    for (const char* suffix : {"", ".part", ".part.map"}) fs::remove(target.string() + suffix);
}

double quarnGet(const std::string& server, const std::string& site, long long size,
                const fs::path& target) {
    // The whole command is timed, from spawn to exit, so process start and shutdown count as well
    // as the transfer.
    const double seconds = timedRun({QUARN_CLI_BINARY, "get", "--server", server, "--site", site,
                                     "--file", kName, "--hash", sample::kHash, "--size",
                                     std::to_string(size), "--out", target.string()});
    // A download of the wrong size throws, so a failed run stops the bench instead of being
    // recorded as a fast time.
    if (static_cast<long long>(fs::file_size(target)) != size)
        throw std::runtime_error("quarn get left a file of another size");
    removeDownload(target);
    return seconds;
}

double curlGet(const std::string& url, long long size, const fs::path& target) {
    // With -f, an HTTP error makes curl fail instead of saving the error page; the size check
    // below catches anything short.
    const double seconds = timedRun({"curl", "-s", "-f", "-o", target.string(), url});
    if (static_cast<long long>(fs::file_size(target)) != size)
        throw std::runtime_error("curl left a file of another size");
    removeDownload(target);
    return seconds;
}

void run(int rounds) {
    const BenchDirs dirs("quarn-bench-small");
    for (const Size& s : kSizes) {
        const std::string stem = std::to_string(s.bytes);
        writeRandomFile(dirs.www() / ("plain_" + stem) / kName, s.bytes);
        fs::create_directories(dirs.www() / ("verified_" + stem));
        // The verified copy holds the same bytes as the plain one; only the .meta4 written beside
        // it differs, and that is what makes quarn verify every piece.
        fs::copy_file(dirs.www() / ("plain_" + stem) / kName,
                      dirs.www() / ("verified_" + stem) / kName);
        const fs::path file = dirs.www() / ("verified_" + stem) / kName;
        // The output of quarn meta goes into FILE.meta4, beside the file it describes.
        timedRun({QUARN_CLI_BINARY, "meta", file.string()}, file.string() + ".meta4");
    }
    NginxServer nginx;
    quarn::test::NginxOptions options;
    options.root = dirs.www();
    nginx.start(options);
    const std::string server = nginx.endpoint();
    const fs::path target = dirs.tmp() / "out" / kName;
    fs::create_directories(target.parent_path());

    std::printf("quarn get against curl, whole commands, nginx on %s, %d rounds\n", server.c_str(),
                rounds);
    for (const Size& s : kSizes) {
        const std::string stem = std::to_string(s.bytes);
        const std::string plain = "plain_" + stem, verified = "verified_" + stem;
        const std::string url = "http://" + server + "/" + plain + "/" + kName;
        // Untimed: the first run of each pays for the page cache and the loader.
        quarnGet(server, plain, s.bytes, target);
        quarnGet(server, verified, s.bytes, target);
        curlGet(url, s.bytes, target);
        std::vector<double> quarnPlain, quarnVerified, curl;
        for (int r = 0; r < rounds; ++r)
            alternate(
                r,
                [&] {
                    // Both quarn variants run within one side of a round, back to back, and curl
                    // runs on the other side.
                    quarnPlain.push_back(quarnGet(server, plain, s.bytes, target));
                    quarnVerified.push_back(quarnGet(server, verified, s.bytes, target));
                },
                [&] { curl.push_back(curlGet(url, s.bytes, target)); });
        const double c = median(curl), p = median(quarnPlain), v = median(quarnVerified);
        // For 100 MB with curl at 500 ms, the goal is 1.1 × 500 + 0 = 550 ms; for 1 MiB with curl
        // at 30 ms, it is 2.0 × 30 + 20 = 80 ms.
        const double goal = s.factor * c + s.slackSec;
        std::printf("%s: median wall curl %.1f ms; quarn get %.1f ms (ratio %.2f), with its "
                    "document %.1f ms (ratio %.2f); target <= %.1f ms (%.1fx curl%s)\n",
                    s.label, c * 1e3, p * 1e3, p / c, v * 1e3, v / c, goal * 1e3, s.factor,
                    s.slackSec > 0 ? " + 20 ms" : "");
        // Worst cases are printed beside the medians, because one slow start can hide behind a
        // good median.
        std::printf("%s: quarn get max %.1f ms, with its document max %.1f ms, curl max %.1f ms\n",
                    s.label, *std::max_element(quarnPlain.begin(), quarnPlain.end()) * 1e3,
                    *std::max_element(quarnVerified.begin(), quarnVerified.end()) * 1e3,
                    *std::max_element(curl.begin(), curl.end()) * 1e3);
    }
    nginx.stop();
}

} // namespace

int main(int argc, char** argv) {
    return benchMain("bench_small", argc, argv, 7, run);
}
