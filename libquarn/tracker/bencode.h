// A strict reader of bencoded text, the encoding of a tracker's replies.
//
// Ours rather than a library's, because a reply comes from anyone who can
// pose as the tracker and the reader must be safe to aim at it: it takes a
// bounded input, nests to a bounded depth (the recursion is the stack),
// holds a bounded number of values, checks every length against the bytes
// that are left before it believes it, reads integers in canonical form
// only ("i0e", "i-5e"; never "i-0e", "i05e") and refuses any beyond 64
// bits, and refuses a dict with a key twice and anything after the value.
// It is pure (no I/O, no global state) and throws nothing: garbage is an
// error, with the offset where it was found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine::bencode {

struct Limits {
    std::size_t maxBytes = std::size_t{256} * 1024; // the whole input
    int maxDepth = 32;                              // lists and dicts inside each other
    std::size_t maxValues = 16384;                  // values of every kind, all levels
};

// One value. Strings and keys are views into the decoded input, which must
// outlive the value.
struct Value {
    enum class Kind { Integer, String, List, Dict };
    Kind kind = Kind::Integer;
    std::int64_t integer = 0;
    std::string_view string;
    std::vector<Value> items;           // a list's items; a dict's values
    std::vector<std::string_view> keys; // a dict's keys, as items[i]'s, in the input's order

    bool isInteger() const { return kind == Kind::Integer; }
    bool isString() const { return kind == Kind::String; }
    bool isList() const { return kind == Kind::List; }
    bool isDict() const { return kind == Kind::Dict; }
    // A dict's value under `key`; nullptr when absent or not a dict.
    const Value* find(std::string_view key) const;
};

struct Result {
    bool ok = false;
    Value value;        // when ok
    std::string error;  // when not: a few words, e.g. "integer with a leading zero"
    std::size_t at = 0; // where the error was found
};

Result decode(std::string_view input, const Limits& limits = {});

} // namespace quarn::engine::bencode
