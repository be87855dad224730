// Metalink documents: what an origin may answer where a document should be
// (a real one, a soft-404 page, bytes of anything, a hostile one), read by
// the engine's reader; and documents the engine writes read back.
#include "libquarn/base/handles.h"
#include "libquarn/metalink/metalink.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quarn::engine {
namespace {

namespace fs = std::filesystem;
using Kind = MetalinkResult::Kind;

// Namespace the reader requires on the root element: the Metalink 3 and no-namespace cases below
// show that a root without it is not taken as a document at all.
constexpr const char* kNs = "urn:ietf:params:xml:ns:metalink";
// Every document written by writeMetalink must begin with exactly this text, as
// WrittenDocumentsReadBack checks; documents built by hand here start with it too.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Only the bytes a to z change, so a hex digest passed through it becomes its upper-case form and
// every other byte stays as it was.
std::string asciiUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}
// SHA-256 of the given bytes as hex text, used to make valid, distinct digests for the documents
// written by hand.
std::string hexOf(const std::string& bytes) {
    return toHex(sha256(bytes));
}
// The largest size a document may give.
constexpr int64_t kMaxSize = std::numeric_limits<int64_t>::max();
// Three digests that differ, for documents written by hand.
const std::string kH0 = hexOf("0");
const std::string kH1 = hexOf("1");
const std::string kH2 = hexOf("2");

// The body goes in without escaping, so callers pass ready markup; the root always carries the
// reader's namespace.
std::string metalink(const std::string& body) {
    return kDeclaration + "<metalink xmlns=\"" + kNs + "\">\n" + body + "\n</metalink>\n";
}
// The name is inserted without escaping; a test that needs entities or escapes in a name writes
// that markup itself.
std::string fileEntry(const std::string& name, const std::string& body) {
    return "<file name=\"" + name + "\">" + body + "</file>";
}
// The length is written exactly as given, so zero or the int64 maximum can be tried; the type
// defaults to sha-256, the only piece type the reader takes.
std::string pieces(int64_t length, const std::vector<std::string>& hashes,
                   const std::string& type = "sha-256") {
    std::string out = "<pieces length=\"" + std::to_string(length) + "\" type=\"" + type + "\">";
    for (const std::string& h : hashes) out += "<hash>" + h + "</hash>";
    return out + "</pieces>";
}
// A plain, well-formed entry: 2500 bytes in pieces of 1000.
const std::string kGoodBody =
    "<size>2500</size><hash type=\"sha-256\">" + kH0 + "</hash>" + pieces(1000, {kH0, kH1, kH2});

