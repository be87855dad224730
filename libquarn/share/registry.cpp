/*
 * Keeps the map of offered files and checks each registration before it enters it. add() validates
 * the request, reaches the file through DirectoryWalk, opens it without following a final link,
 * and stores its device, inode, size and times only if the descriptor shows a readable regular
 * file of the stated size on a file system not in the pseudo list. addGrowing() stores a .part
 * descriptor and its piece board instead. Every registration takes a fresh generation from a
 * counter under the mutex. current(), forget() and describe() act only when the caller's
 * generation still matches, so a late call cannot touch a newer registration of the same key.
 */
#include "libquarn/share/registry.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/handles.h"
#include "libquarn/base/paths.h"

#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <utility>

namespace quarn::engine {
namespace {

// File systems whose files are made up by the kernel as they are read: a
// size that means nothing (sysfs says 4096, procfs 0) and contents that
// change from one read to the next.
constexpr long kPseudoFileSystems[] = {
    PROC_SUPER_MAGIC,    SYSFS_MAGIC,        DEBUGFS_MAGIC,
    TRACEFS_MAGIC,       SECURITYFS_MAGIC,   SELINUX_MAGIC,
    SMACK_MAGIC,         CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    BPF_FS_MAGIC,        PSTOREFS_MAGIC,     EFIVARFS_MAGIC,
    DEVPTS_SUPER_MAGIC,  BINFMTFS_MAGIC,     NSFS_MAGIC,
    ANON_INODE_FS_MAGIC, SOCKFS_MAGIC,       PIPEFS_MAGIC,
    BDEVFS_MAGIC,        DEVMEM_MAGIC,       0x62656570 /* configfs */,
    0x65735543 /* fusectl */};

// Both seconds and nanoseconds must agree, so a change within the same second still counts as
// different.
bool sameTime(const timespec& a, const timespec& b) noexcept {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

// Any type missing from the table counts as real, including types this table has never heard of.
bool holdsRealFiles(long fsType) noexcept {
    return std::find(std::begin(kPseudoFileSystems), std::end(kPseudoFileSystems), fsType) ==
           std::end(kPseudoFileSystems);
}

// Every field must agree. For example, a file with the same inode and size whose ctime moved after
// a write is no match.
bool SharedFile::matches(const struct stat& now) const noexcept {
    return S_ISREG(now.st_mode) && now.st_dev == device && now.st_ino == inode &&
           now.st_size == size && sameTime(now.st_mtim, modified) && sameTime(now.st_ctim, changed);
}

std::optional<Registration> ShareRegistry::add(const ShareRequest& share,
                                               std::string_view driveRoot) {
    // Refused before any disk access: an empty site, a site holding a NUL byte, a hash isHexDigest
    // rejects, or a size of zero or less.
    if (share.site.empty() || share.site.find('\0') != std::string::npos ||
        !isHexDigest(share.hash) || share.fileSize <= 0)
        return std::nullopt;
    const std::optional<LocalName> name = splitLocalPath(share.localFileName, driveRoot);
    if (!name) return std::nullopt;
    // Reached as a download's file is, without following a link below the
    // drive root, and a link itself is never registered. Opened, so that a
    // file we could not read is refused now rather than answered 404 later.
    // All outside the lock: a slow disk must not hold up other registrations.
    DirectoryWalk walk;
    // Any result other than Opened refuses the registration.
    if (walk.open(*name, false) != DirectoryWalk::Result::Opened) return std::nullopt;
    // O_NOFOLLOW makes a symlink as the last component fail to open. O_NONBLOCK keeps opening a
    // FIFO or device from blocking before the S_ISREG check. O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const UniqueFd file(::openat(walk.fd(), name->file.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    struct statfs fs {};
    char probe = 0;
    // Every check uses the open descriptor, so all of them describe the same inode. Since fileSize
    // is above 0 and equals st_size, a one-byte pread at offset 0 that does not return 1 means the
    // file cannot be read.
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size != share.fileSize || ::fstatfs(file.get(), &fs) != 0 ||
        !holdsRealFiles(static_cast<long>(fs.f_type)) || ::pread(file.get(), &probe, 1, 0) != 1)
        return std::nullopt;
    std::string path = name->full();
    // Only the hash is lower-cased, so site keys stay case-sensitive.
    std::pair<std::string, std::string> key{share.site, asciiLower(share.hash)};
    std::uint64_t generation = 0;
    SharedFile replaced; // a growing entry's descriptor is closed after the lock
    {
        std::lock_guard lock(mutex_);
        // The number is taken under the same lock as the insert, so of two racing adds the later
        // insert holds the larger generation.
        generation = nextGeneration_++;
        // The new entry starts without a description, part or board. A complete file replacing a
        // growing one drops the growing state, and any re-registration must be described again.
        replaced =
            std::exchange(entries_[key], SharedFile{std::move(path), share.fileSize, info.st_dev,
                                                    info.st_ino, info.st_mtim, info.st_ctim,
                                                    generation, nullptr, nullptr, nullptr});
    }
    return Registration{std::move(key.first), std::move(key.second), generation};
}

std::optional<Registration> ShareRegistry::addGrowing(const std::string& site,
                                                      const std::string& hash, UniqueFd part,
                                                      std::shared_ptr<const PieceBoard> board) {
    if (site.empty() || site.find('\0') != std::string::npos || !isHexDigest(hash) || !board ||
        board->fileSize() < 0 || !part)
        return std::nullopt;
    struct stat info {};
    // A write-only or O_PATH descriptor cannot serve reads. Unlike add(), the size on disk is not
    // checked against the board.
    const int flags = ::fcntl(part.get(), F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY || (flags & O_PATH) != 0 ||
        ::fstat(part.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::pair<std::string, std::string> key{site, asciiLower(hash)};
    const long long size = board->fileSize();
    // The empty path and the board mark the entry as growing. The generation stays 0 until it is
    // drawn under the lock. The shared_ptr lets every copy returned by find() share one
    // descriptor, closed with the last copy.
    SharedFile entry{std::string(),
                     size,
                     info.st_dev,
                     info.st_ino,
                     info.st_mtim,
                     info.st_ctim,
                     0,
                     nullptr,
                     std::make_shared<const UniqueFd>(std::move(part)),
                     std::move(board)};
    std::uint64_t generation = 0;
    SharedFile replaced; // its descriptor closed after the lock
    {
        std::lock_guard lock(mutex_);
        generation = entry.generation = nextGeneration_++;
        replaced = std::exchange(entries_[key], std::move(entry));
    }
    return Registration{std::move(key.first), std::move(key.second), generation};
}

// The copy's shared_ptr members keep the descriptor and board alive after the lock is released,
// even if the entry is forgotten meanwhile.
std::optional<SharedFile> ShareRegistry::find(const std::string& site,
                                              const std::string& hash) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({site, asciiLower(hash)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool ShareRegistry::current(const std::string& site, const std::string& hash,
                            std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({site, asciiLower(hash)});
    return it != entries_.end() && it->second.generation == generation;
}

void ShareRegistry::forget(const std::string& site, const std::string& hash,
                           std::uint64_t generation) {
    // Declared before the lock_guard, so it is destroyed after the guard unlocks.
    SharedFile forgotten; // a growing entry's descriptor is closed after the lock
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({site, asciiLower(hash)});
    // A different generation means the key was registered again since; the newer entry stays. The
    // key's visitors are left as they are.
    if (it != entries_.end() && it->second.generation == generation) {
        forgotten = std::move(it->second);
        entries_.erase(it);
    }
}

void ShareRegistry::describe(const std::string& site, const std::string& hash,
                             std::uint64_t generation,
                             std::shared_ptr<const ShareDescription> description) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find({site, asciiLower(hash)});
    if (it != entries_.end() && it->second.generation == generation)
        it->second.description = std::move(description);
}

std::size_t ShareRegistry::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ShareRegistry::noteVisitor(const std::string& site, const std::string& hash,
                                std::string endpoint) {
    const std::string lower = asciiLower(hash);
    std::lock_guard lock(mutex_);
    // Only keys registered at this moment collect visitors.
    if (entries_.find({site, lower}) == entries_.end()) return;
    Visitors& v = visitors_[{site, lower}];
    // A known endpoint leaves count unchanged. An endpoint evicted earlier counts again when it
    // returns.
    if (std::find(v.peers.begin(), v.peers.end(), endpoint) != v.peers.end()) return;
    // With 50 kept, a 51st drops the oldest at the front, and count goes from 50 to 51.
    if (v.peers.size() >= kMaxVisitors) v.peers.erase(v.peers.begin());
    v.peers.push_back(std::move(endpoint));
    ++v.count;
}

Visitors ShareRegistry::visitors(const std::string& site, const std::string& hash) const {
    std::lock_guard lock(mutex_);
    const auto it = visitors_.find({site, asciiLower(hash)});
    // An unknown key yields count 0 and no peers.
    return it == visitors_.end() ? Visitors{} : it->second;
}

} // namespace quarn::engine
