// quarn get: one download through the engine, followed on the terminal.
#include "cli/commands.h"

#include "cli/place.h"
#include "libquarn/base/ascii.h"
#include "libquarn/base/encoding.h"
#include "libquarn/base/tls.h"

#include <quarn/quarn.h>

#include <curl/curl.h>
#include <json/json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace quarn::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct Poll {
    int32_t state = QUARN_STATE_PREPARING;
    int32_t speedKiB = 0;
    int32_t remainSec = -1;
    int64_t received = 0;
    int64_t fileBytes = 0;
    std::string cause; // while connecting: what is waited for, in the engine's words
};

Poll pollPlain() {
    Poll p;
    p.state = getDownloadState(&p.speedKiB, &p.remainSec, &p.received, &p.fileBytes);
    return p;
}

// The engine's JSON texts are ASCII.
Json::Value parseEngineJson(const char16_t* text) {
    std::string ascii;
    for (; text != nullptr && *text != 0; ++text)
        ascii += static_cast<char>(*text < 0x80 ? *text : '?');
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(ascii.data(), ascii.data() + ascii.size(), &root, &errors) ||
        !root.isObject())
        return Json::Value(Json::objectValue);
    return root;
}

// The integer member `key`, or `fallback` when it is missing.
long long jsonInteger(const Json::Value& root, const char* key, long long fallback) {
    const Json::Value& value = root[key];
    return value.isInt64() ? value.asInt64() : fallback;
}

Poll pollJson() {
    const Json::Value json = parseEngineJson(getDownloadStateJson());
    Poll p;
    p.state = static_cast<int32_t>(jsonInteger(json, "state", QUARN_STATE_SERVER_ERROR));
    p.speedKiB = static_cast<int32_t>(jsonInteger(json, "speed", 0));
    p.remainSec = static_cast<int32_t>(jsonInteger(json, "remain_time", -1));
    p.received = jsonInteger(json, "receive_size", 0);
    p.fileBytes = jsonInteger(json, "current_file_size", 0);
    return p;
}