// Every case must come back NotMetalink rather than Broken: the reader has to tell an answer that
// was never a Metalink document from one that is a document but is damaged.
TEST(Metalink, TellsOtherAnswersFromDocuments) {
    std::string garbage(4096, '\0');
    std::mt19937 random(7);
    // A fixed seed gives the binary case the same bytes on every run.
    for (char& c : garbage) c = static_cast<char>(random());
    const std::string good = metalink(fileEntry("sample.bin", kGoodBody));

    const struct {
        const char* what;
        std::string document;
    } cases[] = {
        {"empty", ""},
        {"white space", "  \n"},
        {"soft-404 page", "<!DOCTYPE html>\n<html><head><title>Not Found</title></head>\n"
                          "<body><h1>Not Found</h1><p>Sorry.<br></body></html>\n"},
        {"well-formed XHTML",
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>" + kH0 + "</p></body></html>"},
        {"binary", garbage},
        {"JSON", R"({"error": "not found", "size": 2500})"},
        {"declaration only", kDeclaration},
        {"cut before the root", kDeclaration + "<metal"},
        {"Metalink 3", kDeclaration +
                           "<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\">" +
                           fileEntry("sample.bin", kGoodBody) + "</metalink>"},
        {"no namespace", "<metalink>" + fileEntry("sample.bin", kGoodBody) + "</metalink>"},
        {"our namespace, another root",
         "<file xmlns=\"" + std::string(kNs) + "\" name=\"sample.bin\">" + kGoodBody + "</file>"},
        {"too long",
         good + "<!--" + std::string(kMetalinkMaxBytes - good.size() - 6, 'x') + "-->\n"},
    };
    // The too-long case adds up to good.size() + 4 for the comment opening + (kMetalinkMaxBytes -
    // good.size() - 6) of filler + 4 for the close and newline, which is kMetalinkMaxBytes + 2. It
    // is two bytes past the bound, so it is refused although it is well formed.
    for (const auto& c : cases) {
        const MetalinkResult r = parseMetalink(c.document, "sample.bin");
        EXPECT_EQ(r.kind, Kind::NotMetalink) << c.what << ": " << r.why;
    }

    // The bound itself is still read.
    const std::string atBound =
        good + "<!--" + std::string(kMetalinkMaxBytes - good.size() - 8, 'x') + "-->\n";
    // The same sum with 8 taken off comes to exactly kMetalinkMaxBytes, so the bound itself is
    // allowed; the assertion stops the test if that arithmetic ever drifts.
    ASSERT_EQ(atBound.size(), kMetalinkMaxBytes);
    EXPECT_EQ(parseMetalink(atBound, "sample.bin").kind, Kind::Ok);
}

// Each case is recognised as a Metalink document but cannot be used, so it must come back Broken
// with a reason, unlike the answers in the test above.
TEST(Metalink, BrokenDocumentsSayWhy) {
    const std::string good = metalink(fileEntry("sample.bin", kGoodBody));
    const std::string sha = "<hash type=\"sha-256\">" + kH0 + "</hash>";
    // Piece counts follow from size and length. 2500 bytes in pieces of 1000 needs 3 hashes, so
    // two are too few; 2000 needs 2, so three are too many. The int64 maximum in pieces of 2 needs
    // about 4.6 * 10^18, so one is far too few.
    const struct {
        const char* what;
        std::string document;
    } cases[] = {
        {"cut inside the root", good.substr(0, good.size() / 2)},
        {"mismatched tag", metalink(fileEntry("sample.bin", "<size>2500</sise>"))},
        {"element after the root", good + "<metalink/>"},
        {"text after the root", good + "trailing"},
        {"cut after the root", good + "<!-- "},
        {"no file", metalink("<published>2024-01-01T00:00:00Z</published>")},
        {"file without a name", metalink("<file><size>1</size></file>")},
        {"two sizes", metalink(fileEntry("sample.bin", "<size>1</size><size>1</size>"))},
        {"size not a number", metalink(fileEntry("sample.bin", "<size>12a</size>"))},
        {"negative size", metalink(fileEntry("sample.bin", "<size>-1</size>"))},
        {"empty size", metalink(fileEntry("sample.bin", "<size></size>"))},
        {"short hash",
         metalink(fileEntry("sample.bin", "<hash type=\"sha-256\">" + kH0.substr(1) + "</hash>"))},
        {"hash not hex",
         metalink(fileEntry("sample.bin", "<hash type=\"sha-256\">" + kH0.substr(1) + "g</hash>"))},
        {"two sha-256 hashes", metalink(fileEntry("sample.bin", sha + sha))},
        {"hash without a type", metalink(fileEntry("sample.bin", "<hash>" + kH0 + "</hash>"))},
        {"too few pieces",
         metalink(fileEntry("sample.bin", "<size>2500</size>" + pieces(1000, {kH0, kH1})))},
        {"too many pieces",
         metalink(fileEntry("sample.bin", "<size>2000</size>" + pieces(1000, {kH0, kH1, kH2})))},
        {"the largest size in too few pieces",
         metalink(fileEntry("sample.bin", "<size>9223372036854775807</size>" + pieces(2, {kH0})))},
        {"pieces without a size", metalink(fileEntry("sample.bin", pieces(1000, {kH0})))},
        {"piece length zero", metalink(fileEntry("sample.bin", "<size>0</size>" + pieces(0, {})))},
        {"piece length missing",
         metalink(fileEntry("sample.bin", "<size>5</size><pieces type=\"sha-256\"><hash>" + kH0 +
                                              "</hash></pieces>"))},
        {"pieces without a type",
         metalink(fileEntry("sample.bin", "<size>5</size><pieces length=\"5\"><hash>" + kH0 +
                                              "</hash></pieces>"))},
        {"bad piece hash",
         metalink(fileEntry("sample.bin", "<size>2500</size>" + pieces(1000, {kH0, "xyz", kH2})))},
        {"two sha-256 piece lists",
         metalink(fileEntry("sample.bin", "<size>5</size>" + pieces(5, {kH0}) + pieces(5, {kH1})))},
        {"no entry of that name among several",
         metalink(fileEntry("a.bin", "<size>1</size>") + fileEntry("b.bin", "<size>2</size>"))},
        {"two entries of that name",
         metalink(fileEntry("sample.bin", "<size>1</size>") +
                  fileEntry("sample.bin", "<size>2</size>") + fileEntry("c", ""))},
        {"a document type declaration", kDeclaration + "<!DOCTYPE metalink>\n<metalink xmlns=\"" +
                                            kNs + "\">" + fileEntry("sample.bin", kGoodBody) +
                                            "</metalink>"},
        {"undeclared entity", metalink(fileEntry("sample&nbsp;.bin", kGoodBody))},
    };
    for (const auto& c : cases) {
        const MetalinkResult r = parseMetalink(c.document, "sample.bin");
        // Broken, not NotMetalink: every one of these documents has the right root and namespace.
        EXPECT_EQ(r.kind, Kind::Broken) << c.what;
        // Only the presence of a reason is checked, not its wording.
        EXPECT_FALSE(r.why.empty()) << c.what;
    }
}

// Hashes and piece lists of types other than sha-256 are skipped rather than rejected, even when
// their text is not hex, and type names match whatever their letter case.
TEST(Metalink, ReadsTheEntryAndOnlySha256) {
    const std::string h0 = "<hash type=\"sha-256\">" + kH0 + "</hash>";
    // value() throws when the hex is not a valid digest; every input given to it here is one of
    // the kH digests.
    const auto sha = [](const std::string& hex) { return sha256FromHex(hex).value(); };
    // want lists name, size, whole-file hash, piece length and piece hashes in that order. Size -1
    // means no size was given, and pieceLength 0 with no hashes means no usable piece list. That
    // is why the empty file's list of 1024-byte pieces with no hashes comes back as length 0. In
    // the largest-size case exactly one hash must fit, although size plus length exceeds the int64
    // range.
    const struct {
        const char* what;
        std::string document;
        std::string name; // asked for
        MetalinkFile want;
    } cases[] = {
        {"plain",
         metalink(fileEntry("sample.bin", kGoodBody)),
         "sample.bin",
         {"sample.bin", 2500, sha(kH0), 1000, {sha(kH0), sha(kH1), sha(kH2)}}},
        {"the one entry, whatever its name",
         metalink(fileEntry("other.bin", kGoodBody)),
         "sample.bin",
         {"other.bin", 2500, sha(kH0), 1000, {sha(kH0), sha(kH1), sha(kH2)}}},
        {"other hash types only",
         metalink(fileEntry("sample.bin", "<size>2500</size><hash type=\"sha-1\">abcd</hash>"
                                          "<hash type=\"md5\">zz</hash>" +
                                              pieces(1000, {"aa", "bb", "cc"}, "sha-1"))),
         "sample.bin",
         {"sample.bin", 2500, std::nullopt, 0, {}}},
        {"sha-256 beside other types",
         metalink(fileEntry("sample.bin", "<size>10</size><hash type=\"sha-1\">x</hash>" + h0 +
                                              pieces(3, {"a", "b"}, "sha-1") +
                                              pieces(5, {kH1, kH2}))),
         "sample.bin",
         {"sample.bin", 10, sha(kH0), 5, {sha(kH1), sha(kH2)}}},
        {"type names in capitals",
         metalink(fileEntry("sample.bin", "<size>5</size><hash type=\"SHA-256\">" + kH2 +
                                              "</hash>" + pieces(5, {kH1}, "Sha-256"))),
         "sample.bin",
         {"sample.bin", 5, sha(kH2), 5, {sha(kH1)}}},
        {"by name among several",
         metalink(fileEntry("a.bin", "<size>1</size>") + fileEntry("b.bin", "<size>2</size>" + h0) +
                  fileEntry("c.bin", "<size>3</size>")),
         "b.bin",
         {"b.bin", 2, sha(kH0), 0, {}}},
        {"size only", metalink(fileEntry("s", "<size>7</size>")), "s", {"s", 7, {}, 0, {}}},
        {"nothing but a name", metalink(fileEntry("s", "")), "s", {"s", -1, {}, 0, {}}},
        {"an empty file",
         metalink(fileEntry("s", "<size>0</size>" + pieces(1024, {}))),
         "s",
         {"s", 0, {}, 0, {}}},
        {"the largest size in one piece",
         metalink(fileEntry("s", "<size>9223372036854775807</size>" + pieces(kMaxSize, {kH1}))),
         "s",
         {"s", kMaxSize, {}, kMaxSize, {sha(kH1)}}},
        {"white space, upper-case hex, CDATA",
         metalink(fileEntry("s", "<size>\n 5 \n</size><hash type=\"sha-256\">\n  " +
                                     asciiUpper(kH0) +
                                     "\n</hash><pieces length=\"5\" "
                                     "type=\"sha-256\"><hash><![CDATA[" +
                                     kH1 + "]]></hash></pieces>")),
         "s",
         {"s", 5, sha(kH0), 5, {sha(kH1)}}},
        {"prefixed namespace, escaped name",
         kDeclaration + "<ml:metalink xmlns:ml=\"" + kNs +
             "\"><ml:file name=\"a&amp;b &#xD55C;\">"
             "<ml:size>4</ml:size></ml:file></ml:metalink>",
         "a&b \xED\x95\x9C",
         {"a&b \xED\x95\x9C", 4, {}, 0, {}}},
        {"elements of other namespaces and ours we do not read",
         metalink("<published>2024-01-01T00:00:00Z</published>" +
                  fileEntry("s", "<x:size xmlns:x=\"urn:other\">99</x:size><size>5</size>"
                                 "<url priority=\"1\">http://example.com/s</url>"
                                 "<x:hash xmlns:x=\"urn:other\" type=\"sha-256\">nothex</x:hash>" +
                                     h0) +
                  "<x:file xmlns:x=\"urn:other\" name=\"s\"/>"),
         "s",
         {"s", 5, sha(kH0), 0, {}}},
    };
    // With a single entry, that entry is taken whatever name is asked for; among several, the
    // asked name picks one.
    for (const auto& c : cases) {
        const MetalinkResult r = parseMetalink(c.document, c.name);
        // ASSERT, so a failed read stops before its empty file is compared field by field.
        ASSERT_EQ(r.kind, Kind::Ok) << c.what << ": " << r.why;
        EXPECT_EQ(r.file.name, c.want.name) << c.what;
        EXPECT_EQ(r.file.size, c.want.size) << c.what;
        EXPECT_EQ(r.file.sha256, c.want.sha256) << c.what;
        EXPECT_EQ(r.file.pieceLength, c.want.pieceLength) << c.what;
        EXPECT_EQ(r.file.pieces, c.want.pieces) << c.what;
    }
}

// Whether anything opened `path` while `run` ran.
bool opensFile(const fs::path& path, const std::function<void()>& run) {
    // The watch is set before run, so any open or read during run queues an event. Being
    // non-blocking, the read at the end returns -1 at once when nothing was queued instead of
    // waiting.
    const UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch || inotify_add_watch(watch.get(), path.c_str(), IN_OPEN | IN_ACCESS) < 0)
        throw std::runtime_error("inotify on " + path.string());
    run();
    // Aligned for inotify_event; 4096 bytes hold at least one event, and one is all the answer
    // needs.
    alignas(inotify_event) char events[4096];
    // Any positive count means the file was opened or read at least once.
    return ::read(watch.get(), events, sizeof events) > 0;
}

