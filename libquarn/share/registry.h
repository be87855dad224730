// Files offered for sharing, keyed by site and hash: only the map and the
// checks of a registration; Sharing (sharing.h) runs the server and the
// describer around it. Registrations come from the UI thread while a
// download runs, the share server looks entries up from its thread and the
// describer fills in their digests from its own, so the map has its own
// lock, held only for map work: no file system or network call ever happens
// under it.
#pragma once

#include "libquarn/base/handles.h"
#include "libquarn/base/piece_board.h"
#include "libquarn/base/share_request.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quarn::engine {

// What the share server says about a registered file besides its bytes,
// computed once in the background after its registration.
struct ShareDescription {
    std::string metalink;   // the Metalink 4 document of the file, named by its hash
    std::string reprDigest; // the Repr-Digest field value, "sha-256=:...:"
};

struct SharedFile {
    std::string path; // mapped local path; empty for a file still being downloaded
    long long size = 0;
    // What the file was when it was registered: a file replaced (another
    // inode), resized, rewritten or otherwise changed since (its ctime
    // moves even when its mtime is put back) is no longer the one offered.
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    std::uint64_t generation = 0; // tells a later registration of the same key apart
    std::shared_ptr<const ShareDescription> description; // null until computed
    // A file still being downloaded: its .part, read through this one
    // descriptor (the path may be renamed or unlinked meanwhile), and which
    // of its pieces may be sent. Both null for a complete file.
    std::shared_ptr<const UniqueFd> part;
    std::shared_ptr<const PieceBoard> board;

    bool growing() const noexcept { return board != nullptr; }
    bool matches(const struct stat& now) const noexcept;
};

// The key a registration was kept under, and which registration it was.
struct Registration {
    std::string site, hash; // hash in lower case
    std::uint64_t generation = 0;
};

// Peers that asked for a key and said where their own share server is:
// whom a download of the key may ask back. `count` moves with each new one.
struct Visitors {
    std::uint64_t count = 0;
    std::vector<std::string> peers; // "host:port", the latest kMaxVisitors
};

class ShareRegistry {
public:
    static constexpr std::size_t kMaxVisitors = 50;

    ShareRegistry() = default;
    ShareRegistry(const ShareRegistry&) = delete;
    ShareRegistry& operator=(const ShareRegistry&) = delete;

    // Validates, maps the path (drive paths under `driveRoot`) and checks the file: kept only when
    // it is a readable regular file of exactly share.fileSize bytes on a real file system (not
    // procfs, sysfs and the like, whose sizes are made up). Replaces an entry with the same site
    // and hash (hash compared case-insensitively). nullopt: refused, nothing changed.
    std::optional<Registration> add(const ShareRequest& share, std::string_view driveRoot);
    // A file still being downloaded, offered as far as `board` says. `part`
    // is a readable descriptor of its .part, kept by the entry and shared by
    // every answer. Replaces an entry of the same site and hash, as add()
    // does and as a later add() of the complete file does in turn. nullopt:
    // refused (bad site or hash, no board, a size below 0, a descriptor that
    // is not a readable regular file; `part` is closed), nothing changed.
    std::optional<Registration> addGrowing(const std::string& site, const std::string& hash,
                                           UniqueFd part, std::shared_ptr<const PieceBoard> board);

    std::optional<SharedFile> find(const std::string& site, const std::string& hash) const;
    // Whether `generation` is still the entry of site and hash: neither
    // withdrawn nor replaced.
    bool current(const std::string& site, const std::string& hash, std::uint64_t generation) const;
    // Drops the entry unless it was registered again since `generation`.
    void forget(const std::string& site, const std::string& hash, std::uint64_t generation);
    // Keeps `description` for the entry, unless it was registered again since.
    void describe(const std::string& site, const std::string& hash, std::uint64_t generation,
                  std::shared_ptr<const ShareDescription> description);
    std::size_t size() const;

    // `endpoint` ("host:port") asked for a registered key; kept unless known.
    void noteVisitor(const std::string& site, const std::string& hash, std::string endpoint);
    Visitors visitors(const std::string& site, const std::string& hash) const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, SharedFile> entries_;
    std::uint64_t nextGeneration_ = 1;
    std::map<std::pair<std::string, std::string>, Visitors> visitors_;
};

// Whether a file system's files are real bytes of their stated size; its
// statfs f_type. False for procfs, sysfs and the other pseudo file systems.
bool holdsRealFiles(long fsType) noexcept;

} // namespace quarn::engine
