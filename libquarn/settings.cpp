/*
 * Turns the process's environment variables into Settings through one table of rows, each naming a
 * variable, describing its default and accepted values as text, and pointing at a function that
 * parses a value into one field. readSettings first fills in the default drive root, then runs
 * every row whose variable is set and not empty, in table order, and collects a complaint line
 * whenever a row with a complaint text refuses its value. shareSettingsFromEnvironment reads
 * everything and prints only the complaints that matter to the share server.
 */
#include "libquarn/settings.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/url.h"
#include "libquarn/share/policy.h"
#include "libquarn/share/share_settings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace quarn::engine {
namespace {

// Like parseDecimal but refuses zero, so a value of "0" for a time or a connection count fails and
// the field keeps what it had.
std::optional<long long> positive(std::string_view text) {
    const auto value = parseDecimal(text);
    if (!value || *value == 0) return std::nullopt;
    return value;
}

bool driveRootRow(Settings& s, std::string_view v) {
    s.driveRoot = std::string(v);
    return true;
}

bool trackerRow(Settings& s, std::string_view v) {
    s.tracker = std::string(v);
    return true;
}

bool connectionsRow(Settings& s, std::string_view v) {
    const auto n = parseDecimal(v);
    if (!n) return false;
    // Out-of-range numbers are clamped rather than refused: "40" gives 16 and "0" gives 1; only
    // text that does not parse answers false.
    s.download.connections = static_cast<int>(std::clamp<long long>(*n, 1, 16));
    return true;
}

// Splits on commas, trims each entry and appends the ones peerEndpoint accepts to whatever peers
// are already there; always answers true, so a bad entry is dropped silently.
bool peersRow(Settings& s, std::string_view list) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (const auto endpoint = peerEndpoint(trimSpace(list.substr(0, comma))))
            s.download.peers.push_back(*endpoint);
        // With no comma left the rest is emptied to end the loop; otherwise the loop goes on after
        // the comma.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return true;
}

bool trustPeersRow(Settings& s, std::string_view v) {
    // Only exactly "1" turns trust on; "yes" or "true" turn it off.
    s.download.trustPeers = v == "1";
    return true;
}

bool retryForRow(Settings& s, std::string_view v) {
    const auto seconds = parseDecimal(v);
    if (!seconds) return false;
    // Zero is accepted here (fail at the first fault), and anything longer is cut to a year,
    // 31,536,000 seconds.
    s.download.retryFor = std::chrono::seconds(std::min<long long>(*seconds, 365LL * 24 * 3600));
    return true;
}

bool stallRow(Settings& s, std::string_view v) {
    const auto ms = positive(v);
    if (!ms) return false;
    s.download.stallTimeout = std::chrono::milliseconds(*ms);
    return true;
}

// "off" clears the address and counts as accepted, so it draws no complaint.
bool listenRow(Settings& s, std::string_view v) {
    if (listenIsOff(v)) {
        s.share.listen.reset();
        return true;
    }
    // A failed parse leaves listen empty and answers false, which both turns sharing off and
    // triggers this row's complaint.
    s.share.listen = parseListenAddress(v); // one that does not parse leaves sharing off
    return s.share.listen.has_value();
}

bool rateRow(Settings& s, std::string_view v) {
    // A refused value leaves the rate empty, meaning unlimited, besides answering false.
    s.share.rate = parseShareRate(v);
    return s.share.rate.has_value();
}

bool perAddressRow(Settings& s, std::string_view v) {
    const auto n = positive(v);
    if (!n) return false;
    // Capped at kShareConnectionLimit, so a huge value gives that limit instead of a complaint.
    s.share.perAddress = static_cast<unsigned>(std::min<long long>(*n, kShareConnectionLimit));
    return true;
}

bool headTimeoutRow(Settings& s, std::string_view v) {
    const auto ms = positive(v);
    if (!ms) return false;
    s.share.timeouts.head = std::chrono::milliseconds(*ms);
    return true;
}

bool idleTimeoutRow(Settings& s, std::string_view v) {
    const auto ms = positive(v);
    if (!ms) return false;
    s.share.timeouts.idle = std::chrono::milliseconds(*ms);
    return true;
}

bool caFileRow(Settings& s, std::string_view v) {
    s.tls.caFile = std::string(v);
    return true;
}

bool certFileRow(Settings& s, std::string_view v) {
    s.tls.certFile = std::string(v);
    return true;
}

bool certDirRow(Settings& s, std::string_view v) {
    s.tls.certDir = std::string(v);
    return true;
}

