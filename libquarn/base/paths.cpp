/*
 * Turns the console's drive or POSIX file names into a LocalName of base, directories and file,
 * then opens the directory that holds the file. splitLocalPath checks and splits the name, and
 * full() joins it again for mapLocalPath. DirectoryWalk::open follows the parts with openat and
 * can create missing directories, recording them so undo() removes them deepest first.
 */
#include "libquarn/base/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::engine {
namespace {

bool usableComponent(std::string_view part) {
    // Callers pass only non-empty components, so back() always has a character.
    return part != "." && part != ".." && part.back() != '.' && part.back() != ' ';
}

// Splits on any of `separators`, folding empty components; false on a
// component no file of ours may have.
bool splitComponents(std::string_view path, std::string_view separators,
                     std::vector<std::string>& out) {
    std::size_t start = 0;
    // Using <= lets the piece after the last separator be read. "a//b" gives "a" and "b", and the
    // empty middle piece is skipped.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(separators, start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty()) {
            if (!usableComponent(part)) return false;
            out.emplace_back(part);
        }
        start = end + 1;
    }
    return true;
}

bool endsWithSeparator(std::string_view path, std::string_view separators) {
    return !path.empty() && separators.find(path.back()) != std::string_view::npos;
}

bool isDrivePath(std::string_view path) {
    return path.size() >= 3 &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

} // namespace

std::string LocalName::full() const {
    // The base "/" becomes empty so the joined path does not start with two slashes: base "/", dir
    // "a" and file "b" give "/a/b".
    std::string path = base == "/" ? std::string() : base;
    for (const std::string& dir : dirs) path += '/' + dir;
    return path + '/' + file;
}

std::optional<LocalName> splitLocalPath(std::string_view path, std::string_view driveRoot) {
    // An embedded NUL would cut the name short once it reaches the C calls of the walk.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    LocalName name;
    std::vector<std::string> parts;
    if (isDrivePath(path)) {
        constexpr std::string_view kSeparators = "\\/";
        if (endsWithSeparator(path, kSeparators)) return std::nullopt;
        if (!splitComponents(path.substr(3), kSeparators, parts)) return std::nullopt;
        std::string_view root = driveRoot;
        if (root.empty() || root[0] != '/') return std::nullopt;
        while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
        name.base.assign(root.data(), root.size());
        name.confined = true;
        // Drive letters are case-insensitive.
        parts.insert(parts.begin(), std::string(1, static_cast<char>(path[0] | 0x20)));
    } else if (!path.empty() && path[0] == '/') {
        if (endsWithSeparator(path, "/")) return std::nullopt;
        if (!splitComponents(path, "/", parts)) return std::nullopt;
        name.base = "/";
    } else {
        return std::nullopt;
    }
    if (parts.empty() || (name.confined && parts.size() < 2)) return std::nullopt;
    // Example: "D:\Games\x.bin" with root "/srv/q/" gives base "/srv/q", dirs "d" and "Games", and
    // file "x.bin".
    name.file = std::move(parts.back());
    parts.pop_back();
    name.dirs = std::move(parts);
    return name;
}

std::optional<std::string> mapLocalPath(std::string_view path, std::string_view driveRoot) {
    const std::optional<LocalName> name = splitLocalPath(path, driveRoot);
    if (!name) return std::nullopt;
    return name->full();
}

DirectoryWalk::Result DirectoryWalk::open(const LocalName& name, bool create) {
    // Removes what an earlier open made and did not keep, so each open starts fresh.
    undo();
    dir_.reset();
    // The base itself is trusted: the drive root may be a link the user set up.
    if (name.confined && create) {
        // Make the drive root on first use, as far as it is missing.
        std::string partial;
        // from = 1 skips the leading slash, so for "/srv/q" the loop makes "/srv" and then
        // "/srv/q", treating EEXIST as done. These directories are not recorded, so undo() leaves
        // them in place.
        std::size_t from = 1;
        while (from <= name.base.size()) {
            const std::size_t slash = name.base.find('/', from);
            partial = name.base.substr(0, slash);
            if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return Result::Refused;
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
    }
    UniqueFd current(::open(name.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return errno == ENOENT ? Result::Missing : Result::Refused;
    const int follow = name.confined ? O_NOFOLLOW : 0;
    for (const std::string& dir : name.dirs) {
        UniqueFd next(
            ::openat(current.get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
        // A duplicate of the parent descriptor is recorded so undo() can remove the new directory
        // relative to that parent after current has moved on.
        if (!next && errno == ENOENT) {
            if (!create) return Result::Missing;
            // Made meanwhile by somebody else (EEXIST): theirs, never undone.
            if (::mkdirat(current.get(), dir.c_str(), 0755) == 0)
                made_.push_back({UniqueFd(::dup(current.get())), dir});
            else if (errno != EEXIST)
                return Result::Refused;
            next.reset(
                ::openat(current.get(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
        }
        // ELOOP/ENOTDIR: a link or a file where a directory should be.
        if (!next) return Result::Refused;
        current = std::move(next);
    }
    dir_ = std::move(current);
    return Result::Opened;
}

void DirectoryWalk::undo() noexcept {
    // Reverse order removes the deepest directory first. Failures are ignored, so a directory that
    // has gained entries stays, and entries whose parent could not be duplicated are skipped.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        if (it->parent) ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
    made_.clear();
}

} // namespace quarn::engine
