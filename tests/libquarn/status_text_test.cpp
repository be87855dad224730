// The words of the engine's status: the failure causes as a reader sees
// them, and the JSON status text with its "cause" member.
#include "libquarn/status_text.h"

#include <quarn/quarn.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>

namespace quarn::engine {
namespace {

Json::Value parsed(const std::string& text) {
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        << errors << " in " << text;
    return root;
}

// The texts themselves live in one table; what a reader relies on is that
// no two causes read alike and that each fits a JSON string as it is.
TEST(FailureText, EveryCauseHasItsOwnPlainText) {
    std::set<std::string> seen;
    for (int kind = 0; kind <= static_cast<int>(Failure::IoError); ++kind) {
        const std::string text = failureText({static_cast<Failure>(kind), 0});
        EXPECT_FALSE(text.empty()) << kind;
        EXPECT_TRUE(seen.insert(text).second) << kind << " reads as another cause: " << text;
        for (const char c : text)
            EXPECT_TRUE(c >= 0x20 && c < 0x7f && c != '"' && c != '\\') << kind << ": " << text;
    }
}

TEST(FailureText, AnHttpStatusCarriesItsNumberAndKnownPhrase) {
    const struct {
        int32_t status;
        const char* text;
    } cases[] = {
        {404, "HTTP 404 Not Found"},
        {403, "HTTP 403 Forbidden"},
        {401, "HTTP 401 Unauthorized"},
        {416, "HTTP 416 Range Not Satisfiable"},
        {503, "HTTP 503 Service Unavailable"},
        {511, "HTTP 511 Network Authentication Required"},
        // A status the table does not know goes out bare.
        {599, "HTTP 599"},
        {200, "HTTP 200"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureText({Failure::HttpStatus, c.status}), c.text) << c.status;
}

TEST(FailureText, OnlyAnHttpStatusCarriesItsNumber) {
    EXPECT_EQ(failureText({Failure::DiskFull, 28}), failureText({Failure::DiskFull, 0}));
    // A value from a newer engine than this table reads as no known cause.
    EXPECT_EQ(failureText({static_cast<Failure>(1000), 0}), failureText({Failure::None, 0}));
}

TEST(FailureText, ReasonPhrasesOfCommonStatusesOnly) {
    EXPECT_EQ(reasonPhrase(400), "Bad Request");
    EXPECT_EQ(reasonPhrase(429), "Too Many Requests");
    EXPECT_EQ(reasonPhrase(504), "Gateway Timeout");
    for (int32_t status : {0, 200, 206, 302, 399, 418, 499, 599, -404})
        EXPECT_EQ(reasonPhrase(status), "") << status;
}

StatusSnapshot failed(int32_t state, Failure kind, int32_t detail = 0) {
    StatusSnapshot s;
    s.state = state;
    s.speedKiB = 0;
    s.remainSec = 0;
    s.received = 123;
    s.fileBytes = 456;
    s.fileSize = 789;
    s.cause = {kind, detail};
    return s;
}

TEST(StatusJson, NamesTheCauseInTheFailedStatesAndWhileWaiting) {
    const struct {
        int32_t state;
        const char* cause; // nullptr: none shown
    } states[] = {
        {QUARN_STATE_PREPARING, nullptr},
        {QUARN_STATE_CONNECTING,
         "waiting for the server: HTTP 503 Service Unavailable; next try in 8 s"},
        {QUARN_STATE_RECEIVING, nullptr},
        {QUARN_STATE_COMPLETE, nullptr},
        {QUARN_STATE_STOPPED, nullptr},
        {QUARN_STATE_WRITE_ERROR, "HTTP 503 Service Unavailable"},
        {QUARN_STATE_SERVER_ERROR, "HTTP 503 Service Unavailable"},
    };
    for (const auto& row : states) {
        // A cause left over on the board never shows outside a failure or a wait.
        StatusSnapshot s = failed(row.state, Failure::HttpStatus, 503);
        s.retryInSec = 8;
        const std::string text = statusJson(s);
        const Json::Value root = parsed(text);
        EXPECT_EQ(root["state"].asInt(), row.state);
        EXPECT_EQ(root.isMember("cause"), row.cause != nullptr) << text;
        if (row.cause != nullptr) {
            EXPECT_EQ(root["cause"].asString(), row.cause);
            // Last: a reader that stops early has read every number.
            EXPECT_EQ(text.substr(text.rfind(",\"cause\"")),
                      std::string(",\"cause\":\"") + row.cause + "\"}");
        }
    }
    // Connecting without a fault to wait out says nothing more.
    EXPECT_FALSE(
        parsed(statusJson(failed(QUARN_STATE_CONNECTING, Failure::None))).isMember("cause"));
}

TEST(StatusJson, AFailureOfUnknownCauseHasNoCauseMember) {
    for (int32_t state : {QUARN_STATE_WRITE_ERROR, QUARN_STATE_SERVER_ERROR})
        EXPECT_FALSE(parsed(statusJson(failed(state, Failure::None))).isMember("cause"));
}

TEST(StatusJson, TheNumbersAreThePollsOwn) {
    StatusSnapshot s = failed(QUARN_STATE_RECEIVING, Failure::None);
    s.speedKiB = 2048;
    s.remainSec = -1;
    EXPECT_EQ(statusJson(s), "{\"state\":2,\"speed\":2048,\"remain_time\":-1,\"receive_size\":123,"
                             "\"current_file_size\":456,\"filesize\":789}");
}

// A tracker's own words, whatever they are, never break the JSON and never
// pass for the cause.
TEST(StatusJson, ATrackersTroubleIsToldApartAndMadeSafe) {
    struct Row {
        std::string note, shown;
    };
    const Row rows[] = {
        {"", ""},
        {"tracker: connection refused", "tracker: connection refused"},
        {"tracker: \"no\" \\ way\n\x01\xc3\xa9", "tracker: 'no' ' way????"},
    };
    for (const Row& row : rows) {
        StatusSnapshot s = failed(QUARN_STATE_RECEIVING, Failure::None);
        s.setTracker(row.note);
        const Json::Value root = parsed(statusJson(s));
        EXPECT_EQ(root.isMember("tracker"), !row.shown.empty()) << row.note;
        EXPECT_EQ(root["tracker"].asString(), row.shown);
        EXPECT_FALSE(root.isMember("cause"));
    }
}

// The widest numbers with each cause still fit the engine's reply buffer,
// whole: a cut text would not parse.
TEST(StatusJson, EveryCauseFitsTheReplyBuffer) {
    constexpr auto kMin32 = std::numeric_limits<int32_t>::min();
    constexpr auto kMin64 = std::numeric_limits<int64_t>::min();
    for (int kind = 1; kind <= static_cast<int>(Failure::IoError); ++kind) {
        for (int32_t detail : {kMin32, 511, 407}) {
            for (const int32_t state : {QUARN_STATE_SERVER_ERROR, QUARN_STATE_CONNECTING}) {
                StatusSnapshot s;
                s.state = state;
                s.speedKiB = s.remainSec = s.retryInSec = kMin32;
                s.received = s.fileBytes = s.fileSize = kMin64;
                s.cause = {static_cast<Failure>(kind), detail};
                s.setTracker(std::string(200, '"')); // the longest, every byte escaped
                char buffer[kStatusJsonUnits];
                const std::size_t n = formatStatusJson(s, buffer, sizeof buffer);
                ASSERT_LT(n, kStatusJsonUnits);
                const Json::Value root = parsed(std::string(buffer, n));
                const std::string expected =
                    state == QUARN_STATE_CONNECTING
                        ? "waiting for the server: " + failureText(s.cause) + "; next try in " +
                              std::to_string(kMin32) + " s"
                        : failureText(s.cause);
                EXPECT_EQ(root["cause"].asString(), expected);
                EXPECT_EQ(root["filesize"].asInt64(), kMin64);
            }
        }
    }
}

TEST(StatusJson, ASmallBufferGetsACutTextNeverAnOverrun) {
    const StatusSnapshot s = failed(QUARN_STATE_SERVER_ERROR, Failure::Stalled);
    const std::string whole = statusJson(s);
    for (std::size_t capacity : {std::size_t{1}, std::size_t{10}, whole.size()}) {
        std::string buffer(capacity + 8, '#');
        const std::size_t n = formatStatusJson(s, buffer.data(), capacity);
        EXPECT_EQ(n, capacity - 1);
        EXPECT_EQ(buffer.substr(0, n), whole.substr(0, n));
        EXPECT_EQ(buffer[n], '\0');
        EXPECT_EQ(buffer.substr(capacity), std::string(8, '#'));
    }
    EXPECT_EQ(formatStatusJson(s, nullptr, 0), 0u);
}

} // namespace
} // namespace quarn::engine
