// What the engine believes of the origin's answers: the validator it pins,
// whether it vouched for an earlier run, the digest it checks, where the
// origin's document is and what names it in the map.
#include "libquarn/download/origin.h"
#include "libquarn/download/response.h"
#include "libquarn/metalink/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::engine {
namespace {

// Checks OriginFacts, built from the validator a map recorded and fed each response head through
// observe. It pins a strong ETag, else Last-Modified, and answers false once a head names another
// validator, or another digest after a first-answer Repr-Digest was pinned. confirmed says whether
// the first answer vouched for an earlier run, and repin takes a new head's validator after a
// change. documentId turns a MetalinkFile into a 64-character id, and documentLocation picks the
// origin's metalink document from Link values or falls back to a URL beside the file. headOf
// builds a complete 206 head from bare header fields.
ResponseHead headOf(const std::vector<std::string>& fields) {
    ResponseHead h;
    h.addLine("HTTP/1.1 206 Partial Content\r\n");
    for (const std::string& f : fields) h.addLine(f + "\r\n");
    h.addLine("\r\n");
    return h;
}

// A strong ETag is pinned over Last-Modified. A weak ETag (the W/ prefix) is passed over for
// Last-Modified when there is one, and with nothing else left the pin is empty.
TEST(OriginFacts, PinsTheStrongValidatorOfTheFirstAnswer) {
    struct Case {
        std::vector<std::string> fields;
        std::string pinned;
    } cases[] = {
        {{"ETag: \"abc\"", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT"}, "\"abc\""},
        {{"ETag: W/\"abc\"", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT"},
         "Tue, 01 Dec 2026 10:00:00 GMT"},
        {{"ETag: W/\"abc\""}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) {
        // An empty string is what the map gives when no earlier run recorded a validator.
        OriginFacts facts("");
        // The first answer has nothing pinned to disagree with, so observe must agree whatever
        // fields it carries.
        EXPECT_TRUE(facts.observe(headOf(c.fields)));
        EXPECT_EQ(facts.validator(), c.pinned);
    }
}

TEST(OriginFacts, ALaterAnswerOfAnotherFileIsAChange) {
    OriginFacts facts("");
    ASSERT_TRUE(facts.observe(headOf({"ETag: \"one\""})));
    EXPECT_TRUE(facts.observe(headOf({"ETag: \"one\""})));
    EXPECT_TRUE(facts.observe(headOf({}))) << "no validator is no evidence";
    // A strong ETag other than the pinned one means the origin now serves another file, so observe
    // answers false.
    EXPECT_FALSE(facts.observe(headOf({"ETag: \"two\""})));
}

TEST(OriginFacts, AnEarlierRunsValidatorStaysPinned) {
    // A non-empty validator from the map is pinned before any answer arrives, and validatorFromMap
    // reports that.
    OriginFacts facts("\"old\"");
    EXPECT_TRUE(facts.validatorFromMap());
    // Even the first answer is held against the map's validator, so the new ETag disagrees.
    EXPECT_FALSE(facts.observe(headOf({"ETag: \"new\""})));
    // repin drops the old pin and takes the head's validator, after which the same ETag agrees
    // again.
    facts.repin(headOf({"ETag: \"new\""}));
    EXPECT_EQ(facts.validator(), "\"new\"");
    EXPECT_TRUE(facts.observe(headOf({"ETag: \"new\""})));
}

TEST(OriginFacts, OnlyTheFirstAnswersDigestIsChecked) {
    // Both header lines are built through reprDigestValue from SHA-256 hashes, so the test never
    // spells the header's encoding by hand.
    const std::string one = "Repr-Digest: " + reprDigestValue(sha256("one"));
    const std::string two = "Repr-Digest: " + reprDigestValue(sha256("two"));
    OriginFacts late("");
    // The first answer has no digest, so a digest appearing in a later one is ignored rather than
    // pinned.
    ASSERT_TRUE(late.observe(headOf({})));
    EXPECT_TRUE(late.observe(headOf({one})));
    EXPECT_FALSE(late.reprDigest().has_value()) << "the whole file was not hashed from the start";

    OriginFacts pinned("");
    // Here the first answer carries the digest, so it is pinned; a repeat of it agrees and a
    // different digest is a change.
    ASSERT_TRUE(pinned.observe(headOf({one})));
    EXPECT_EQ(pinned.reprDigest(), sha256("one"));
    EXPECT_TRUE(pinned.observe(headOf({one})));
    EXPECT_FALSE(pinned.observe(headOf({two})));
}

// confirmed needs all three: a validator from the map, a 206 status and a strong ETag equal to it.
// A 200 or a missing validator still agrees without confirming, a weak W/"old" agrees but confirms
// nothing, and with no map validator there is nothing to confirm.
TEST(OriginFacts, AnEarlierRunIsConfirmedOnlyByARangeUnderItsValidator) {
    struct Row {
        const char* name;
        std::string mapped;
        std::string statusLine;
        std::vector<std::string> fields;
        bool agrees, confirmed;
    };
    const Row rows[] = {
        {"ARangeUnderIt", "\"old\"", "HTTP/1.1 206 Partial Content", {"ETag: \"old\""}, true, true},
        {"TheWholeFile", "\"old\"", "HTTP/1.1 200 OK", {"ETag: \"old\""}, true, false},
        {"NoValidatorSaid", "\"old\"", "HTTP/1.1 206 Partial Content", {}, true, false},
        {"AWeakOne", "\"old\"", "HTTP/1.1 206 Partial Content", {"ETag: W/\"old\""}, true, false},
        {"AnotherFile", "\"old\"", "HTTP/1.1 206 Partial Content", {"ETag: \"new\""}, false, false},
        {"NoEarlierRun", "", "HTTP/1.1 206 Partial Content", {"ETag: \"old\""}, true, false},
    };
    for (const Row& row : rows) {
        // The head is built by hand because headOf always writes a 206 status line.
        ResponseHead h;
        h.addLine(row.statusLine + "\r\n");
        for (const std::string& f : row.fields) h.addLine(f + "\r\n");
        h.addLine("\r\n");
        OriginFacts facts(row.mapped);
        EXPECT_EQ(facts.observe(h), row.agrees) << row.name;
        EXPECT_EQ(facts.confirmed(), row.confirmed) << row.name;
        // A second observe of the same head must still agree whenever the first one did.
        EXPECT_TRUE(facts.observe(h) || !row.agrees) << row.name;
        EXPECT_EQ(facts.confirmed(), row.confirmed) << row.name << ": only the first answer says";
        // After repin the earlier run's validator is gone, so confirmed turns false for every row.
        facts.repin(h);
        EXPECT_FALSE(facts.confirmed()) << row.name << ": a changed file vouches for nothing left";
    }
}

TEST(DocumentId, TheWholeFilesHashElseOneOfThePieces) {
    // With a whole-file hash the id is that hash in hex.
    MetalinkFile whole{"f", 3, sha256("abc"), 0, {}};
    EXPECT_EQ(documentId(whole), toHex(sha256("abc")));
    // Without one, the id is a 64-character value derived from the piece hashes and the piece
    // length: the same inputs give the same id, and changing either input changes it.
    MetalinkFile pieces{"f", 3, std::nullopt, 2, {sha256("ab"), sha256("c")}};
    const std::string id = documentId(pieces);
    EXPECT_EQ(id.size(), 64U);
    EXPECT_EQ(documentId(pieces), id) << "the same document, the same id";
    pieces.pieces.back() = sha256("d");
    EXPECT_NE(documentId(pieces), id) << "another piece";
    pieces.pieces.back() = sha256("c");
    pieces.pieceLength = 3;
    EXPECT_NE(documentId(pieces), id) << "another piece length";
}

TEST(DocumentLocation, ALinkOfTheRightKindOnTheOriginElseBesideTheFile) {
    // The file's URL keeps its query, and beside puts .meta4 before that query; documentLocation
    // returns beside unchanged when no Link qualifies.
    const std::string url = "http://h:1/site/dir/file.bin?x=1";
    const std::string beside = "http://h:1/site/dir/file.bin.meta4?x=1";
    struct Case {
        std::vector<std::string> links;
        std::string expected;
    } cases[] = {
        {{"</docs/file.meta4>; rel=describedby; type=\"application/metalink4+xml\""},
         "http://h:1/docs/file.meta4"},
        {{"<file.meta4>; rel=\"describedby other\"; type=\"application/metalink4+xml\""},
         "http://h:1/site/dir/file.meta4"},
        {{"</x>; rel=next, </y.meta4>; rel=describedby; type=application/metalink4+xml"},
         "http://h:1/y.meta4"},
        {{"<http://H:1/up.meta4>; rel=describedby; type=application/metalink4+xml"},
         "http://H:1/up.meta4"},
        // The trust root is the origin: another host, port or scheme is ignored.
        {{"<https://mirror/a,b.meta4>; type=\"application/metalink4+xml\"; rel=describedby"},
         beside},
        {{"<http://h:2/file.meta4>; rel=describedby; type=application/metalink4+xml"}, beside},
        {{"<https://h:1/file.meta4>; rel=describedby; type=application/metalink4+xml"}, beside},
        {{"<//other:1/file.meta4>; rel=describedby; type=application/metalink4+xml"}, beside},
        {{"</doc.json>; rel=describedby; type=application/json"}, beside},
        {{"</doc.meta4>; rel=alternate; type=application/metalink4+xml"}, beside},
        {{}, beside},
    };
    // A Link qualifies only with rel describedby, alone or in a quoted list, and the metalink4
    // type, quoted or bare. A relative target resolves against the file's URL, so file.meta4
    // becomes /site/dir/file.meta4, and a path resolves against the origin. Several links in one
    // value are split at commas. The host is matched without case and returned as written.
    for (const Case& c : cases) {
        ResponseHead h;
        // links is filled directly, so reading Link fields out of header lines plays no part here.
        h.links = c.links;
        EXPECT_EQ(documentLocation(h, url, beside, "http://h:1"), c.expected)
            << (c.links.empty() ? "no Link" : c.links.front());
    }
}

} // namespace
} // namespace quarn::engine
