// The settings table: what each variable's values become, what a bad value
// gets, and that nothing else of the engine reads the environment.
#include "libquarn/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

namespace quarn::engine {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup returns pointers into env's strings, which outlive the readSettings call; a name not
// in env gives nullptr, as an unset variable does.
ReadSettings readFrom(const Env& env) {
    return readSettings([&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// The value a row's variable lands in, as text.
std::string field(const Settings& s, const std::string& name) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const TransferOptions& d = s.download;
    // Each value is turned into text so one table of strings checks every kind: retry in seconds,
    // stall in milliseconds, rate -1 when unset, listen off when absent, and the three TLS paths
    // joined by a bar.
    const std::map<std::string, std::string> fields{
        {"root", s.driveRoot},
        {"connections", std::to_string(d.connections)},
        {"peers", std::to_string(d.peers.size())},
        {"trust", std::to_string(d.trustPeers)},
        {"retry", std::to_string(duration_cast<seconds>(d.retryFor).count())},
        {"stall", std::to_string(duration_cast<milliseconds>(d.stallTimeout).count())},
        {"listen", s.share.listen ? s.share.listen->text : "off"},
        {"rate", std::to_string(s.share.rate.value_or(-1))},
        {"perAddress", std::to_string(s.share.perAddress)},
        {"idle", std::to_string(s.share.timeouts.idle.count())},
        {"tls", s.tls.caFile + "|" + s.tls.certFile + "|" + s.tls.certDir},
    };
    // at() throws std::out_of_range for a field name not in the map, which fails the test instead
    // of comparing with nothing.
    return fields.at(name);
}

// Each row sets some variables, names one field with its expected text, and gives the complaint
// expected, if any.
TEST(Settings, EachVariableTakesItsValuesAndABadOneGetsItsFallback) {
    const struct {
        Env env;
        const char* field;
        const char* expected;
        const char* complaint; // nullptr: none
    } rows[] = {
        // the defaults, with nothing set
        {{{"HOME", "/home/u"}}, "root", "/home/u/.local/share/quarn/drives", nullptr},
        {{}, "connections", "4", nullptr},
        {{}, "retry", "600", nullptr},
        {{}, "stall", "30000", nullptr},
        {{}, "listen", "127.0.0.1:48081", nullptr},
        {{}, "perAddress", "32", nullptr},
        {{}, "rate", "-1", nullptr},
        // the drive root: the variable, else XDG, else HOME
        {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "root", "/xdg/quarn/drives", nullptr},
        {{{"QUARN_DRIVE_ROOT", "/r/"}, {"XDG_DATA_HOME", "/xdg"}}, "root", "/r/", nullptr},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}},
         "root",
         "/h/.local/share/quarn/drives",
         nullptr},
        // clamped, or the default kept
        {{{"QUARN_CONNECTIONS", "0"}}, "connections", "1", nullptr},
        {{{"QUARN_CONNECTIONS", "99"}}, "connections", "16", nullptr},
        {{{"QUARN_CONNECTIONS", "many"}}, "connections", "4", nullptr},
        {{{"QUARN_PEERS", "127.0.0.1:1, junk:0 ,https://x:1,localhost:2,"}}, "peers", "2", nullptr},
        {{{"QUARN_TRUST_PEERS", "yes"}}, "trust", "0", nullptr},
        {{{"QUARN_TRUST_PEERS", "1"}}, "trust", "1", nullptr},
        {{{"QUARN_RETRY_FOR", "0"}}, "retry", "0", nullptr},
        {{{"QUARN_RETRY_FOR", "99999999999"}}, "retry", "31536000", nullptr},
        {{{"QUARN_RETRY_FOR", "soon"}}, "retry", "600", nullptr},
        {{{"QUARN_STALL_TIMEOUT_MS", "0"}}, "stall", "30000", nullptr},
        {{{"QUARN_SHARE_PER_ADDRESS", "100000"}}, "perAddress", "2048", nullptr},
        {{{"QUARN_SHARE_IDLE_TIMEOUT_MS", "250"}}, "idle", "250", nullptr},
        // said on stderr
        {{{"QUARN_SHARE_LISTEN", "Off"}}, "listen", "off", nullptr},
        {{{"QUARN_SHARE_LISTEN", "peer.example:80"}},
         "listen",
         "off",
         "QUARN_SHARE_LISTEN=peer.example:80 is neither host:port nor off"},
        {{{"QUARN_SHARE_RATE", "0"}},
         "rate",
         "-1",
         "QUARN_SHARE_RATE=0 is not a number of bytes per second above 0"},
        {{{"QUARN_SHARE_RATE", "4096"}}, "rate", "4096", nullptr},
        // trust: each variable its own field; the engine's rule picks (tls.h)
        {{{"QUARN_CA_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/certs"}},
         "tls",
         "/ca.pem||/certs",
         nullptr},
    };
    // Values worked through the rows: connections 0 becomes 1 and 99 becomes 16. Retry 99999999999
    // becomes 31536000, which is 365 * 86400 seconds. Stall 0 keeps the default 30000 rather than
    // being raised, and only two of the comma-separated peers count, without a complaint.
    for (const auto& row : rows) {
        const ReadSettings read = readFrom(row.env);
        // The first variable's name labels failures; a row with no variables says so instead.
        const std::string first = row.env.empty() ? "(nothing set)" : row.env.begin()->first;
        EXPECT_EQ(field(read.settings, row.field), row.expected) << first;
        if (row.complaint == nullptr) {
            // The message, front() included, is only built when the expectation fails, which is
            // when the list is not empty.
            EXPECT_TRUE(read.complaints.empty()) << first << ": " << read.complaints.front().text;
        } else {
            // ASSERT first, so front() below only runs on a list of exactly one complaint.
            ASSERT_EQ(read.complaints.size(), 1u) << first;
            EXPECT_NE(read.complaints.front().text.find(row.complaint), std::string::npos)
                << read.complaints.front().text;
        }
    }
}

TEST(Settings, EveryRowIsDescribedOnceAndTheEmptyValueMeansUnset) {
    // The man page path is given by the QUARN_MAN_PAGE macro; the whole file is read into man.
    std::ifstream manPage(QUARN_MAN_PAGE);
    const std::string man((std::istreambuf_iterator<char>(manPage)), {});
    const std::size_t environment = man.find(".SH ENVIRONMENT");
    ASSERT_NE(environment, std::string::npos) << QUARN_MAN_PAGE;
    std::set<std::string> names;
    for (const SettingRow& row : settingRows()) {
        // insert gives false for a name already seen, which is how a row listed twice is caught.
        EXPECT_TRUE(names.insert(row.name).second) << row.name << " twice";
        EXPECT_NE(std::string(row.byDefault), "") << row.name;
        EXPECT_NE(std::string(row.accepts), "") << row.name;
        // The search starts at the ENVIRONMENT heading, so a mention earlier in the page does not
        // count.
        EXPECT_NE(man.find(row.name, environment), std::string::npos)
            << row.name << " is not in the man page's ENVIRONMENT";
        // An empty value is unset: it never counts as bad.
        EXPECT_TRUE(readFrom({{row.name, ""}}).complaints.empty()) << row.name;
    }
}

} // namespace
} // namespace quarn::engine
