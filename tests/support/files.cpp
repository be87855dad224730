/*
 * Test helpers over POSIX calls and std::filesystem: temporary directories, whole and positioned
 * reads, writes that create parent directories, byte comparison, sparse files with patterned
 * blocks, drive-path mapping and program lookup. Open, create and size failures throw
 * std::runtime_error, and the private Fd closes its descriptor on every exit path, a throw
 * included.
 */
#include "tests/support/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace quarn::test {

namespace {

// An open descriptor, closed when it goes.
class Fd {
public:
    // O_CLOEXEC keeps the descriptor out of the processes the fixtures spawn; the 0644 mode
    // matters only when O_CREAT is among the flags.
    Fd(const fs::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        if (fd_ < 0)
            throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    ~Fd() { ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

// mkdtemp replaces the six X's in place inside the string's own buffer, so the returned path names
// the directory it just created.
fs::path makeTempDir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    return pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string readAt(const fs::path& path, std::int64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    const Fd fd(path, O_RDONLY);
    const ssize_t n = ::pread(fd.get(), bytes.data(), length, offset);
    // A failed pread (-1) or an offset at or past the end gives an empty string, and a read cut
    // short by end of file shrinks the result: length 4096 at offset 10 of a 100-byte file gives
    // 90 bytes.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

void writeFile(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool sameContent(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    // Compares 1 MiB chunks; the last, shorter read leaves both streams at end of file, which the
    // return then checks.
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
            return false;
    }
    return fa.eof() && fb.eof();
}

void makeSparseFile(const fs::path& path, std::int64_t size) {
    writeMarkedSparseFile(path, size, {});
}

void writeMarkedSparseFile(const fs::path& path, std::int64_t size,
                           const std::vector<std::int64_t>& offsets) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const Fd fd(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (::ftruncate(fd.get(), size) != 0) throw std::runtime_error("cannot size " + path.string());
    std::vector<char> block(4096);
    for (const std::int64_t offset : offsets) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>((offset + static_cast<std::int64_t>(i)) * 131 % 251 + 1);
        if (::pwrite(fd.get(), block.data(), block.size(), offset) !=
            static_cast<ssize_t>(block.size()))
            throw std::runtime_error("cannot mark " + path.string());
    }
}

fs::path drivePath(const fs::path& root, const std::string& windowsPath) {
    // Drops the drive letter, colon and first backslash, so a path under three characters makes
    // substr throw; setting bit 0x20 lowers an ASCII capital letter, e.g. "C:\a\b" gives
    // root/c/a/b.
    std::string rest = windowsPath.substr(3);
    for (char& c : rest)
        if (c == '\\') c = '/';
    return root / std::string(1, static_cast<char>(windowsPath.at(0) | 0x20)) / rest;
}

fs::path findProgram(const std::string& name, const fs::path& usual) {
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::string_view dirs(path);
        while (!dirs.empty()) {
            const std::size_t colon = dirs.find(':');
            const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / name;
            // An empty PATH entry yields a bare name with no parent and is skipped, so the current
            // directory is never searched that way.
            if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        }
    }
    if (::access(usual.c_str(), X_OK) == 0) return usual;
    throw std::runtime_error(name + " is not installed (not on PATH, no " + usual.string() +
                             "): run scripts/install-deps.sh");
}

} // namespace quarn::test