// The stall, retry, share head and idle times, and the connections one
// address may hold, are test seams as much as settings: the engine suite
// shortens them so that no test waits half a minute.
constexpr std::array kRows{
    SettingRow{"QUARN_DRIVE_ROOT", "${XDG_DATA_HOME:-~/.local/share}/quarn/drives", "a directory",
               "", nullptr, driveRootRow},
    SettingRow{"QUARN_CONNECTIONS", "4", "1..16 (clamped)", "4", nullptr, connectionsRow},
    SettingRow{"QUARN_PEERS", "none", "host:port,... of share servers",
               "entries that are not host:port are skipped", nullptr, peersRow},
    SettingRow{"QUARN_TRUST_PEERS", "0", "1 (peers used without piece hashes)", "0", nullptr,
               trustPeersRow},
    SettingRow{"QUARN_TRACKER", "none", "an http(s) announce URL", "no tracker (said on stderr)",
               nullptr, trackerRow},
    SettingRow{"QUARN_RETRY_FOR", "600", "seconds, 0 (fail at the first fault) .. a year", "600",
               nullptr, retryForRow},
    SettingRow{"QUARN_STALL_TIMEOUT_MS", "30000", "milliseconds above 0", "30000", nullptr,
               stallRow},
    SettingRow{"QUARN_SHARE_LISTEN", kDefaultShareListen, "host:port, or off", "sharing off",
               "is neither host:port nor off; sharing is off", listenRow},
    SettingRow{"QUARN_SHARE_RATE", "unlimited", "bytes per second above 0", "sharing not limited",
               "is not a number of bytes per second above 0; sharing is not limited", rateRow},
    SettingRow{"QUARN_SHARE_PER_ADDRESS", "32", "1..2048 connections (clamped)", "32", nullptr,
               perAddressRow},
    SettingRow{"QUARN_SHARE_HEAD_TIMEOUT_MS", "10000", "milliseconds above 0", "10000", nullptr,
               headTimeoutRow},
    SettingRow{"QUARN_SHARE_IDLE_TIMEOUT_MS", "30000", "milliseconds above 0", "30000", nullptr,
               idleTimeoutRow},
    SettingRow{"QUARN_CA_FILE", "the system's", "a file of trusted certificates (only these)", "",
               nullptr, caFileRow},
    SettingRow{"SSL_CERT_FILE", "the system's", "a file of trusted certificates", "", nullptr,
               certFileRow},
    SettingRow{"SSL_CERT_DIR", "the system's", "a directory of trusted certificates", "", nullptr,
               certDirRow},
};

// A relative XDG_DATA_HOME or HOME is ignored; with XDG_DATA_HOME "/x" the root is
// "/x/quarn/drives", else HOME or the password database's home gives
// "<home>/.local/share/quarn/drives", and with no home at all the root stays empty.
std::string defaultDriveRoot(const SettingLookup& lookup) {
    const char* xdg = lookup("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quarn/drives";
    std::string home;
    if (const char* h = lookup("HOME"); h != nullptr && h[0] == '/')
        home = h;
    else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        home = pw->pw_dir;
    if (home.empty()) return {};
    return home + "/.local/share/quarn/drives";
}

} // namespace

std::span<const SettingRow> settingRows() noexcept {
    return kRows;
}

ReadSettings readSettings(const SettingLookup& lookup) {
    ReadSettings read;
    // Set before the rows run, so a QUARN_DRIVE_ROOT value replaces this default.
    read.settings.driveRoot = defaultDriveRoot(lookup);
    for (const SettingRow& row : kRows) {
        const char* value = lookup(row.name);
        // An empty value is treated like an unset one: the field keeps its default and no
        // complaint is made.
        if (value == nullptr || value[0] == '\0') continue;
        // A complaint reads, for example, "quarn: QUARN_SHARE_RATE=abc is not a number of bytes
        // per second above 0; sharing is not limited".
        if (!row.apply(read.settings, value) && row.complaint != nullptr)
            read.complaints.push_back(
                {row.name, std::string("quarn: ") + row.name + "=" + value + " " + row.complaint});
    }
    return read;
}

ReadSettings readSettings() {
    // The lookup must return null for an unset variable, as getenv does.
    return readSettings([](const char* name) { return std::getenv(name); });
}

ShareSettings shareSettingsFromEnvironment() {
    const ReadSettings read = readSettings();
    const ShareSettings& share = read.settings.share;
    for (const Complaint& complaint : read.complaints) {
        // Of a server that will not listen, only where it would is worth a word.
        if (!share.listen && std::string_view(complaint.name) != "QUARN_SHARE_LISTEN") continue;
        std::fprintf(stderr, "%s\n", complaint.text.c_str());
    }
    return share;
}

} // namespace quarn::engine
