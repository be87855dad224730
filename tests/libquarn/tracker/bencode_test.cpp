// The strict bencode reader: what it takes, what it refuses and where, and
// that its bounds hold whatever the input claims.
#include "libquarn/tracker/bencode.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::engine::bencode {
namespace {

struct IntegerRow {
    const char* text;
    bool ok;
    std::int64_t value;
    // Used only for refused rows; for an accepted row, value is compared instead.
    const char* error; // a part of the error, when refused
};

// Canonical form means no leading zero, no "-0", no '+' and no space. The whole int64 range is
// taken, including INT64_MIN, and one past either end is refused. "i3" and "i3x" both fail at the
// missing 'e'.
TEST(Bencode, IntegersInCanonicalFormOnly) {
    const IntegerRow rows[] = {
        {"i0e", true, 0, ""},
        {"i42e", true, 42, ""},
        {"i-42e", true, -42, ""},
        {"i9223372036854775807e", true, INT64_MAX, ""},
        {"i-9223372036854775808e", true, INT64_MIN, ""},
        {"i9223372036854775808e", false, 0, "64 bits"},
        {"i-9223372036854775809e", false, 0, "64 bits"},
        {"i99999999999999999999999e", false, 0, "64 bits"},
        {"i03e", false, 0, "leading zero"},
        {"i00e", false, 0, "leading zero"},
        {"i-0e", false, 0, "negative zero"},
        {"i-03e", false, 0, "leading zero"},
        {"ie", false, 0, "without digits"},
        {"i-e", false, 0, "without digits"},
        {"i+3e", false, 0, "without digits"},
        {"i3", false, 0, "not closed"},
        {"i3x", false, 0, "not closed"},
        {"i 3e", false, 0, "without digits"},
    };
    for (const IntegerRow& row : rows) {
        const Result r = decode(row.text);
        EXPECT_EQ(r.ok, row.ok) << row.text << ": " << r.error;
        if (row.ok) {
            EXPECT_TRUE(r.value.isInteger()) << row.text;
            EXPECT_EQ(r.value.integer, row.value) << row.text;
        } else {
            EXPECT_NE(r.error.find(row.error), std::string::npos) << row.text << ": " << r.error;
        }
    }
}

TEST(Bencode, StringsAreTheirLengthAndNoMore) {
    const struct {
        std::string text;
        bool ok;
        std::string value;
        const char* error;
    } rows[] = {
        {"0:", true, "", ""},
        {"4:spam", true, "spam", ""},
        {std::string("3:\0\xff\n", 5), true, std::string("\0\xff\n", 3), ""},
        {"5:spam", false, "", "longer than the input"},
        {"99999999999999999999999:x", false, "", "longer than the input"},
        {"04:spam", false, "", "leading zero"},
        {"4spam", false, "", "not followed by ':'"},
        {"1", false, "", "not followed by ':'"},
        {"4", false, "", "longer than the input"},
        {"-1:x", false, "", "not a value"},
        {"", false, "", "ends before a value"},
    };
    for (const auto& row : rows) {
        const Result r = decode(row.text);
        EXPECT_EQ(r.ok, row.ok) << row.text << ": " << r.error;
        if (row.ok) {
            EXPECT_TRUE(r.value.isString()) << row.text;
            EXPECT_EQ(r.value.string, row.value) << row.text;
        } else {
            EXPECT_NE(r.error.find(row.error), std::string::npos) << row.text << ": " << r.error;
        }
    }
}

TEST(Bencode, ListsAndDicts) {
    // The top dict holds four keys: "peers", "interval", "" and "zzz". The empty key holds an
    // empty list, and zzz holds "", 7 and an empty list.
    const Result r =
        decode("d5:peersld2:ip9:127.0.0.14:porti6881eee8:intervali1800e0:le3:zzzl0:i7eleee");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value.isDict());
    ASSERT_EQ(r.value.keys.size(), 4u);
    const Value* peers = r.value.find("peers");
    ASSERT_NE(peers, nullptr);
    ASSERT_TRUE(peers->isList());
    ASSERT_EQ(peers->items.size(), 1u);
    EXPECT_EQ(peers->items[0].find("ip")->string, "127.0.0.1");
    EXPECT_EQ(peers->items[0].find("port")->integer, 6881);
    EXPECT_EQ(r.value.find("interval")->integer, 1800);
    // A key of an empty string, holding an empty list.
    const Value* empty = r.value.find("");
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isList());
    EXPECT_TRUE(empty->items.empty());
    const Value* zzz = r.value.find("zzz");
    ASSERT_NE(zzz, nullptr);
    ASSERT_EQ(zzz->items.size(), 3u);
    EXPECT_EQ(zzz->items[0].string, "");
    EXPECT_EQ(zzz->items[1].integer, 7);
    EXPECT_TRUE(zzz->items[2].isList());
    // find gives nullptr both for a missing key and on a value that is not a dict.
    EXPECT_EQ(r.value.find("nope"), nullptr);
    EXPECT_EQ(peers->find("ip"), nullptr); // a list has no keys
}