std::string bytesText(long long bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string speedText(int32_t kib) {
    char text[32];
    if (kib < 1024)
        std::snprintf(text, sizeof text, "%d KiB/s", kib);
    else
        std::snprintf(text, sizeof text, "%.1f MiB/s", kib / 1024.0);
    return text;
}

std::string remainText(int32_t seconds) {
    if (seconds < 0) return "--:--";
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

const char* stateText(int32_t state) {
    switch (state) {
    case QUARN_STATE_PREPARING: return "preparing";
    case QUARN_STATE_CONNECTING: return "connecting";
    case QUARN_STATE_RECEIVING: return "receiving";
    case QUARN_STATE_COMPLETE: return "complete";
    case QUARN_STATE_STOPPED: return "stopped";
    case QUARN_STATE_WRITE_ERROR: return "write error";
    case QUARN_STATE_SERVER_ERROR: return "server error";
    default: return "unknown";
    }
}

// One line: redrawn in place on a terminal; piped, a new line whenever the
// state or the whole percent changes, or every ten seconds.
class ProgressLine {
public:
    ProgressLine(bool terminal, long long size) : terminal_(terminal), size_(size) {}

    void show(const Poll& p) {
        const double percent =
            100.0 * static_cast<double>(p.fileBytes) / static_cast<double>(size_);
        char text[320];
        if (p.cause.empty())
            std::snprintf(text, sizeof text, "%5.1f%%  %10s  %8s left  %s / %s  %s", percent,
                          speedText(p.speedKiB).c_str(), remainText(p.remainSec).c_str(),
                          bytesText(p.fileBytes).c_str(), bytesText(size_).c_str(),
                          stateText(p.state));
        else // no speed and no time left while waiting: room for the cause
            std::snprintf(text, sizeof text, "%5.1f%%  %s / %s  %s", percent,
                          bytesText(p.fileBytes).c_str(), bytesText(size_).c_str(),
                          p.cause.c_str());
        if (terminal_) {
            // A wrapped line could not be redrawn in place.
            winsize size{};
            if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
                size.ws_col < sizeof text)
                text[size.ws_col - 1] = '\0';
            std::printf("\r%s\x1b[K", text);
            drawn_ = true;
        } else {
            const int whole = static_cast<int>(percent);
            const auto now = Clock::now();
            // The countdown to the next try alone is no news.
            const std::string reason = p.cause.substr(0, p.cause.find("; next try"));
            if (p.state == lastState_ && whole == lastPercent_ && reason == lastReason_ &&
                now - lastLine_ < std::chrono::seconds(10))
                return;
            std::printf("%s\n", text);
            lastState_ = p.state;
            lastPercent_ = whole;
            lastReason_ = reason;
            lastLine_ = now;
        }
        std::fflush(stdout);
    }

    void finish() {
        if (terminal_ && drawn_) std::printf("\n");
        std::fflush(stdout);
    }

private:
    bool terminal_;
    long long size_;
    bool drawn_ = false;
    int32_t lastState_ = -1;
    int lastPercent_ = -1;
    std::string lastReason_;
    Clock::time_point lastLine_{};
};

// A relative --out is taken from the working directory, as a shell would:
// "." goes, and a leading ".." climbs from the working directory, which
// getcwd gives without links. A ".." after a name is left for the engine
// to refuse, since the name may be a link.
std::optional<std::string> resolveOut(const std::string& given) {
    std::string ignored;
    const std::optional<std::string> expanded = expandHome(given, ignored);
    if (!expanded) return std::nullopt;
    const std::string& out = *expanded;
    if (out.empty() || out[0] == '/' || isDrivePath(out)) return out;
    std::error_code error;
    std::filesystem::path path = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    bool leading = true;
    for (const std::filesystem::path& part : std::filesystem::path(out)) {
        if (part.empty() || part == ".") continue;
        if (part == ".." && leading) {
            path = path.parent_path();
            continue;
        }
        leading = false;
        path /= part;
    }
    return path.string();
}

// The problem with an option's value, if any.
using Check = std::optional<std::string> (*)(const std::string& value);

std::optional<std::string> utf8Problem(const char* name, const std::string& value) {
    if (!engine::utf8ToUtf16(value)) return std::string(name) + " is not valid UTF-8";
    return std::nullopt;
}

std::optional<std::string> nonEmptyUtf8(const char* name, const std::string& value) {
    if (value.empty()) return std::string(name) + " must not be empty";
    return utf8Problem(name, value);
}

struct OptionRule {
    const char* name;
    bool required;
    Check check;
};

// get's options, in the order the help lists them; a missing required one
// is reported in this order, after everything written.
constexpr OptionRule kGetOptions[] = {
    {"--server", true,
     [](const std::string& v) -> std::optional<std::string> {
         if (const auto problem = nonEmptyUtf8("--server", v)) return problem;
         if (!hasPort(v))
             return "--server must be HOST:PORT with a port of 1 to 65535, e.g. 127.0.0.1:28080";
         return std::nullopt;
     }},
    {"--site", true, [](const std::string& v) { return nonEmptyUtf8("--site", v); }},
    {"--hash", true,
     [](const std::string& v) -> std::optional<std::string> {
         if (!isHexDigest(v)) return "--hash must be 32 hexadecimal digits (0-9, a-f or A-F)";
         return std::nullopt;
     }},
    {"--size", true,
     [](const std::string& v) -> std::optional<std::string> {
         if (!parsePositive(v)) return "--size must be a positive number of bytes";
         return std::nullopt;
     }},
    {"--out", true,
     [](const std::string& v) -> std::optional<std::string> {
         if (const auto problem = nonEmptyUtf8("--out", v)) return problem;
         std::string problem;
         if (!expandHome(v, problem)) return problem;
         const bool drive = isDrivePath(v);
         if (v.back() == '/' || (drive && v.back() == '\\'))
             return "--out ends in " + std::string(1, v.back()) +
                    ": it names the file to write, e.g. " + v + "NAME";
         return std::nullopt;
     }},
    {"--file", false, [](const std::string& v) { return nonEmptyUtf8("--file", v); }},
    {"--user", false, [](const std::string& v) { return utf8Problem("--user", v); }},
    {"--password", false, [](const std::string& v) { return utf8Problem("--password", v); }},
};

// Every argument error of a get, in the order written; nothing is created
// before they are all known.
void checkGetArguments(const Options& o) {
    std::vector<ArgumentError> errors = o.errors();
    for (std::size_t i = 0; i < o.positional().size(); ++i)
        errors.push_back({o.positionalAt(i), "unexpected argument " + o.positional()[i]});
    std::size_t missing = 0;
    for (const OptionRule& rule : kGetOptions) {
        const std::optional<std::string> value = o.value(rule.name);
        if (!value) {
            if (rule.required)
                errors.push_back(
                    {o.position(rule.name) + ++missing, std::string(rule.name) + " is required"});
            continue;
        }
        if (const auto problem = rule.check(*value))
            errors.push_back({o.position(rule.name), *problem});
    }
    if (o.value("--password").value_or("").size() > 0 && o.value("--user").value_or("").empty())
        errors.push_back({o.position("--password"), "--password needs --user"});
    if (!errors.empty()) reportArgumentErrors(std::move(errors));
}

// Why the download failed, in the engine's words; empty from an engine that
// does not say.
std::string failureCause() {
    const Json::Value cause = parseEngineJson(getDownloadStateJson())["cause"];
    return cause.isString() ? cause.asString() : std::string();
}

// What the command was asked to do, and where the file lands.
struct Job {
    std::string server, site, hash, file, user, password;
    long long size = 0;
    std::string out; // --out, resolved against the working directory
    Place place;     // where the engine puts it on disk

    // The file by its real location, and by its drive path when it has one.
    std::string named() const {
        if (place.path.empty()) return out;
        if (place.path == out) return out;
        return place.path + " (" + out + ")";
    }
    const std::string& path() const { return place.path.empty() ? out : place.path; }
};

struct CurlFree {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

// The certificates the engine trusts, read from the variables it reads.
engine::TlsTrust tlsTrust() {
    const auto named = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    return {named("QUARN_CA_FILE"), named("SSL_CERT_FILE"), named("SSL_CERT_DIR")};
}

// The length the origin announces for the file, asked as the engine asks
// it (same URL, credentials and trust); nullopt when it does not say.
std::optional<long long> originLength(const Job& job) {
    const std::unique_ptr<CURL, CurlFree> easy(curl_easy_init());
    if (!easy) return std::nullopt;
    std::string server = job.server, scheme = "http://";
    for (const char* prefix : {"http://", "https://"})
        if (engine::startsWithNoCase(server, prefix)) {
            scheme = prefix;
            server.erase(0, scheme.size());
        }
    const std::string url =
        scheme + server + "/" + percentEncode(job.site) + "/" + percentEncode(job.file);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    if (!job.user.empty()) {
        curl_easy_setopt(easy.get(), CURLOPT_USERNAME, job.user.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_PASSWORD, job.password.c_str());
    }
    engine::applyTlsTrust(easy.get(), tlsTrust());
    long status = 0;
    curl_off_t length = -1;
    if (curl_easy_perform(easy.get()) != CURLE_OK) return std::nullopt;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status != 200 || length < 0) return std::nullopt;
    return static_cast<long long>(length);
}

// The engine's cause, with the sizes when the length is what differs.
std::string explained(const std::string& cause, const Job& job) {
    if (cause != "length differs") return cause;
    const std::optional<long long> length = originLength(job);
    if (length && *length != job.size)
        return cause + ": the server's file is " + std::to_string(*length) + " bytes, --size is " +
               std::to_string(job.size);
    return cause + ": the server's file is not the " + std::to_string(job.size) +
           " bytes --size gives";
}

// Why the engine refused the start, naming what is in the way.
std::string refusal(int32_t code, const Job& job) {
    switch (code) {
    case QUARN_ERR_FILE_EXISTS: {
        std::error_code ec;
        if (std::filesystem::is_directory(job.path(), ec))
            return "--out names a directory, " + job.named() +
                   ": give the file's name in it, e.g. " + job.out +
                   (isDrivePath(job.out) ? "\\" : "/") + "NAME";
        return job.named() + " already exists; remove it or choose another --out";
    }
    case QUARN_ERR_PARAMETER:
        return "the engine refused a parameter (server, site, file, hash, size or --out)";
    case QUARN_ERR_FILE_CREATE: {
        const std::string why = whyNoPart(job.place);
        return "cannot create " + job.path() + ".part" + (why.empty() ? "" : ": " + why);
    }
    case QUARN_ERR_DISK_FULL: {
        const long long free = freeBytesFor(job.place);
        const long long left = job.size - partBytes(job.place);
        return "not enough free space for " + job.path() + ": " + std::to_string(left) +
               " bytes still to fetch" +
               (free >= 0 ? ", " + std::to_string(free) + " free there" : std::string());
    }
    case QUARN_ERR_DIRECTORY: {
        const std::string why = whyNoDirectory(job.place);
        return "cannot make the directory of " + job.path() + (why.empty() ? "" : ": " + why);
    }
    case QUARN_ERR_OPERATION:
        return "another download holds " + job.path() +
               ".part (a quarn get or the console), or the engine cannot start one";
    default: return "the engine refused the start";
    }
}

int finalStatus(int32_t state, const Job& job) {
    switch (state) {
    case QUARN_STATE_COMPLETE:
        std::printf("complete: %lld bytes in %s\n", job.size, job.named().c_str());
        return kComplete;
    case QUARN_STATE_STOPPED:
        std::fprintf(stderr, "quarn get: stopped; %s.part is kept, the same command resumes it\n",
                     job.path().c_str());
        return kStopped;
    case QUARN_STATE_WRITE_ERROR: {
        const std::string cause = failureCause();
        if (cause.empty())
            std::fprintf(stderr,
                         "quarn get: cannot write %s (disk full, I/O error or rename failed)\n",
                         job.path().c_str());
        else
            std::fprintf(stderr, "quarn get: cannot write %s: %s\n", job.path().c_str(),
                         cause.c_str());
        return kWriteError;
    }
    default: {
        const std::string cause = failureCause();
        if (cause.empty())
            std::fprintf(stderr, "quarn get: the transfer failed (server unreachable, HTTP error, "
                                 "stalled, or not the size asked for)\n");
        else
            std::fprintf(stderr, "quarn get: the transfer failed: %s\n",
                         explained(cause, job).c_str());
        return kServerError;
    }
    }
}

// The end is noticed within a poll (polls cost nanoseconds); the line is
// redrawn at a pace a reader can follow.
constexpr std::chrono::milliseconds kPollEvery{5};
constexpr std::chrono::milliseconds kRedrawEvery{500};

// The complete file stays offered by the engine: serve it until told to stop.
void seedUntilStopped(const sigset_t& stopSignals, const Job& job) {
    std::printf("seeding %s until Ctrl-C\n", job.named().c_str());
    std::fflush(stdout);
    for (;;) {
        const int signal = sigwaitinfo(&stopSignals, nullptr);
        if (signal == SIGINT || signal == SIGTERM) return;
    }
}

// What the arguments ask for, once they are known to be well formed.
Job jobOf(const Options& o) {
    Job job;
    job.server = *o.value("--server");
    job.site = *o.value("--site");
    job.hash = *o.value("--hash");
    job.file = o.value("--file").value_or(job.hash);
    job.size = *parsePositive(*o.value("--size"));
    const std::optional<std::string> resolved = resolveOut(*o.value("--out"));
    if (!resolved) throw UsageError{"--out is relative, and the working directory is gone"};
    job.out = *resolved;
    job.place = placeOf(job.out);
    job.user = o.value("--user").value_or("");
    job.password = o.value("--password").value_or("");
    if (o.flag("--seed") && std::getenv("QUARN_TRACKER") == nullptr)
        throw UsageError{
            "--seed needs QUARN_TRACKER, the announce URL peers find the file through"};
    return job;
}

// The engine's answer to the start: 0, or a QUARN_ERR_ code.
int32_t startEngine(const Job& job, bool json) {
    if (json) {
        Json::Value request(Json::objectValue);
        request["site"] = job.site;
        request["server"] = job.server;
        request["serverfilename"] = job.file;
        request["index"] = "";
        request["localfilename"] = job.out;
        request["hash"] = job.hash;
        request["filesize"] = std::to_string(job.size); // the engine takes it as a string
        request["user_name"] = job.user;
        request["user_pwd"] = job.password;
        request["user_params"] = "";
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        const std::u16string text = utf16Argument("request", Json::writeString(writer, request));
        const Json::Value reply = parseEngineJson(startDownloadJson(text.c_str()));
        return static_cast<int32_t>(jsonInteger(reply, "err", QUARN_ERR_OPERATION));
    }
    const std::u16string wServer = utf16Argument("--server", job.server),
                         wSite = utf16Argument("--site", job.site),
                         wHash = utf16Argument("--hash", job.hash),
                         wFile = utf16Argument("--file", job.file),
                         wOut = utf16Argument("--out", job.out),
                         wUser = utf16Argument("--user", job.user),
                         wPassword = utf16Argument("--password", job.password);
    return startDownload(wSite.c_str(), wServer.c_str(), wFile.c_str(), u"", wOut.c_str(),
                         wHash.c_str(), job.size, wUser.c_str(), wPassword.c_str(), u"");
}

} // namespace