// Each document's DTD or XInclude tries to expand entities or to load a local file through a file
// URL. The reader must give the listed kind without ever opening that file, and no expanded text
// may reach the result.
TEST(Metalink, HostileDocumentsAreNeitherExpandedNorFetched) {
    const test::TempDir dir("quarn-metalink");
    const fs::path secret = dir.path() / "secret";
    test::writeFile(secret, "the secret");
    // An absolute file URL to the watched file, so a resolver that followed it would show up in
    // opensFile.
    const std::string url = "file://" + secret.string();

    // Eleven levels, each made of ten references to the level below: a11 would expand to 10^11
    // copies of laugh, which is 5 * 10^11 bytes.
    std::string laughs = "<!ENTITY a0 \"laugh\">";
    for (int i = 1; i < 12; ++i)
        laughs += "<!ENTITY a" + std::to_string(i) + " \"" + [&] {
            std::string ten;
            for (int k = 0; k < 10; ++k) ten += "&a" + std::to_string(i - 1) + ";";
            return ten;
        }() + "\">";
    const std::string root = "<metalink xmlns=\"" + std::string(kNs) + "\">";
    const struct {
        const char* what;
        std::string document;
        Kind kind;
    } cases[] = {
        {"entity expansion",
         kDeclaration + "<!DOCTYPE metalink [" + laughs + "]>" + root +
             fileEntry("&a11;", "<size>&a11;</size>") + "</metalink>",
         Kind::Broken},
        {"internal entity",
         kDeclaration + "<!DOCTYPE metalink [<!ENTITY e \"laugh\">]>" + root +
             fileEntry("&e;", "<size>1</size>") + "</metalink>",
         Kind::Broken},
        {"external entity",
         kDeclaration + "<!DOCTYPE metalink [<!ENTITY s SYSTEM \"" + url + "\">]>" + root +
             fileEntry("s", "<size>&s;</size>") + "</metalink>",
         Kind::Broken},
        {"external parameter entity",
         kDeclaration + "<!DOCTYPE metalink [<!ENTITY % s SYSTEM \"" + url + "\"> %s;]>" + root +
             fileEntry("s", "<size>1</size>") + "</metalink>",
         Kind::NotMetalink}, // unreadable before the root: the reference is never resolved
        {"external DTD",
         kDeclaration + "<!DOCTYPE metalink SYSTEM \"" + url + "\">" + root +
             fileEntry("s", "<size>1</size>") + "</metalink>",
         Kind::Broken},
        {"external DTD before another root",
         kDeclaration + "<!DOCTYPE html SYSTEM \"" + url + "\"><html><body/></html>",
         Kind::NotMetalink},
        {"XInclude",
         metalink(fileEntry("s", "<size>1</size><xi:include "
                                 "xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"" +
                                     url + "\" parse=\"text\"/>")),
         Kind::Ok},
    };
    for (const auto& c : cases) {
        MetalinkResult r;
        // The parse runs inside opensFile, so any read of the secret file during it is caught.
        EXPECT_FALSE(opensFile(secret, [&] { r = parseMetalink(c.document, "s"); })) << c.what;
        EXPECT_EQ(r.kind, c.kind) << c.what << ": " << r.why;
        // The reason may not quote the URL either, since the path holds the word secret.
        EXPECT_EQ(r.why.find("secret"), std::string::npos) << c.what;
        // Expanded entities would put laugh, or the file's text, into the name.
        EXPECT_EQ(r.file.name.find("laugh"), std::string::npos) << c.what;
        EXPECT_EQ(r.file.name.find("secret"), std::string::npos) << c.what;
    }
}

