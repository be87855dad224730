// Every byte checked against the origin: its Metalink document's piece
// hashes, its validator and its digest. A hostile peer, a changed server
// file, a map of another download or a second process never end in a
// completed file with wrong bytes.
#include "libquarn/download/pieces.h"
#include "libquarn/metalink/digest.h"
#include "tests/integration/engine_test_env.h"
#include "tests/support/range_peer.h"
#include "tests/support/scripted_server.h"

#include <optional>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

class VerifiedTest : public EngineTest {
protected:
    // The part sits beside the mapped target as "<name>.part", and its map beside that as
    // "<name>.part.map".
    fs::path part(const Download& d) const { return mapped(d.localFileName).string() + ".part"; }
    fs::path map(const Download& d) const { return part(d).string() + ".map"; }

    int32_t startWith(const Download& d, const std::string& peers, const char* connections = "4",
                      const char* trust = "") {
        // Clearing first destroys the previous EngineEnv objects before new ones are made, so the
        // settings of two starts never mix.
        settings_.clear();
        settings_.emplace_back(std::make_unique<EngineEnv>("QUARN_PEERS", peers.c_str()));
        settings_.emplace_back(std::make_unique<EngineEnv>("QUARN_CONNECTIONS", connections));
        settings_.emplace_back(std::make_unique<EngineEnv>("QUARN_TRUST_PEERS", trust));
        // All three variables are set before the start, whose 0 means success.
        return d.start();
    }

    // Completed, byte-exact, nothing left beside it.
    void expectComplete(const Download& d, const std::string& bytes) {
        // On failure, the engine's state JSON shows where the download stopped.
        ASSERT_EQ(waitForEnd(60s), QUARN_STATE_COMPLETE) << utf8(getDownloadStateJson());
        EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes) << "not the origin's bytes";
        EXPECT_FALSE(fs::exists(part(d)));
        EXPECT_FALSE(fs::exists(map(d)));
    }

    std::vector<std::unique_ptr<EngineEnv>> settings_;
};

// XORs with 0x5a, which changes any byte, at offsets 1000, 1000 + every, 1000 + 2·every and
// onward. With every = kMiB each MiB has one wrong byte; with 3·kMiB + 7 the wrong bytes drift 7
// bytes further each time.
std::string corrupted(std::string bytes, int64_t every) {
    for (std::size_t at = 1000; at < bytes.size(); at += static_cast<std::size_t>(every))
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    return bytes;
}

TEST_F(VerifiedTest, TheOriginsDocumentIsFetchedAndUsed) {
    const std::string bytes = serve("capped_site", "sample.bin", 24 * kMiB);
    // Writes the .meta4 with the piece hashes of these bytes beside the served file.
    publishDocument("capped_site", "sample.bin", bytes);
    const Download d = request("capped_site", "sample.bin", 24 * kMiB);
    ASSERT_EQ(startWith(d, ""), 0);
    expectComplete(d, bytes);
    // The access log may be written after completion, hence a wait rather than a single look.
    ASSERT_TRUE(
        waitFor([&] { return nginx_.accessLog().find(".meta4") != std::string::npos; }, 60s));
    EXPECT_NE(nginx_.accessLog().find("200 \"GET /capped_site/sample.bin.meta4 HTTP/1.1\""),
              std::string::npos)
        << nginx_.accessLog();
}

// -- Peers ---------------------------------------------------------------------

struct HostilePeer {
    const char* name;
    std::function<std::string(const std::string& file)> serves;
};

// Three peers with the right length and wrong bytes: densely wrong, sparsely wrong, or another
// file from a different seed.
const HostilePeer kHostilePeers[] = {
    {"WrongBytesInEveryPiece", [](const std::string& f) { return corrupted(f, kMiB); }},
    {"AWrongByteEveryFewPieces", [](const std::string& f) { return corrupted(f, 3 * kMiB + 7); }},
    {"AnotherFileOfTheSameLength",
     [](const std::string& f) { return sampleBytes(f.size(), 4242); }},
};

class HostilePeers : public VerifiedTest, public ::testing::WithParamInterface<HostilePeer> {};