int runGet(const std::vector<std::string>& args) {
    const Options o = Options::gather(
        args, {"--server", "--site", "--hash", "--file", "--size", "--out", "--user", "--password"},
        {"--json", "--seed"});
    checkGetArguments(o);
    const Job job = jobOf(o);
    const bool json = o.flag("--json");
    const std::string missing = missingDirectory(job.place); // the engine makes it
    // Before any thread: a failure's explanation may ask the server itself.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const sigset_t stopSignals = blockStopSignals();
    if (const int32_t err = startEngine(job, json); err != 0) {
        std::fprintf(stderr, "quarn get: %s\n", refusal(err, job).c_str());
        return kStartFailed;
    }
    if (!missing.empty()) std::printf("created directory %s\n", missing.c_str());

    ProgressLine line(::isatty(STDOUT_FILENO) == 1, job.size);
    Clock::time_point drawn{};
    for (bool stopping = false;;) {
        Poll p = json ? pollJson() : pollPlain();
        const bool ended = p.state >= QUARN_STATE_COMPLETE;
        if (ended || Clock::now() - drawn >= kRedrawEvery) {
            if (p.state == QUARN_STATE_CONNECTING) p.cause = failureCause();
            line.show(p);
            drawn = Clock::now();
        }
        if (ended) {
            line.finish();
            const int status = finalStatus(p.state, job);
            if (status == kComplete && o.flag("--seed")) seedUntilStopped(stopSignals, job);
            return status;
        }
        if (stopping) { // stopDownload returned, so an end state must be there
            line.finish();
            return finalStatus(QUARN_STATE_STOPPED, job);
        }
        const timespec pause{0, std::chrono::nanoseconds(kPollEvery).count()};
        const int signal = sigtimedwait(&stopSignals, nullptr, &pause);
        if (signal == SIGINT || signal == SIGTERM) {
            stopDownload();
            stopping = true;
        }
    }
}

} // namespace quarn::cli
