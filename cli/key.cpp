// quarn key: the key a file is announced under at a tracker, for a
// publisher to add to the tracker's whitelist. Computed by the engine's own
// key unit, so the command and the engine never disagree.
#include "cli/commands.h"

#include "libquarn/base/encoding.h"
#include "libquarn/tracker/key.h"

#include <cstdio>

namespace quarn::cli {

int runKey(const std::vector<std::string>& args) {
    const Options o = Options::gather(args, {"--site", "--hash"}, {});
    std::vector<ArgumentError> errors = o.errors();
    for (std::size_t i = 0; i < o.positional().size(); ++i)
        errors.push_back({o.positionalAt(i), "unexpected argument " + o.positional()[i]});
    const std::optional<std::string> site = o.value("--site"), hash = o.value("--hash");
    std::size_t missing = 0;
    if (!site)
        errors.push_back({o.position("--site") + ++missing, "--site is required"});
    else if (site->empty())
        errors.push_back({o.position("--site"), "--site must not be empty"});
    else if (!engine::utf8ToUtf16(*site)) // the engine holds sites as UTF-8
        errors.push_back({o.position("--site"), "--site is not valid UTF-8"});
    if (!hash)
        errors.push_back({o.position("--hash") + ++missing, "--hash is required"});
    else if (!isHexDigest(*hash))
        errors.push_back(
            {o.position("--hash"), "--hash must be 32 hexadecimal digits (0-9, a-f or A-F)"});
    if (!errors.empty()) reportArgumentErrors(std::move(errors));

    const std::optional<engine::TrackerKey> key = engine::trackerKey(*site, *hash);
    if (!key) throw UsageError{"--site and --hash name no file"}; // checked above; never
    std::printf("%s\n", engine::toHex(*key).c_str());
    return std::fflush(stdout) == 0 ? kComplete : kStartFailed;
}

} // namespace quarn::cli
