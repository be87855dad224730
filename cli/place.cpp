/*
 * Turns --out into the disk path the engine uses and, when the engine refuses a download, repeats
 * its steps on the file system to say why. placeOf maps drive paths under the root found by
 * driveRoot and home, leaving other paths as given, and the Place it returns feeds every other
 * check. whyNoPart tests or briefly creates PATH.part, missingDirectory and whyNoDirectory examine
 * the directories still to be made, walking them as the engine would, and freeBytesFor and
 * partBytes measure space and progress, using nearestExisting where directories do not exist yet.
 */
#include "cli/place.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quarn::cli {
namespace {

// $HOME counts only when absolute; otherwise the user's password database entry, and empty when
// neither is absolute.
std::string home() {
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
    if (const passwd* pw = ::getpwuid(::getuid());
        pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
        return pw->pw_dir;
    return {};
}

// As the engine finds it: the variables must name absolute paths to count.
std::string driveRoot() {
    // Unlike the other two, QUARN_DRIVE_ROOT is taken when merely non-empty; placeOf then rejects
    // a relative one.
    if (const char* root = std::getenv("QUARN_DRIVE_ROOT"); root != nullptr && root[0] != '\0')
        return root;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/quarn/drives";
    const std::string h = home();
    return h.empty() ? std::string() : h + "/.local/share/quarn/drives";
}

// "f" gives ".", "/f" gives "/", "a/b/c" gives "a/b".
std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The nearest of `path`'s directories that exists, and the one below it
// on the way to `path` (empty when `path`'s own directory exists).
struct Existing {
    std::string dir;
    std::string below;
};
Existing nearestExisting(const std::string& path) {
    std::string below, dir = parentOf(path);
    struct stat info {};
    // lstat, so a dangling link counts as existing. For "/a/b/c/f" with only /a present, dir is
    // "/a" and below is "/a/b".
    while (::lstat(dir.c_str(), &info) != 0 && dir != "/") {
        below = dir;
        dir = parentOf(dir);
    }
    return {dir, below};
}

bool below(const std::string& path, const std::string& root) {
    // A separator must follow the root: "/r/x" is below "/r", "/rx" is not, and nothing is below
    // an empty root.
    return !root.empty() && path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

} // namespace

bool isDrivePath(const std::string& path) {
    // A letter, a colon and either slash: "D:\x" and "d:/x" match, "D:" alone does not.
    return path.size() >= 3 &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
           path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

std::optional<std::string> expandHome(const std::string& out, std::string& problem) {
    // Empty and tilde-free paths pass unchanged; "~" becomes the home folder, "~/x" the home
    // folder plus "/x".
    if (out.empty() || out[0] != '~') return out;
    if (out.size() > 1 && out[1] != '/') {
        // For "~bob/x" the message quotes "~bob".
        problem = "--out starts with " + out.substr(0, out.find('/')) +
                  ", which quarn does not expand: write that folder's path out";
        return std::nullopt;
    }
    const std::string h = home();
    if (h.empty()) {
        problem = "--out starts with ~ and the home folder is unknown ($HOME is not set): write "
                  "the path out";
        return std::nullopt;
    }
    return h + out.substr(1);
}

Place placeOf(const std::string& out) {
    if (!isDrivePath(out)) return {out, {}};
    std::string root = driveRoot();
    // An empty Place: no usable drive root, so the path is unknown.
    if (root.empty() || root[0] != '/') return {};
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Trailing slashes go first so no doubled slash appears; the letter is lowered by setting bit
    // 0x20, which works because isDrivePath admits only ASCII letters.
    std::string path = root + '/' + static_cast<char>(out[0] | 0x20);
    std::size_t start = 3;
    // Splits on both separators and drops empty components: "D:\dir\\file" with root "/r" becomes
    // "/r/d/dir/file". start passing the end stops the loop after the last component.
    while (start <= out.size()) {
        std::size_t end = out.find_first_of("\\/", start);
        if (end == std::string::npos) end = out.size();
        if (end > start) path += '/' + out.substr(start, end - start);
        start = end + 1;
    }
    return {path, root};
}

std::string whyNoPart(const Place& file) {
    const std::string part = file.path + ".part";
    struct stat info {};
    const bool confined = below(part, file.driveRoot);
    // Below a drive root lstat is used so a link there is reported as one; elsewhere stat follows
    // links. An existing regular file that is readable and writable is no obstacle, since the
    // engine resumes it.
    if ((confined ? ::lstat(part.c_str(), &info) : ::stat(part.c_str(), &info)) == 0) {
        if (S_ISLNK(info.st_mode)) return "it is a link, and the engine follows none there";
        if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
        if (!S_ISREG(info.st_mode)) return "it is not a regular file";
        if (::access(part.c_str(), R_OK | W_OK) != 0) return std::strerror(errno);
        return {};
    }
    const std::string dir = parentOf(part);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    // Nothing seen in the way (root passes every mode check): made as the
    // engine makes it, the system says why not; one we made goes again.
    const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(part.c_str());
        return {};
    }
    const int error = errno;
    // The directory exists yet creation reports ENOENT, so it is the directory that refuses new
    // entries.
    if (error == ENOENT && ::stat(dir.c_str(), &info) == 0)
        return dir + " takes no new files (" + std::strerror(error) + ")";
    return std::strerror(error);
}

std::string missingDirectory(const Place& file) {
    // An empty path means an unknown drive root, so nothing is reported.
    if (file.path.empty()) return {};
    const std::string dir = parentOf(file.path);
    struct stat info {};
    return ::stat(dir.c_str(), &info) == 0 ? std::string() : dir;
}

std::string whyNoDirectory(const Place& file) {
    // As the engine walks: each directory opened from the base down, no
    // link followed below a drive root, the missing ones made.
    const bool confined = !file.driveRoot.empty();
    // Walks from the drive root, or "/" for other paths, opening each directory with O_NOFOLLOW
    // below a root so a linked directory fails as it would for the engine.
    std::string dir = confined ? file.driveRoot : "/";
    const std::string parent = parentOf(file.path);
    const int noLinks = confined ? O_NOFOLLOW : 0;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const Existing found = nearestExisting(dir + "/x");
        // A missing root is named as a directory that cannot be made only when its nearest
        // existing ancestor is not writable.
        if (errno != ENOENT || ::access(found.dir.c_str(), W_OK | X_OK) == 0)
            return "cannot open " + dir + ": " + std::strerror(errno);
        return "cannot make " + found.below + ": " + std::strerror(errno);
    }
    ::close(fd);
    // Starts past the root's own text: for root "/r" and file "/r/d/x/f" it opens "/r/d", then
    // "/r/d/x".
    std::size_t from = confined ? dir.size() + 1 : 1;
    while (from < parent.size()) {
        std::size_t slash = parent.find('/', from);
        if (slash == std::string::npos) slash = parent.size();
        const bool empty = slash == from; // a doubled slash
        const std::string next = parent.substr(0, slash);
        from = slash + 1;
        if (empty) continue;
        fd = ::open(next.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noLinks);
        if (fd >= 0) {
            ::close(fd);
            dir = next;
            continue;
        }
        const int error = errno;
        struct stat info {};
        // The first missing directory ends the walk: when its parent is writable the engine can
        // make it and every one below, so nothing is reported.
        if (error == ENOENT) {
            if (::access(dir.c_str(), W_OK | X_OK) != 0)
                return "cannot make " + next + ": " + std::strerror(errno);
            return {};
        }
        if (confined && ::lstat(next.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            return next + " is a link, and the engine follows none below the drive root";
        if (error == ENOTDIR) return next + " is not a directory";
        return "cannot open " + next + ": " + std::strerror(error);
    }
    return {};
}

long long freeBytesFor(const Place& file) {
    struct statvfs fs {};
    // The nearest existing directory is measured, since the file's own may not exist yet; f_bavail
    // counts blocks open to unprivileged users.
    if (::statvfs(nearestExisting(file.path).dir.c_str(), &fs) != 0) return -1;
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

long long partBytes(const Place& file) {
    struct stat info {};
    // Zero also when PATH.part is not a regular file; stat follows a link.
    if (::stat((file.path + ".part").c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<long long>(info.st_size);
}

} // namespace quarn::cli
