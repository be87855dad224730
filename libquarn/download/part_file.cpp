/*
 * Carries out the on-disk side of one download with plain POSIX calls, every name taken relative
 * to a duplicated directory descriptor. open() creates or reuses the .part, checks that it is a
 * regular file and takes a non-blocking open file description lock on it. Later calls write and
 * compare by offset, and keep the map in a descriptor opened on the first save. complete() and
 * close() are the two ends: the first renames the finished .part into place, the second removes an
 * empty .part this run created.
 */
#include "libquarn/download/part_file.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::engine {
namespace {

// Comparisons read back at most this many bytes (512 KiB) per pread, so the buffer stays one fixed
// allocation however large the data is.
constexpr std::size_t kCompareBlock = std::size_t{512} * 1024;

// A zeroed flock has l_start and l_len 0, which covers the whole file however far it grows;
// F_OFD_SETLK fails at once instead of waiting when another description holds it.
bool lockWhole(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// pwrite may write less than asked; the loop goes on from where it stopped, treats a zero-byte
// write as failure, and retries only EINTR, so true means every byte landed at its offset.
bool writeAll(int fd, const char* data, std::size_t length, int64_t at) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

} // namespace

PartFile::Opened PartFile::open(int dir, const std::string& finalName,
                                std::unique_ptr<PartFile>& out) {
    std::unique_ptr<PartFile> p(new PartFile());
    p->finalName_ = finalName;
    p->partName_ = finalName + ".part";
    p->mapName_ = p->partName_ + ".map";
    // Duplicated so the object keeps the directory after the caller closes `dir`.
    p->dir_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!p->dir_) return Opened::Failed;
    // O_NONBLOCK so a FIFO in the way fails instead of waiting for a writer.
    constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const char* name = p->partName_.c_str();
    // O_EXCL tells a fresh .part from a leftover one; only a fresh one is marked for removal, so
    // if a later step fails (the lock held elsewhere) and `p` is dropped, its destructor unlinks
    // it again.
    p->part_.reset(::openat(dir, name, kFlags | O_CREAT | O_EXCL, 0644));
    p->created_ = p->undoCreate_ = static_cast<bool>(p->part_);
    if (!p->part_ && errno == EEXIST) p->part_.reset(::openat(dir, name, kFlags));
    struct stat info {};
    if (!p->part_ || ::fstat(p->part_.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Opened::Failed;
    // EAGAIN or EACCES mean another description holds the lock, a live download rather than a
    // broken file.
    if (!lockWhole(p->part_.get()))
        return errno == EAGAIN || errno == EACCES ? Opened::Busy : Opened::Failed;
    ::fcntl(p->part_.get(), F_SETFL, ::fcntl(p->part_.get(), F_GETFL) & ~O_NONBLOCK);
    // The size as found at opening, before this run writes anything.
    p->initialSize_ = info.st_size;
    out = std::move(p);
    return Opened::Ready;
}

// Closes before unlinking; only a .part this object created and nobody kept is removed.
PartFile::~PartFile() {
    if (undoCreate_ && part_) {
        part_.reset();
        ::unlinkat(dir_.get(), partName_.c_str(), 0);
    }
}

// Any entry under the map's name counts, a link included, since the link is not followed.
bool PartFile::hasMap() const {
    struct stat info {};
    return ::fstatat(dir_.get(), mapName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Opened without following links and without blocking, and read only when it is a regular file.
std::string PartFile::readMap(std::size_t limit) const {
    const UniqueFd map(
        ::openat(dir_.get(), mapName_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (!map || ::fstat(map.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    std::string text;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(map.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue; // an interrupted read is not the end
        if (n < 0) return {};
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        // Past `limit` the whole text is dropped, so an overlong map reads as no map rather than
        // as a cut one.
        if (text.size() > limit) return {};
    }
}

bool PartFile::write(int64_t at, const char* data, std::size_t length) {
    return writeAll(part_.get(), data, length, at);
}

// Returns an absolute offset: with `at` 1000 and the sixth byte differing, it returns 1005.
int64_t PartFile::firstMismatch(int64_t at, const char* data, std::size_t length) {
    // Allocated on the first comparison and reused by every later one.
    if (compareBuffer_.empty()) compareBuffer_.resize(kCompareBlock);
    std::size_t offset = 0;
    while (offset < length) {
        const std::size_t want = std::min(length - offset, compareBuffer_.size());
        const ssize_t got =
            ::pread(part_.get(), compareBuffer_.data(), want, at + static_cast<int64_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return at + static_cast<int64_t>(offset); // shorter than it claimed
        const auto n = static_cast<std::size_t>(got);
        const auto diff = std::mismatch(data + offset, data + offset + n, compareBuffer_.data());
        if (diff.first != data + offset + n) return at + static_cast<int64_t>(diff.first - data);
        offset += n;
    }
    return -1;
}

bool PartFile::truncate(int64_t size) {
    return ::ftruncate(part_.get(), size) == 0;
}

bool PartFile::saveMap(const std::string& text, bool durable) {
    // The map descriptor is opened once and kept for every later save; its size seeds mapLength_,
    // so the first save over a longer leftover still cuts it.
    if (!map_) {
        map_.reset(::openat(dir_.get(), mapName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                            0644));
        struct stat info {};
        if (!map_ || ::fstat(map_.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            map_.reset();
            return false;
        }
        mapLength_ = static_cast<std::size_t>(info.st_size);
    }
    if (!writeAll(map_.get(), text.data(), text.size(), 0)) return false;
    // A longer old text's tail is ignored by the reader, but cut it anyway.
    if (text.size() < mapLength_ && ::ftruncate(map_.get(), static_cast<off_t>(text.size())) != 0)
        return false;
    // The truncate runs only when the new text is shorter: old 300 bytes and new 250 cuts to 250;
    // new 400 cuts nothing.
    mapLength_ = text.size();
    // Without `durable`, true may come back while the text is still only in the page cache.
    return !durable || ::fdatasync(map_.get()) == 0;
}

bool PartFile::complete(int64_t size) {
    const int fd = part_.get();
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    // Left over from a longer file of the same name; only now, with every
    // byte of this one in place, is it safe to drop.
    if (info.st_size > size && ::ftruncate(fd, size) != 0) return false;
    // The data is flushed before the map goes, so a map-less .part is never whole only in the
    // cache.
    if (::fdatasync(fd) != 0) return false;
    const int dir = dir_.get();
    // The map's descriptor is closed before its name is unlinked.
    map_.reset();
    // The map goes first: a .part without one is a prefix, and this one is whole.
    if (::unlinkat(dir, mapName_.c_str(), 0) != 0 && errno != ENOENT) return false;
    const char* part = partName_.c_str();
    const char* final = finalName_.c_str();
    // EEXIST on either path means the final name is taken; false comes back and the .part keeps
    // its name.
    if (::renameat2(dir, part, dir, final, RENAME_NOREPLACE) != 0) {
        // Without RENAME_NOREPLACE a link gives the same no-clobber promise.
        if ((errno != EINVAL && errno != ENOSYS) || ::linkat(dir, part, dir, final, 0) != 0 ||
            ::unlinkat(dir, part, 0) != 0)
            return false;
    }
    // The .part name no longer exists, so the destructor must not unlink it.
    undoCreate_ = false;
    // Flushes the directory so that the rename itself survives a crash.
    if (::fsync(dir) != 0) return false;
    // Closing the .part also releases its lock, as the last step.
    return part_.close() == 0;
}

void PartFile::close(bool holdsNothing) {
    map_.reset();
    // Both names are unlinked while the lock is still held, so no other download can be holding
    // this file meanwhile.
    if (holdsNothing && created_) {
        struct stat info {};
        if (::fstat(part_.get(), &info) == 0 && info.st_size == 0) {
            ::unlinkat(dir_.get(), mapName_.c_str(), 0);
            ::unlinkat(dir_.get(), partName_.c_str(), 0);
        }
    }
    part_.reset();
}

} // namespace quarn::engine
