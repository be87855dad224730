// Every variable of the environment the engine reads, in one table, read in
// one place: at each start and at each registration (the environment may
// change between them; tests point it elsewhere). The parts get the values.
#pragma once

#include "libquarn/base/tls.h"
#include "libquarn/download/transfer.h"
#include "libquarn/share/share_settings.h"

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine {

struct Settings {
    // Where "X:\..." paths live; empty when no home can be found for it.
    std::string driveRoot;
    // The tracker's announce URL; empty: none (the tracker client checks it).
    std::string tracker;
    TransferOptions download; // connections, peers, trust, stall and retry times
    ShareSettings share;
    TlsTrust tls;
};

// One row per variable. `apply` takes a set, non-empty value; for one the
// row does not accept it leaves what `otherwise` says and answers false, and a
// row with a `complaint` has that said on stderr.
struct SettingRow {
    const char* name;
    const char* byDefault; // as people read it
    const char* accepts;
    const char* otherwise;
    const char* complaint; // nullptr: a bad value is not said
    bool (*apply)(Settings& settings, std::string_view value);
};

std::span<const SettingRow> settingRows() noexcept;

// Reads every row's variable through `lookup` (getenv unless a test says
// otherwise). `complaints` holds one line per bad value of a row with a
// complaint, for the caller to print.
struct Complaint {
    const char* name; // the row's variable
    std::string text;
};
struct ReadSettings {
    Settings settings;
    std::vector<Complaint> complaints;
};
using SettingLookup = std::function<const char*(const char*)>;
ReadSettings readSettings(const SettingLookup& lookup);
ReadSettings readSettings(); // the process's environment

// The share server's settings as it starts with them: read now, and what is
// wrong with them said on stderr.
ShareSettings shareSettingsFromEnvironment();

} // namespace quarn::engine