// The calls fail in different ways: HTML cut short, a mismatched tag, and bytes the declared
// encoding cannot convert. None of them may leave a message on stderr.
TEST(Metalink, ParserErrorsStayOffStandardError) {
    testing::internal::CaptureStderr();
    parseMetalink("<html><p>unclosed", "s");
    parseMetalink(metalink(fileEntry("s", "<size>1</sise>")), "s");
    // Bytes the declared encoding cannot convert, before and inside a root.
    parseMetalink("<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>\n<html>\x96\x91</html>", "s");
    parseMetalink("<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?>\n<metalink xmlns=\"" +
                      std::string(kNs) + "\"><file name=\"\x96\x91\x94\xdd\"/></metalink>",
                  "s");
    // The captured text must be empty, not merely free of errors.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Whatever writeMetalink produces must start with the declaration and read back to the same
// fields, including names full of markup characters, white space or bytes outside ASCII.
TEST(Metalink, WrittenDocumentsReadBack) {
    const auto sha = [](const char* s) { return sha256(s); };
    const struct {
        const char* what;
        MetalinkFile file;
        std::string nameBack; // what the reader gives as the name
    } cases[] = {
        {"full", {"sample.bin", 2500, sha("w"), 1000, {sha("0"), sha("1"), sha("2")}}, ""},
        {"no hashes", {"plain", 10, std::nullopt, 0, {}}, ""},
        {"no size", {"plain", -1, sha("w"), 0, {}}, ""},
        {"markup in the name", {"<a> & \"b\" 'c' ]]> &amp;", 1, sha("w"), 1, {sha("x")}}, ""},
        {"white space in the name", {" a\tb\nc\r d ", 0, sha(""), 0, {}}, ""},
        {"Korean name", {"\xEC\x83\x98\xED\x94\x8C.bin", 3, std::nullopt, 0, {}}, ""},
        {"what XML cannot carry",
         {std::string("a\x01"
                      "b\xFF"
                      "c\xC3",
                      6),
          3,
          std::nullopt,
          0,
          {}},
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        const std::string document = writeMetalink(c.file);
        EXPECT_EQ(document.rfind(kDeclaration, 0), 0U) << c.what;
        // The asked name is empty: with a single entry, the reader takes it whatever its name.
        const MetalinkResult r = parseMetalink(document, "");
        ASSERT_EQ(r.kind, Kind::Ok) << c.what << ": " << r.why << "\n" << document;
        // An empty nameBack means the name must come back unchanged. In the last case, built with
        // an explicit length of 6, each of the three bytes XML cannot carry comes back as the same
        // three-byte replacement sequence.
        EXPECT_EQ(r.file.name, c.nameBack.empty() ? c.file.name : c.nameBack) << c.what;
        EXPECT_EQ(r.file.size, c.file.size) << c.what;
        EXPECT_EQ(r.file.sha256, c.file.sha256) << c.what;
        EXPECT_EQ(r.file.pieceLength, c.file.pieceLength) << c.what;
        EXPECT_EQ(r.file.pieces, c.file.pieces) << c.what;
    }
}

// describeFile must give the same whole-file and per-piece SHA-256 values as hashing the slices
// directly. It is tried at sizes and piece lengths on and off the reader's block and piece
// boundaries, and its result must survive writing and reading back.
TEST(Metalink, DescribesAFileInOneRead) {
    const test::TempDir dir("quarn-metalink");
    // 3 MiB + 777 is not a whole number of MiB, so the last read block is partial.
    std::string bytes(3 * 1024 * 1024 + 777, '\0');
    std::mt19937 random(11);
    for (char& c : bytes) c = static_cast<char>(random());
    const fs::path path = dir.path() / "f";
    test::writeFile(path, bytes);
    // One descriptor serves every case, so each call must give the same result whatever earlier
    // calls did to its offset.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);

    const auto slice = [&](int64_t from, int64_t length) {
        return std::string_view(bytes).substr(static_cast<std::size_t>(from),
                                              static_cast<std::size_t>(length));
    };
    // Sizes and piece lengths around the reader's 1 MiB blocks and the pieces' ends.
    const struct {
        int64_t size;
        int64_t pieceLength;
    } cases[] = {
        {static_cast<int64_t>(bytes.size()), kDefaultPieceLength},
        {static_cast<int64_t>(bytes.size()), 300000},
        {static_cast<int64_t>(bytes.size()), 1536 * 1024},
        {1001, 1},
        {2 * 1024 * 1024, kDefaultPieceLength},
        {1000, 1000},
        {1001, 1000},
        {999, 1000},
        {1, 1000},
        {0, 1000},
        {5000, 0},
    };
    for (const auto& c : cases) {
        const std::optional<MetalinkFile> file = describeFile(fd.get(), c.size, "f", c.pieceLength);
        ASSERT_TRUE(file.has_value()) << c.size << "/" << c.pieceLength;
        EXPECT_EQ(file->name, "f");
        EXPECT_EQ(file->size, c.size);
        EXPECT_EQ(file->sha256, sha256(slice(0, c.size))) << c.size << "/" << c.pieceLength;
        std::vector<Sha256> want;
        // Pieces are cut here as describeFile is expected to cut them: 1001 bytes in pieces of
        // 1000 gives 1000 and 1. The pieceLength > 0 guard keeps length 0 from looping forever and
        // leaves no pieces.
        for (int64_t at = 0; c.pieceLength > 0 && at < c.size; at += c.pieceLength)
            want.push_back(sha256(slice(at, std::min(c.pieceLength, c.size - at))));
        EXPECT_EQ(file->pieces, want) << c.size << "/" << c.pieceLength;
        // With no pieces, as for size 0 or piece length 0, the reported piece length is 0 as well.
        EXPECT_EQ(file->pieceLength, want.empty() ? 0 : c.pieceLength);
        // What it describes, written and read back, is the same.
        const MetalinkResult back = parseMetalink(writeMetalink(*file), "f");
        ASSERT_EQ(back.kind, Kind::Ok) << back.why;
        EXPECT_EQ(back.file.pieces, file->pieces);
        EXPECT_EQ(back.file.sha256, file->sha256);
    }
    // A size one byte past the end cannot be read in full, so there is no description, and none
    // for an invalid descriptor either.
    EXPECT_FALSE(describeFile(fd.get(), static_cast<int64_t>(bytes.size()) + 1, "f").has_value());
    EXPECT_FALSE(describeFile(-1, 10, "f").has_value());
}

} // namespace
} // namespace quarn::engine
