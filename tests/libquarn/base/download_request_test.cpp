// A start's request: the URL built from it, its JSON form, and a fuzz run
// of the JSON parsers.
#include "dialog/samplerequest.h"
#include "libquarn/base/download_request.h"
#include "libquarn/base/share_request.h"
#include "libquarn/base/url.h"
#include "tests/support/console_texts.h"
#include "tests/support/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace quarn::engine {
namespace {

// Entries the engine's path mapping reads, set for one scope.

// Mutates valid documents byte by byte: the parsers must answer, never crash,
// and whatever they accept must survive the parameter checks without harm.
std::u16string mutate(std::u16string text, std::mt19937& random) {
    static const char16_t kPieces[] = {u'{', u'}', u'[', u']',  u'"',   u'\\',  u':',   u',', u'0',
                                       u'-', u'e', u'.', u'\0', 0xD800, 0xDC00, 0xFFFF, u' ', u'u'};
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = random() % text.size();
        switch (random() % 5) {
        case 0: text[at] = kPieces[random() % std::size(kPieces)]; break;
        case 1: text.insert(at, 1, kPieces[random() % std::size(kPieces)]); break;
        case 2: text.erase(at, 1 + random() % 8); break;
        case 3: text.insert(at, text.substr(at, random() % 16)); break;
        default: text.resize(at); break;
        }
    }
    return text;
}

TEST(Requests, BuildsTheUrlFromSiteFileAndParameters) {
    DownloadRequest r;
    r.site = "test_site";
    r.server = "127.0.0.1:28080";
    // A name with non-ASCII characters and a space: the URL carries its UTF-8 bytes
    // percent-encoded, and the space as %20.
    r.serverFileName = "/volume1/왕좌 1.mp4";
    r.localFileName = "d:\\download\\judge.mp4";
    r.hash = "e3f20ec8060f3f1f5b98718b2df6f37b";
    // Above 2147483647, the largest 32-bit signed value, so a size held in 32 bits would not come
    // back equal.
    r.fileSize = 2208143958;
    // The expected URL shows how user parameters are encoded: an existing escape such as %41 is
    // kept, a space becomes %20 and a bare % becomes %25.
    r.userParams = "?a=1&b=%41&c=x y%";
    const std::optional<PreparedDownload> p = prepareDownload(r, "/r");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->url, "http://127.0.0.1:28080/test_site/volume1/%EC%99%95%EC%A2%8C%201.mp4"
                      "?a=1&b=%41&c=x%20y%25");
    // The drive path maps under the root /r, and the drive letter becomes a directory there.
    EXPECT_EQ(p->local.full(), "/r/d/download/judge.mp4");
    EXPECT_EQ(p->local.file, "judge.mp4");
    EXPECT_TRUE(p->local.confined);
    EXPECT_EQ(p->fileSize, 2208143958);
}

TEST(Requests, ParsesTheConsolesJsonRequest) {
    const std::optional<DownloadRequest> r =
        parseDownloadRequestJson(test::u16(test::requestText(test::sampleJsonRequest())));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->fileSize, sample::kFileSize);
    EXPECT_EQ(r->localFileName, sample::kJsonLocalFileName);
    EXPECT_EQ(r->index, sample::kJsonIndex);
    EXPECT_EQ(r->userPwd, sample::kUserPwd);
}

// A size is a count of bytes whether written as a string or an integer: a
// negative integer is no size in either request.
TEST(Requests, SizesAreNeverNegative) {
    // Every field a start needs except the size, so only filesize decides whether a document is
    // accepted; the case "5" shows the rest suffices.
    const std::string rest =
        R"("site":"s","server":"h","serverfilename":"f","localfilename":"/x/y",)"
        R"("hash":"e3f20ec8060f3f1f5b98718b2df6f37b")";
    // Each case pairs the text written after "filesize": with the size expected, or nullopt for a
    // refusal; the list includes the smallest 64-bit integer, whose negation would overflow.
    const struct {
        const char* size;
        std::optional<long long> want;
    } cases[] = {
        {"5", 5},
        {"0", 0},
        {"\"5\"", 5},
        {"-5", std::nullopt},
        {"-1", std::nullopt},
        {"-9223372036854775808", std::nullopt},
        {"\"-5\"", std::nullopt},
    };
    // Each size goes into the same document for both parsers: "-5" gives {...,"filesize":-5},
    // which both refuse, while the string "\"5\"" reads as 5.
    for (const auto& c : cases) {
        const std::u16string json = test::u16("{" + rest + R"(,"filesize":)" + c.size + "}");
        const auto start = parseDownloadRequestJson(json);
        const auto share = parseShareJson(json);
        // A refused document compares as nullopt, so a nullopt case passes only when the whole
        // parse fails, not when the parse succeeds with some other size.
        EXPECT_EQ(start ? std::optional(start->fileSize) : std::nullopt, c.want) << c.size;
        EXPECT_EQ(share ? std::optional(share->fileSize) : std::nullopt, c.want) << c.size;
    }
}

TEST(Fuzz, JsonParsersSurviveMutatedInput) {
    // The console's two requests.
    const std::u16string seeds[] = {test::u16(test::requestText(test::sampleJsonRequest())),
                                    test::u16(test::shareText(test::sampleShare()))};
    // A fixed seed makes every run mutate the same way, so a failure can be repeated.
    std::mt19937 random(20240611);
    int accepted = 0;
    // 6000 rounds alternate the start request (even i) and the share document (odd i), and both
    // parsers get every input.
    for (int i = 0; i < 6000; ++i) {
        const std::u16string input = mutate(seeds[i % 2], random);
        if (const auto request = parseDownloadRequestJson(input)) {
            // Preparing may still refuse a parsed request, and only a prepared one is checked.
            if (const auto prepared = prepareDownload(*request, "/nonexistent-quarn-root")) {
                // A prepared URL must hold no space, CR or LF, and a start must name at least one
                // byte.
                EXPECT_EQ(prepared->url.find_first_of(" \r\n"), std::string::npos);
                EXPECT_GT(prepared->fileSize, 0);
            }
            ++accepted;
        }
        if (const auto share = parseShareJson(input)) {
            // A share's size may be zero, unlike a prepared start's, but not negative.
            EXPECT_GE(share->fileSize, 0);
            ++accepted;
        }
    }
    // Guards against a vacuous run in which every mutated input was refused.
    EXPECT_GT(accepted, 0) << "mutations never produced a valid document";
}

} // namespace
} // namespace quarn::engine
