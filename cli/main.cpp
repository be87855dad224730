// quarn: the engine from a terminal.
#include "cli/commands.h"

#include <quarn/quarn.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printed to standard error with kUsage when no command is given, and to standard output with
// kComplete for --help, -h or help as the first word.
constexpr const char* kOverview = R"(usage:
  quarn get --server HOST:PORT --site SITE --hash HASH --size BYTES --out PATH
            [--file NAME] [--user USER [--password PASSWORD]] [--json] [--seed]
  quarn share --site SITE --hash HASH FILE [--listen HOST:PORT]
  quarn meta FILE [--piece-size BYTES]
  quarn key --site SITE --hash HASH
  quarn --help | --version
  quarn COMMAND --help     that command alone, in full

get    downloads a file from a web server, and from peers that share it,
       into PATH (resumable: PATH.part).
share  serves FILE to peers until Ctrl-C.
meta   writes FILE's Metalink 4 document (its piece hashes) to standard output.
key    prints the key SITE and HASH are announced under at a tracker, for
       the tracker's whitelist.

exit status:
  0  done (get: the file is in place; share, get --seed: stopped by Ctrl-C)
  2  bad arguments
  3  get: the engine refused the start (PATH exists, cannot be created, no
     space); share: FILE cannot be read or served; meta: FILE cannot be read;
     key: the key cannot be written
  4  get: stopped by Ctrl-C or SIGTERM (PATH.part kept)
  5  get: write error (disk full, I/O error, rename failed)
  6  get: server error (unreachable, HTTP error, stalled, wrong length)
The message on standard error says why in words.
)";

// Each command's help goes to standard output, with kComplete, when --help or -h appears anywhere
// in that command's arguments; the command is not run then.
constexpr const char* kGetHelp = R"(usage:
  quarn get --server HOST:PORT --site SITE --hash HASH --size BYTES --out PATH
            [--file NAME] [--user USER [--password PASSWORD]] [--json] [--seed]

Downloads http://HOST:PORT/SITE/NAME into PATH through the engine
(https:// before HOST selects TLS; the PORT is required). HASH is 32
hexadecimal digits, sent to the server with the request; NAME defaults
to it, which is how a share server names its files. BYTES is the file's
exact size. PATH is a path (relative to the working directory, absolute,
or ~/... in the home folder) or a drive path such as D:\dir\file, which
lands at $QUARN_DRIVE_ROOT/d/dir/file (by default under
~/.local/share/quarn/drives). Directories of PATH that do not exist are
created, and each one created is named ("created directory DIR"). The
data goes to PATH.part first; a stopped download resumes when run again.
The progress line is redrawn in place on a terminal and printed as plain
lines otherwise; while the server cannot be reached it says why and when
the next try is. Ctrl-C stops the download and keeps PATH.part.

  --user, --password  HTTP Basic credentials, sent to HOST:PORT only
  --json              talk to the engine through its JSON entry points
  --seed              after completion, keep serving the file until Ctrl-C

With $QUARN_TRACKER (a tracker's http(s) announce URL) set, the download
finds peers through the tracker and serves them the pieces it has
verified, from $QUARN_SHARE_LISTEN (or 127.0.0.1:48081) while it runs;
--seed needs it.

exit status:
  0  complete (with --seed: and then stopped by Ctrl-C or SIGTERM)
  2  bad arguments
  3  the engine refused the start: PATH exists or is a directory, PATH.part
     or a directory cannot be created, not enough free space, or another
     download holds PATH.part
  4  stopped by Ctrl-C or SIGTERM (PATH.part kept)
  5  write error (disk full, I/O error, rename failed)
  6  server error (unreachable, HTTP error, stalled, wrong length)
)";

constexpr const char* kShareHelp = R"(usage:
  quarn share --site SITE --hash HASH FILE [--listen HOST:PORT]

Registers FILE (its size taken from the file) with the engine and serves
it to peers at http://HOST:PORT/SITE/HASH until Ctrl-C or SIGTERM.
HOST:PORT is --listen, else $QUARN_SHARE_LISTEN, else 127.0.0.1:48081
(this machine only); 0.0.0.0:PORT opens it to the LAN, [::1]:PORT takes
an IPv6 address. It ends at once when the port cannot be listened on
(another program holds it, say). Anyone who can reach the port can fetch
registered files. With $QUARN_TRACKER set, the file is announced to that
tracker.

exit status:
  0  stopped by Ctrl-C or SIGTERM
  2  bad arguments
  3  FILE cannot be opened or read, is not registered, or the engine does
     not serve it on HOST:PORT
)";