TEST(Bencode, MalformedStructuresAreRefusedWithTheirPlace) {
    const struct {
        std::string text;
        const char* error;
        // at is the byte offset where the refusal is found. For "d1:ai1e1:ai2ee" it is 13, the
        // dict's closing 'e', so a repeated key is caught when the dict closes. An unclosed list
        // or dict is reported at the end of the input.
        std::size_t at;
    } rows[] = {
        {"i1ei2e", "bytes after the value", 3},
        {"4:spamx", "bytes after the value", 6},
        {"de\n", "bytes after the value", 2},
        {"l", "list not closed", 1},
        {"li1e", "list not closed", 4},
        {"d", "dict not closed", 1},
        {"d3:key", "ends before a value", 6},
        {"di1ei2ee", "dict key not a string", 1},
        {"dlei2ee", "dict key not a string", 1},
        {"d1:ai1e1:ai2ee", "key twice", 13},
        {"x", "not a value", 0},
        {"e", "not a value", 0},
    };
    for (const auto& row : rows) {
        const Result r = decode(row.text);
        EXPECT_FALSE(r.ok) << row.text;
        EXPECT_NE(r.error.find(row.error), std::string::npos) << row.text << ": " << r.error;
        EXPECT_EQ(r.at, row.at) << row.text << ": " << r.error;
    }
}

// Keys out of sorted order are accepted.
TEST(Bencode, KeysInAnyOrderAreTaken) {
    // Not every tracker sorts its keys; the order carries no meaning.
    const Result r = decode("d8:intervali60e8:completei1ee");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.find("complete")->integer, 1);
}

TEST(Bencode, NestingIsBounded) {
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), 'l') +
               std::string(static_cast<std::size_t>(depth), 'e');
    };
    // Depth 32 is the deepest accepted and 33 is refused.
    EXPECT_TRUE(decode(nested(32)).ok);
    const Result deep = decode(nested(33));
    EXPECT_FALSE(deep.ok);
    EXPECT_NE(deep.error.find("nested too deeply"), std::string::npos) << deep.error;
    // Far past any stack: refused as quickly, without recursing into it.
    EXPECT_FALSE(decode(std::string(200000, 'l')).ok);
    // 40 nested dicts pass the depth bound just as lists do, so dicts count toward the same depth.
    std::string dicts;
    for (int i = 0; i < 40; ++i) dicts += "d1:a";
    dicts += "i1e" + std::string(40, 'e');
    EXPECT_FALSE(decode(dicts).ok);
}

TEST(Bencode, SizeAndValueCountAreBounded) {
    Limits limits;
    // "l4:spami1ee" is 11 bytes, within 16. The three-string list is 20 bytes and is refused.
    limits.maxBytes = 16;
    EXPECT_TRUE(decode("l4:spami1ee", limits).ok);
    const Result big = decode("l4:spam4:spam4:spame", limits);
    EXPECT_FALSE(big.ok);
    EXPECT_NE(big.error.find("too large"), std::string::npos) << big.error;

    // Many small values in a reply of allowed size.
    std::string many = "l";
    // 20,000 integers plus the list make 20,001 values in 60,002 bytes, within the default byte
    // bound but over the default value count.
    for (int i = 0; i < 20000; ++i) many += "i1e";
    many += "e";
    const Result count = decode(many);
    EXPECT_FALSE(count.ok);
    EXPECT_NE(count.error.find("too many values"), std::string::npos) << count.error;
    Limits roomy;
    // 20,001 is exactly enough, so the enclosing list counts as a value.
    roomy.maxValues = 20001;
    EXPECT_TRUE(decode(many, roomy).ok);
}

} // namespace
} // namespace quarn::engine::bencode
