/*
 * Decodes bencode into a Value tree with a recursive-descent Reader that walks the input once with
 * a single cursor, counting values and nesting depth against Limits. Strings and dict keys are
 * string_views into the input, so the tree is usable only while the input buffer lives. Any error
 * stops the descent, keeping the first message and the offset where reading stopped.
 */
#include "libquarn/tracker/bencode.h"

#include <algorithm>

namespace quarn::engine::bencode {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

class Reader {
public:
    Reader(std::string_view input, const Limits& limits) : in_(input), limits_(limits) {}

    Result run() {
        Result result;
        // Checked before reading anything; the limit itself is reported as the offset.
        if (in_.size() > limits_.maxBytes) return failed("input too large", limits_.maxBytes);
        // Each fail returns false straight up the call chain, so error_ and at_ still describe the
        // first failure.
        if (!value(result.value, 0)) return failed(error_, at_);
        // Trailing bytes, as in "i1ei2e", are refused so that one input holds exactly one value.
        if (at_ != in_.size()) return failed("bytes after the value", at_);
        result.ok = true;
        return result;
    }

private:
    static Result failed(std::string why, std::size_t at) {
        Result result;
        result.error = std::move(why);
        result.at = at;
        return result;
    }

    bool fail(const char* why) {
        error_ = why;
        return false;
    }

    bool value(Value& out, int depth) {
        // The count spans the whole input, bounding the work spent on inputs such as long lists of
        // empty strings.
        if (++values_ > limits_.maxValues) return fail("too many values");
        if (at_ >= in_.size()) return fail("input ends before a value");
        const char c = in_[at_];
        if (c == 'i') {
            out.kind = Value::Kind::Integer;
            return integer(out.integer);
        }
        if (isDigit(c)) {
            out.kind = Value::Kind::String;
            return string(out.string);
        }
        if (c != 'l' && c != 'd') return fail("not a value");
        // Another container at maxDepth is refused before the recursion, which keeps stack use
        // bounded.
        if (depth >= limits_.maxDepth) return fail("nested too deeply");
        ++at_;
        return c == 'l' ? list(out, depth + 1) : dict(out, depth + 1);
    }

    bool integer(std::int64_t& out) {
        ++at_; // 'i'
        const bool negative = at_ < in_.size() && in_[at_] == '-';
        if (negative) ++at_;
        const std::size_t first = at_;
        // Accumulated as a negative number, whose range holds INT64_MIN too.
        std::int64_t value = 0;
        while (at_ < in_.size() && isDigit(in_[at_])) {
            const int digit = in_[at_] - '0';
            // Tests that value * 10 - digit stays at or above INT64_MIN before computing it.
            // "i-9223372036854775808e" reaches INT64_MIN exactly, while the same digits without
            // '-' are refused below because the positive value does not fit.
            if (value < (INT64_MIN + digit) / 10) return fail("integer beyond 64 bits");
            value = value * 10 - digit;
            ++at_;
        }
        const std::size_t digits = at_ - first;
        if (digits == 0) return fail("integer without digits");
        if (at_ >= in_.size() || in_[at_] != 'e') return fail("integer not closed by 'e'");
        // "i0e" passes, while "i03e", "i-03e" and "i-0e" are refused, so each integer has exactly
        // one spelling.
        if (in_[first] == '0' && digits > 1) return fail("integer with a leading zero");
        if (negative && value == 0) return fail("negative zero");
        if (!negative) {
            if (value == INT64_MIN) return fail("integer beyond 64 bits");
            value = -value;
        }
        ++at_; // 'e'
        out = value;
        return true;
    }

    bool string(std::string_view& out) {
        const std::size_t first = at_;
        std::size_t length = 0;
        while (at_ < in_.size() && isDigit(in_[at_])) {
            // Any length past the input is refused, so this cannot overflow.
            length = length * 10 + static_cast<std::size_t>(in_[at_] - '0');
            ++at_;
            if (length > in_.size()) return fail("string longer than the input");
        }
        // The first byte is a digit, as value() and dict() check before calling. "4:spam" gives
        // "spam", while "04:spam" is refused.
        if (in_[first] == '0' && at_ - first > 1) return fail("string length with a leading zero");
        if (at_ >= in_.size() || in_[at_] != ':') return fail("string length not followed by ':'");
        ++at_;
        // Compared with the bytes left after ':', so "5:spam" fails instead of reading past the
        // end.
        if (length > in_.size() - at_) return fail("string longer than the input");
        out = in_.substr(at_, length);
        at_ += length;
        return true;
    }

    bool list(Value& out, int depth) {
        out.kind = Value::Kind::List;
        while (true) {
            if (at_ >= in_.size()) return fail("list not closed by 'e'");
            // 'e' closes the list, so "le" gives an empty one.
            if (in_[at_] == 'e') break;
            out.items.emplace_back();
            if (!value(out.items.back(), depth)) return false;
        }
        ++at_;
        return true;
    }

    bool dict(Value& out, int depth) {
        out.kind = Value::Kind::Dict;
        while (true) {
            if (at_ >= in_.size()) return fail("dict not closed by 'e'");
            if (in_[at_] == 'e') break;
            if (!isDigit(in_[at_])) return fail("dict key not a string");
            // Keys count against maxValues as well as values.
            if (++values_ > limits_.maxValues) return fail("too many values");
            std::string_view key;
            if (!string(key)) return false;
            // keys and items are parallel: keys[i] names items[i], which Value::find relies on.
            out.keys.push_back(key);
            out.items.emplace_back();
            if (!value(out.items.back(), depth)) return false;
        }
        // Keys in any order are taken (not every tracker sorts them), but a
        // key twice could be read either way: refused.
        std::vector<std::string_view> sorted = out.keys;
        // Sorting a copy leaves keys in wire order and puts any duplicate next to its twin.
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            return fail("dict with a key twice");
        ++at_;
        return true;
    }

    std::string_view in_;
    // A reference: the Limits must outlive the Reader, and decode keeps both inside a single call.
    const Limits& limits_;
    std::size_t at_ = 0;
    std::size_t values_ = 0;
    std::string error_;
};

} // namespace

// A value that is not a dict has no keys and answers null, so readDicts can call find on any list
// item.
const Value* Value::find(std::string_view key) const {
    if (kind != Kind::Dict) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key) return &items[i];
    return nullptr;
}

Result decode(std::string_view input, const Limits& limits) {
    // The Reader is temporary, but the Result's views still point into input.
    return Reader(input, limits).run();
}

} // namespace quarn::engine::bencode
