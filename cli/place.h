// Where `quarn get --out` lands on this machine, and what stands in the
// way when the engine refuses to put a file there. The engine keeps its
// mapping to itself (quarn.h is all the command sees), so the documented
// rule is applied here: X:\dir\file is $QUARN_DRIVE_ROOT/x/dir/file, the
// root defaulting to ${XDG_DATA_HOME:-~/.local/share}/quarn/drives.
#pragma once

#include <optional>
#include <string>

namespace quarn::cli {

bool isDrivePath(const std::string& path);

// "~" or "~/..." at the start of --out, with $HOME put in (a shell leaves
// `--out=~/x` alone). nullopt with `problem` set for "~name/..." or when
// $HOME is not an absolute path.
std::optional<std::string> expandHome(const std::string& out, std::string& problem);

// Where the engine puts a file: a drive path under the drive root, any
// other path as it is.
struct Place {
    std::string path;      // on disk; empty when the drive root is unknown (no $HOME)
    std::string driveRoot; // for a drive path: nothing below it is reached through a link
};
Place placeOf(const std::string& out);

// Why FILE.part cannot be created, as the system says it; empty when
// nothing in its way can be seen from here.
std::string whyNoPart(const Place& file);
// The file's directory when it does not exist yet (the engine makes it),
// else empty.
std::string missingDirectory(const Place& file);
// Why the directory of the file cannot be made; empty when not found.
std::string whyNoDirectory(const Place& file);
// Free bytes where the file would go, or -1.
long long freeBytesFor(const Place& file);
// Bytes FILE.part holds already (0 when there is none).
long long partBytes(const Place& file);

} // namespace quarn::cli
