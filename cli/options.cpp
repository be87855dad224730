/*
 * Splits a command's arguments into positional words, valued options and flags, remembering the
 * index each came from, and checks the values commands take. The constructor throws the leftmost
 * parse error as a UsageError; gather keeps every error in errors_ instead, and
 * reportArgumentErrors sorts such errors by argument position and throws them as one multi-line
 * UsageError. The remaining functions validate or encode option values: UTF-8 text, hex digests, a
 * server's port, positive numbers and URL path segments, plus blocking the stop signals.
 */
#include "cli/commands.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/encoding.h"

#include <algorithm>
#include <cstdint>

namespace quarn::cli {
namespace {

bool listed(const std::vector<std::string_view>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Errors are recorded in argument order, so the first one is the leftmost problem.
Options::Options(const std::vector<std::string>& args, const std::vector<std::string_view>& valued,
                 const std::vector<std::string_view>& flags) {
    parse(args, valued, flags);
    if (!errors_.empty()) throw UsageError{errors_.front().message};
}

// Never throws, so further errors can be added before all are reported together.
Options Options::gather(const std::vector<std::string>& args,
                        const std::vector<std::string_view>& valued,
                        const std::vector<std::string_view>& flags) {
    Options o;
    o.parse(args, valued, flags);
    return o;
}

void Options::parse(const std::vector<std::string>& args,
                    const std::vector<std::string_view>& valued,
                    const std::vector<std::string_view>& flags) {
    // position() answers this for an option not given, so absent options sort after every given
    // one.
    end_ = args.size();
    const auto fail = [&](std::size_t at, std::string message) {
        errors_.push_back({at, std::move(message)});
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Everything after "--" is positional, even words starting with "-", and parsing ends
        // there.
        if (arg == "--") {
            for (std::size_t k = i + 1; k < args.size(); ++k) {
                positional_.push_back(args[k]);
                positionalAt_.push_back(k);
            }
            break;
        }
        // "-" alone and words without a leading dash are positional; other single-dash words are
        // errors, so a negative number like "-5" is refused as an unknown option.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            if (arg.size() > 1 && arg[0] == '-') {
                fail(i, "unknown option " + arg);
                continue;
            }
            positional_.push_back(arg);
            positionalAt_.push_back(i);
            continue;
        }
        // "--size=10" names "--size" with the value "10"; "--size=" gives an empty value, which
        // required() rejects.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if (listed(flags, name)) {
            // "--json=1" is an error; a flag given twice is stored twice, which flag() does not
            // mind.
            if (equals != std::string::npos)
                fail(i, name + " takes no value");
            else
                flags_.push_back(name);
            continue;
        }
        if (!listed(valued, name)) {
            fail(i, "unknown option " + name);
            continue;
        }
        const std::size_t at = i;
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it is, so in "--out --json" the value of --out
            // is "--json".
            value = args[++i];
        } else {
            fail(at, name + " needs a value");
            continue;
        }
        // The first value is kept; the error points at the repeat.
        if (values_.count(name) != 0) {
            fail(at, name + " given twice");
            continue;
        }
        values_[name] = std::move(value);
        positions_[name] = at;
    }
}

std::size_t Options::position(std::string_view name) const {
    const auto it = positions_.find(name);
    return it == positions_.end() ? end_ : it->second;
}

void reportArgumentErrors(std::vector<ArgumentError> errors) {
    // Stable, so errors at one position keep their order; later lines get "quarn: " because main
    // prints that prefix only before the first. It throws in every case.
    std::stable_sort(errors.begin(), errors.end(),
                     [](const ArgumentError& a, const ArgumentError& b) { return a.at < b.at; });
    std::string message;
    for (const ArgumentError& e : errors)
        message += (message.empty() ? "" : "\nquarn: ") + e.message;
    throw UsageError{message};
}

std::optional<std::string> Options::value(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// Missing and empty give different messages; "--site=" reports "must not be empty".
std::string Options::required(std::string_view name) const {
    std::optional<std::string> v = value(name);
    if (!v) throw UsageError{std::string(name) + " is required"};
    if (v->empty()) throw UsageError{std::string(name) + " must not be empty"};
    return *v;
}

bool Options::flag(std::string_view name) const {
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

std::u16string utf16Argument(std::string_view option, const std::string& utf8) {
    std::optional<std::u16string> text = engine::utf8ToUtf16(utf8);
    if (!text) throw UsageError{std::string(option) + " is not valid UTF-8"};
    return *text;
}

bool isHexDigest(std::string_view text) {
    return engine::isHexDigest(text);
}

bool hasPort(std::string_view server) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (server.size() >= scheme.size() &&
            std::equal(scheme.begin(), scheme.end(), server.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            })) {
            server.remove_prefix(scheme.size());
            break;
        }
    }
    const std::size_t colon = server.rfind(':');
    const std::size_t bracket = server.rfind(']');
    if (colon == std::string_view::npos || colon == 0 ||
        (bracket != std::string_view::npos && bracket > colon))
        return false;
    const std::optional<long long> port = parsePositive(server.substr(colon + 1));
    return port && *port <= 65535;
}

std::optional<long long> parsePositive(std::string_view digits) {
    // Eighteen digits stay below 10^18, so value*10 cannot overflow a long long; only all-zero
    // digits reach value 0.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value <= 0) return std::nullopt;
    return value;
}

std::string percentEncode(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Byte by byte, keeping only unreserved characters: a space becomes "%20" and the UTF-8 "é"
    // becomes "%C3%A9".
    for (char ch : segment) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocks in the calling thread only; threads created afterwards inherit the mask, and the
    // returned set suits sigwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

} // namespace quarn::cli
