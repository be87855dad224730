// A read of the .part.map that a signal interrupts is tried again, not taken
// for the end of a corrupt map. Reads of a regular file are not interrupted
// on a local file system, so read is defined here, in this executable only:
// once armed, the first read of the map's inode fails with EINTR.
#include "tests/integration/engine_test_env.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<ino_t> g_interrupted{0}; // the inode whose next read fails; 0: none
std::atomic<int> g_interruptions{0};

} // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    // The next definition: a sanitizer's, else the C library's.
    using Read = ssize_t (*)(int, void*, size_t);
    static const Read next = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "read"));
    ino_t armed = g_interrupted.load();
    struct stat info {};
    if (armed != 0 && ::fstat(fd, &info) == 0 && info.st_ino == armed &&
        g_interrupted.compare_exchange_strong(armed, 0)) {
        g_interruptions.fetch_add(1);
        errno = EINTR;
        return -1;
    }
    return next(fd, buffer, count);
}

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

class InterruptedRead : public EngineTest {};

TEST_F(InterruptedRead, AnInterruptedMapReadKeepsEveryPiece) {
    const std::string bytes = serve("capped_site", "sample.bin", 24 * kMiB);
    const Download d = request("capped_site", "sample.bin", 24 * kMiB);
    const fs::path map = mapped(d.localFileName).string() + ".part.map";
    const EngineEnv connections("QUARN_CONNECTIONS", "4");
    ASSERT_EQ(d.start(), 0);
    ASSERT_TRUE(waitFor([] { return poll().fileBytes > 4 * kMiB; }, 60s));
    stopDownload();
    const int64_t kept = poll().fileBytes;
    struct stat info {};
    ASSERT_EQ(::stat(map.c_str(), &info), 0);
    g_interrupted = info.st_ino;
    ASSERT_EQ(d.start(), 0);
    ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE);
    EXPECT_EQ(g_interruptions.load(), 1) << "the map was never read";
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
    EXPECT_EQ(poll().received, 24 * kMiB - kept) << "kept pieces were fetched again";
}

} // namespace
} // namespace quarn::test