TEST_P(HostilePeers, AreCaughtByThePieceHashesAndDropped) {
    const std::string bytes = serve("capped_site", "sample.bin", 16 * kMiB);
    publishDocument("capped_site", "sample.bin", bytes);
    // The peer serves the altered copy and the origin the right one, so completing with the
    // origin's bytes means every bad piece was caught and fetched again.
    RangePeer peer({GetParam().serves(bytes)});
    const Download d = request("capped_site", "sample.bin", 16 * kMiB);
    ASSERT_EQ(startWith(d, peer.endpoint()), 0);
    expectComplete(d, bytes);
    EXPECT_GE(peer.gets(), 1u) << "the peer was never asked";
    EXPECT_LE(peer.gets(), 4u) << "a peer that sent a bad piece was asked again";
}

INSTANTIATE_TEST_SUITE_P(Engine, HostilePeers, ::testing::ValuesIn(kHostilePeers),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(VerifiedTest, WithoutADocumentPeersAreOnlyAskedWhenTrusted) {
    const std::string bytes = serve("capped_site", "sample.bin", 16 * kMiB);
    RangePeer peer({bytes});
    const Download d = request("capped_site", "sample.bin", 16 * kMiB);
    ASSERT_EQ(startWith(d, peer.endpoint()), 0);
    expectComplete(d, bytes);
    // Without a document a peer's bytes cannot be checked, so an untrusted peer gets no request.
    EXPECT_TRUE(peer.server().requests().empty()) << "an unverifiable peer was used";

    // The completed file is removed so the second start downloads again, now with
    // QUARN_TRUST_PEERS set to "1".
    fs::remove(mapped(d.localFileName));
    ASSERT_EQ(startWith(d, peer.endpoint(), "4", "1"), 0);
    expectComplete(d, bytes);
    EXPECT_GE(peer.gets(), 1u);
}

// -- Documents that do not describe the file ----------------------------------

struct BadDocument {
    const char* name;
    std::function<std::string(const engine::MetalinkFile& right)> document;
};

// Taken by value, so only the copy changes.
std::string withSize(engine::MetalinkFile doc, int64_t size) {
    doc.size = size;
    return engine::writeMetalink(doc);
}

const BadDocument kBadDocuments[] = {
    {"AnotherSize", [](const engine::MetalinkFile& d) { return withSize(d, d.size + 1); }},
    {"BrokenXml",
     [](const engine::MetalinkFile& d) {
         const std::string text = engine::writeMetalink(d);
         // Half the XML plus a stray "<<<" gives a document that cannot parse.
         return text.substr(0, text.size() / 2) + "<<<";
     }},
    {"APieceTheOriginDoesNotMatch",
     [](engine::MetalinkFile d) {
         // Flips the low bit of the first byte of the middle piece's hash, so that piece of the
         // origin's bytes no longer matches.
         d.pieces[d.pieces.size() / 2][0] ^= 1;
         return engine::writeMetalink(d);
     }},
};

class BadDocuments : public VerifiedTest, public ::testing::WithParamInterface<BadDocument> {};

TEST_P(BadDocuments, EndInState6WithNothingReportedComplete) {
    const std::string bytes = serve("capped_site", "sample.bin", 12 * kMiB);
    const engine::MetalinkFile right = publishDocument("capped_site", "sample.bin", bytes);
    // Overwrites the document that publishDocument wrote with this case's bad one.
    writeFile(tmp_ / "www" / "capped_site" / "sample.bin.meta4", GetParam().document(right));
    const Download d = request("capped_site", "sample.bin", 12 * kMiB);
    ASSERT_EQ(startWith(d, ""), 0);
    EXPECT_EQ(waitForEnd(60s), QUARN_STATE_SERVER_ERROR);
    EXPECT_FALSE(fs::exists(mapped(d.localFileName)));
    // A wrong piece hash shows only when that piece arrives, after earlier pieces were written;
    // the other documents must be judged before any byte is written.
    if (std::string(GetParam().name) != "APieceTheOriginDoesNotMatch") {
        EXPECT_EQ(poll().fileBytes, 0) << "bytes written before the document was judged";
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, BadDocuments, ::testing::ValuesIn(kBadDocuments),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(VerifiedTest, AnAnswerThatIsNoDocumentIsNoDocument) {
    const std::string bytes = serve("capped_site", "sample.bin", 12 * kMiB);
    // HTML, 5000 seeded bytes and an empty file each stand at the .meta4 path in turn; none is a
    // document, so each download goes on without one.
    for (const std::string& page : {std::string("<html><body>Not found</body></html>"),
                                    sampleBytes(5000, 1), std::string()}) {
        writeFile(tmp_ / "www" / "capped_site" / "sample.bin.meta4", page);
        const Download d = request("capped_site", "sample.bin", 12 * kMiB);
        ASSERT_EQ(startWith(d, ""), 0);
        expectComplete(d, bytes);
        // Removed so the next page's run downloads again.
        fs::remove(mapped(d.localFileName));
    }
}

// -- A file that changes on the server ----------------------------------------

// Replaces the server's file once the download has `after` bytes, with new
// contents and a new modification time (so a new ETag).
std::string replaceWhen(const fs::path& file, int64_t after, std::size_t size) {
    // Blocks until the download has written `after` bytes, or until 60 s pass.
    const bool reached = waitFor([&] { return poll().fileBytes >= after; }, 60s);
    // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function and this one returns
    // the new bytes.
    EXPECT_TRUE(reached);
    const std::string next = sampleBytes(size, 777);
    // Written beside the file and then renamed over it, so the server never serves a half-written
    // file.
    const fs::path fresh = file.string() + ".new";
    writeFile(fresh, next);
    // Ten seconds later, so the modification time differs even where it is kept in whole seconds.
    fs::last_write_time(fresh, fs::last_write_time(file) + 10s);
    fs::rename(fresh, file);
    return next;
}

TEST_F(VerifiedTest, AFileReplacedMidDownloadIsNeverStitched) {
    // One stream and four ranged connections, each checked for stitching.
    for (const char* connections : {"1", "4"}) {
        SCOPED_TRACE(std::string(connections) + " connection(s)");
        const std::string before = serve("slow_site", "sample.bin", 12 * kMiB);
        const Download d = request("slow_site", "sample.bin", 12 * kMiB);
        ASSERT_EQ(startWith(d, "", connections), 0);
        const std::string after =
            replaceWhen(tmp_ / "www" / "slow_site" / "sample.bin", 2 * kMiB, before.size());
        const int32_t end = waitForEnd(60s);
        ASSERT_TRUE(end == QUARN_STATE_COMPLETE || end == QUARN_STATE_SERVER_ERROR) << end;
        // A response under way may go on with the old file: whole, either one.
        if (end == QUARN_STATE_COMPLETE) {
            const std::string got = readFile(mapped(d.localFileName));
            EXPECT_TRUE(got == after || got == before) << "stitched from two files";
        }
        // Stopped and cleared of target, part and map, so the next round starts from nothing.
        stopDownload();
        fs::remove(mapped(d.localFileName));
        fs::remove(part(d));
        fs::remove(map(d));
    }
}

TEST_F(VerifiedTest, AResumeAfterTheFileChangedStartsOver) {
    const std::string before = serve("capped_site", "sample.bin", 24 * kMiB);
    const Download d = request("capped_site", "sample.bin", 24 * kMiB);
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_TRUE(waitFor([] { return poll().fileBytes > 6 * kMiB; }, 60s));
    stopDownload();
    const fs::path file = tmp_ / "www" / "capped_site" / "sample.bin";
    // Same size, other contents: only the validator, not the length, shows the change.
    const std::string after = sampleBytes(before.size(), 31337);
    writeFile(file, after);
    // A time ahead of now, so it cannot equal the old one.
    fs::last_write_time(file, fs::file_time_type::clock::now() + 10s);
    ASSERT_EQ(startWith(d, ""), 0);
    // Completing with the new bytes means the old part was dropped and the download started over.
    expectComplete(d, after);
}

TEST_F(VerifiedTest, WithADocumentAChangedFileEndsInState6) {
    // Its document still describes the old file: nothing of the new one can
    // be checked, and nothing of the old one may be stitched to it.
    const std::string before = serve("capped_site", "sample.bin", 24 * kMiB);
    publishDocument("capped_site", "sample.bin", before);
    const Download d = request("capped_site", "sample.bin", 24 * kMiB);
    ASSERT_EQ(startWith(d, ""), 0);
    ASSERT_TRUE(waitFor([] { return poll().fileBytes > 6 * kMiB; }, 60s));
    stopDownload();
    const fs::path file = tmp_ / "www" / "capped_site" / "sample.bin";
    writeFile(file, sampleBytes(before.size(), 31337));
    fs::last_write_time(file, fs::file_time_type::clock::now() + 10s);
    ASSERT_EQ(startWith(d, ""), 0);
    // Nothing of the new file passes the old document, so the download ends as a server error.
    EXPECT_EQ(waitForEnd(60s), QUARN_STATE_SERVER_ERROR);
    EXPECT_FALSE(fs::exists(mapped(d.localFileName)));
}

// -- Maps that are not what they say --------------------------------------------

engine::MapIdentity identityOf(const Download& d) {
    engine::MapIdentity id;
    // The map's server carries the scheme; site, file and size come from the download.
    id.server = "http://" + d.server;
    id.site = d.site;
    id.file = d.serverFileName;
    id.size = d.fileSize;
    return id;
}

TEST_F(VerifiedTest, AMapOfAnotherDownloadIsNotBelieved) {
    const std::string bytes = serve("capped_site", "sample.bin", 12 * kMiB);
    const Download d = request("capped_site", "sample.bin", 12 * kMiB);
    engine::MapIdentity other = identityOf(d);
    // The same identity with another file name: the map of another download.
    other.file = "other.bin";
    engine::RangeSet all;
    // The map claims every byte as received.
    all.add(0, 12 * kMiB);
    fs::create_directories(part(d).parent_path());
    // The part holds bytes from seed 5, not the origin's, so keeping any of them would fail
    // expectComplete.
    writeFile(part(d), sampleBytes(12 * kMiB, 5));
    writeFile(map(d), engine::serialiseMap(other, all));
    ASSERT_EQ(startWith(d, ""), 0);
    expectComplete(d, bytes);
    // All 12 MiB were received again, so the map's claim was set aside entirely.
    EXPECT_EQ(poll().received, 12 * kMiB) << "bytes of another download were kept";
}

TEST_F(VerifiedTest, AMapClaimingZerosIsReadBackAndRefetched) {
    const std::string bytes = serve("capped_site", "sample.bin", 12 * kMiB);
    const engine::MetalinkFile doc = publishDocument("capped_site", "sample.bin", bytes);
    const Download d = request("capped_site", "sample.bin", 12 * kMiB);
    engine::MapIdentity id = identityOf(d);
    // The map names this download's document by its SHA-256 in hex, so its identity matches.
    id.document = engine::toHex(*doc.sha256);
    engine::RangeSet all;
    all.add(0, 12 * kMiB);
    fs::create_directories(part(d).parent_path());
    // The first half is right; the rest of the file is a hole of zeros.
    writeFile(part(d), bytes.substr(0, 6 * kMiB));
    // resize_file extends with zero bytes, so the second half reads back as zeros while the map
    // claims it.
    fs::resize_file(part(d), 12 * kMiB);
    writeFile(map(d), engine::serialiseMap(id, all));
    ASSERT_EQ(startWith(d, ""), 0);
    expectComplete(d, bytes);
    // The zeros again, and at most a piece besides; the right half was kept.
    EXPECT_GE(poll().received, 6 * kMiB);
    EXPECT_LE(poll().received, 7 * kMiB);
}

TEST_F(VerifiedTest, AMappedResumeOfAnotherFileStartsOverWhileOtherConnectionsRun) {
    // No document: what the map claims is compared where it is asked again,
    // and one connection finds the difference while the others receive.
    const std::string bytes = serve("capped_site", "sample.bin", 12 * kMiB);
    const Download d = request("capped_site", "sample.bin", 12 * kMiB);
    engine::RangeSet claimed;
    claimed.add(0, 3 * kMiB);
    // Two claimed ranges with a gap, under this download's own identity, so only the bytes
    // themselves can show they belong to another file.
    claimed.add(6 * kMiB, 9 * kMiB);
    fs::create_directories(part(d).parent_path());
    // 9 MiB of other bytes from seed 77, covering both claimed ranges.
    writeFile(part(d), sampleBytes(9 * kMiB, 77));
    writeFile(map(d), engine::serialiseMap(identityOf(d), claimed));
    ASSERT_EQ(startWith(d, ""), 0);
    expectComplete(d, bytes);
    // Everything was received again: the difference found by one connection drops every claimed
    // range.
    EXPECT_EQ(poll().received, 12 * kMiB) << "bytes of another file were kept";
}

TEST_F(VerifiedTest, AWholePartIsReadBackNotFetchedAgain) {
    const std::string bytes = serve("capped_site", "sample.bin", 12 * kMiB);
    publishDocument("capped_site", "sample.bin", bytes);
    const Download d = request("capped_site", "sample.bin", 12 * kMiB);
    fs::create_directories(part(d).parent_path());
    // The whole file is already in the part, with no map beside it.
    writeFile(part(d), bytes);
    ASSERT_EQ(startWith(d, ""), 0);
    expectComplete(d, bytes);
    // Nothing was received: the part was read back and kept.
    EXPECT_EQ(poll().received, 0);
}

// -- Two processes on one file ---------------------------------------------------

TEST_F(VerifiedTest, ASecondProcessCannotStartOnAFileBeingDownloaded) {
    const std::string bytes = serve("slow_site", "sample.bin", 3 * kMiB);
    const Download d = request("slow_site", "sample.bin", 3 * kMiB);
    stopDownload();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child downloads on its own and leaves by _exit, which skips the atexit handlers and
        // static destructors copied from the test process; 100 marks a failed start.
        if (d.start() != 0) ::_exit(100);
        const int32_t end = waitForEnd(60s);
        stopDownload(); // joins the finished transfer's thread
        ::_exit(end);
    }
    ASSERT_TRUE(waitFor(
        [&] {
            std::error_code e;
            // The error_code overload does not throw before the part exists, but on error it
            // returns the largest uintmax_t, which would pass the size test; hence the !e check.
            return fs::file_size(part(d), e) > 256 * 1024 && !e;
        },
        60s));
    // Past 256 KiB the child is mid-download, so a second start on the same file must be refused.
    EXPECT_EQ(d.start(), QUARN_ERR_OPERATION);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child's exit status is its end state, showing that the first process still completed.
    EXPECT_EQ(WEXITSTATUS(status), QUARN_STATE_COMPLETE);
    EXPECT_TRUE(readFile(mapped(d.localFileName)) == bytes);
}

// -- The whole file's digest (RFC 9530) ------------------------------------------

TEST_F(VerifiedTest, TheOriginsReprDigestIsCheckedBeforeCompletion) {
    const std::string bytes = sampleBytes(300 * 1024, 9);
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right digest" : "wrong digest");
        // The digest of the right bytes, or of the bytes plus one more, which cannot match.
        const std::string digest =
            engine::reprDigestValue(engine::sha256(right ? bytes : bytes + "x"));
        ScriptedServer server([&](const ScriptedRequest& r, Reply& reply) {
            // The .meta4 gets a 404, so there is no document and the whole-file digest is the only
            // check.
            if (r.line.find(".meta4") != std::string::npos) {
                reply.send(head("404 Not Found", {"Content-Length: 0"}));
                return;
            }
            // The body is sent only if the head was sent; Repr-Digest carries the whole file's
            // digest.
            reply.send(head("200 OK", {"Content-Length: " + std::to_string(bytes.size()),
                                       "Repr-Digest: " + digest})) &&
                reply.send(bytes);
        });
        Download d = request("test_site", "sample.bin", static_cast<int64_t>(bytes.size()));
        // Pointed at the scripted server instead of the usual origin.
        d.server = server.endpoint();
        ASSERT_EQ(startWith(d, ""), 0);
        EXPECT_EQ(waitForEnd(), right ? QUARN_STATE_COMPLETE : QUARN_STATE_SERVER_ERROR);
        EXPECT_EQ(fs::exists(mapped(d.localFileName)), right);
        bool asked = false;
        // The client must have sent Want-Repr-Digest asking for SHA-256 at preference 10, the
        // highest that RFC 9530 allows.
        for (const ScriptedRequest& r : server.requests())
            asked = asked || r.header("want-repr-digest") == "sha-256=10";
        EXPECT_TRUE(asked) << "the origin was not asked for its digest";
        // Target, part and map are removed before the next round.
        fs::remove(mapped(d.localFileName));
        fs::remove(part(d));
        fs::remove(map(d));
    }
}

} // namespace
} // namespace quarn::test