constexpr const char* kMetaHelp = R"(usage:
  quarn meta FILE [--piece-size BYTES]

Writes the Metalink 4 document of FILE to standard output: its name, size,
SHA-256 and a SHA-256 for each piece of BYTES (default 1048576). Put it
beside FILE as FILE.meta4 on the web server, and the engine checks every
piece it downloads against it.

exit status:
  0  written
  2  bad arguments
  3  FILE cannot be opened or read
)";

constexpr const char* kKeyHelp = R"(usage:
  quarn key --site SITE --hash HASH

Prints the 20-byte key SITE and HASH give at a BitTorrent tracker, as 40
lower-case hexadecimal digits: add it to the tracker's whitelist
(opentracker's -w file takes one a line) so the tracker tracks the file.
HASH is 32 hexadecimal digits, either case.

exit status:
  0  printed
  2  bad arguments
  3  the key cannot be written
)";

// One row per command: name is matched against the first argument, run receives the arguments
// after it and returns the exit status, help is its full text.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
    const char* help;
};

// The lookup walks this table in order and takes the first equal name; a command is reachable only
// through a row here.
constexpr Command kCommands[] = {
    {"get", quarn::cli::runGet, kGetHelp},
    {"share", quarn::cli::runShare, kShareHelp},
    {"meta", quarn::cli::runMeta, kMetaHelp},
    {"key", quarn::cli::runKey, kKeyHelp},
};

// Only these two spellings; main also accepts the word help, but only as the first argument.
bool asksForHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

} // namespace

int main(int argc, char** argv) {
    using namespace quarn::cli;
    // A reader of the progress that goes away (`| head -n 1`) must not stop
    // the download: the progress is dropped, the file completes.
    std::signal(SIGPIPE, SIG_IGN);
    // argv[0] is dropped, so args.front() is the command word.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kOverview, stderr);
        // No command at all is a usage error, so the overview goes to standard error rather than
        // standard output.
        return kUsage;
    }
    const std::string& name = args.front();
    if (asksForHelp(name) || name == "help") {
        std::fputs(kOverview, stdout);
        return kComplete;
    }
    if (name == "--version") {
        std::printf("quarn %s\n", QUARN_VERSION);
        return kComplete;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        for (const Command& command : kCommands) {
            if (name != command.name) continue;
            // Every argument is checked, option values and words after "--" included, so "quarn
            // get --file --help" prints the help instead of running.
            for (const std::string& arg : rest)
                if (asksForHelp(arg)) {
                    std::fputs(command.help, stdout);
                    return kComplete;
                }
            // A UsageError thrown inside the runner lands in the catch below with name known, so
            // its hint points at that command's own help.
            return command.run(rest);
        }
        // Thrown rather than printed so unknown commands and bad arguments share one message
        // format.
        throw UsageError{"unknown command " + name};
    } catch (const UsageError& e) {
        // Recomputed because the loop's variable is out of scope here; it tells a runner's error
        // from an unknown command.
        bool known = false;
        for (const Command& command : kCommands) known = known || name == command.name;
        // For "quarn frob" this prints "quarn: unknown command frob" then "(quarn --help lists the
        // commands and options)"; for an error from get the hint reads "(quarn get --help lists
        // the options)".
        std::fprintf(stderr, "quarn: %s\n(quarn%s%s --help lists the %s)\n", e.message.c_str(),
                     known ? " " : "", known ? name.c_str() : "",
                     known ? "options" : "commands and options");
        return kUsage;
    }
}
