// The share server and a file still being downloaded: a .part offered
// through its descriptor with a board the test marks, fetched with the real
// curl and read off raw sockets. Only verified pieces ever leave; everything
// else is the verified extent (416 and the bitmap); a withdrawal or a
// replacement cuts what is on its way.
#include "libquarn/base/piece_board.h"
#include "libquarn/share/sharing.h"
#include "tests/integration/share_fixture.h"

#include <cctype>
#include <fcntl.h>
#include <functional>

namespace quarn::test {
namespace {

using namespace std::chrono_literals;

// Board piece length, and the value every quarn-piece-length header must echo for a .part offered
// here.
constexpr int64_t kPiece = 16 * 1024;
// Seven pieces, the last one short (1696 bytes).
constexpr int64_t kSize = 100000;

// A have bitmap as the one-byte body the server sends: piece 0 is the top bit, and with seven
// pieces the lowest bit never sets, so all held is 0xfe.
std::string bits(unsigned value) {
    return std::string(1, static_cast<char>(value));
}

class ShareGrowingTest : public ShareServerTest {
protected:
    // Writes the .part with `size` known bytes and offers it as far as the
    // board (pieces of kPiece) says.
    void offer(int64_t size = kSize) {
        // Seed 21 is the same one the withdrawal test uses for its complete file, so there bytes_
        // must equal that file byte for byte.
        bytes_ = sampleBytes(static_cast<std::size_t>(size), 21);
        part_ = tmp_ / "growing.bin.part";
        writeFile(part_, bytes_);
        // A fresh board on every call, so each offer starts with no piece verified; the server
        // keeps the shared board and sees marks made after registration.
        board_ = std::make_shared<engine::PieceBoard>(size, kPiece);
        // The descriptor is opened here and moved in; the server reads through it rather than the
        // path, which is why renaming the .part later changes nothing.
        const auto added = sharing_.addGrowing(
            kSite, kShareHash, engine::UniqueFd(::open(part_.c_str(), O_RDONLY | O_CLOEXEC)),
            board_);
        ASSERT_TRUE(added);
        // Kept so a test can withdraw exactly this registration by site, hash and generation.
        registration_ = *added;
        // The first accepted registration starts this Sharing's server; before that the port is 0,
        // as RefusedOffersStartNothing checks.
        ASSERT_NE(sharing_.port(), 0);
    }
    void mark(std::initializer_list<std::size_t> pieces) {
        // Marks accumulate on the same board across calls; the have test expects a repeated piece,
        // or piece 99 beyond the seven, to leave the bitmap as it was.
        for (const std::size_t piece : pieces) board_->markVerified(piece);
    }
    Reply get(const std::string& suffix, const std::vector<std::string>& extra = {}) {
        // This Sharing's own port rather than sharePort(), since the server under test belongs to
        // sharing_.
        return fetch(target(kSite, kShareHash) + suffix, extra, sharing_.port());
    }
    // A HEAD over a raw socket: whether what came back is exactly one head,
    // no body after it (curl shows a HEAD's head as its body).
    ::testing::AssertionResult headAlone(const std::string& suffix, const std::string& range = "") {
        // A raw socket shows the exact bytes sent, which curl would not, as it prints a HEAD's
        // head as body.
        LoopbackClient raw(sharing_.port());
        // HTTP/1.0 without keep-alive, so the connection is expected to close after the one answer
        // and the close marks the end of what was sent.
        if (!raw.send("HEAD " + target(kSite, kShareHash) + suffix + " HTTP/1.0\r\n" +
                      (range.empty() ? "" : "Range: " + range + "\r\n") + "\r\n") ||
            !waitFor([&] { return raw.closedByPeer(); }, 60s))
            return ::testing::AssertionFailure() << "no answer";
        const std::string& answer = raw.received();
        // The blank line ending the head must be the last four bytes; anything after it would be a
        // body sent to a HEAD.
        if (answer.find("\r\n\r\n") + 4 != answer.size())
            return ::testing::AssertionFailure() << answer;
        return ::testing::AssertionSuccess();
    }
    std::string slice(int64_t first, int64_t last) const {
        // Inclusive at both ends, like Content-Range: slice(99990, 99999) is 10 bytes.
        return bytes_.substr(static_cast<std::size_t>(first),
                             static_cast<std::size_t>(last - first + 1));
    }

    // A Sharing of the test's own, built with the settings the environment gives; it has no port
    // until offer or addFile registers something.
    engine::Sharing sharing_{engine::shareSettingsFromEnvironment};
    std::shared_ptr<engine::PieceBoard> board_;
    engine::Registration registration_;
    std::string bytes_;
    fs::path part_;
};

TEST_F(ShareGrowingTest, OnlyVerifiedRangesAreSentElseTheVerifiedExtent) {
    offer();
    // Pieces 1, 2 and the short last one, 6: bits 0x40, 0x20, 0x02.
    mark({1, 2, 6});
    // The .part renamed meanwhile (as at the download's end): still read
    // through the descriptor the registration keeps.
    fs::rename(part_, tmp_ / "growing.bin");
    // The strong ETag is the share hash in quotes; If-Range must match it exactly or the range is
    // not honoured.
    const std::string etag = std::string("\"") + kShareHash + "\"";
    const std::string size = std::to_string(kSize);
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        int status;
        // Unused in the 416 cases.
        int64_t first, last; // 206: the bytes expected
        bool head = false;
    };
    // Held are pieces 1 and 2 (16384-49151) and 6 (98304-99999); a range is served only if every
    // byte lies in them, so 16383-16400 fails on byte 16383 of piece 0 and bytes=-1697 on byte
    // 98303 of piece 5.
    const Case cases[] = {
        {"inside one piece", {"-r", "20000-20099"}, 206, 20000, 20099},
        {"across two held pieces", {"-r", "16384-49151"}, 206, 16384, 49151},
        {"the short last piece", {"-H", "Range: bytes=-1696"}, 206, 98304, 99999},
        {"open end in the last piece", {"-r", "99000-"}, 206, 99000, 99999},
        {"If-Range the tag", {"-r", "30000-30009", "-H", "If-Range: " + etag}, 206, 30000, 30009},
        {"HEAD of a held range", {"--head", "-r", "16384-16393"}, 206, 16384, 16393, true},
        {"one byte into a missing piece", {"-r", "16383-16400"}, 416, 0, 0},
        {"past the held pieces", {"-r", "40000-50000"}, 416, 0, 0},
        {"a suffix over a missing piece", {"-H", "Range: bytes=-1697"}, 416, 0, 0},
        {"no range", {}, 416, 0, 0},
        {"several held ranges", {"-r", "16384-16393,20000-20009"}, 416, 0, 0},
        {"If-Range another tag", {"-r", "30000-30009", "-H", "If-Range: \"x\""}, 416, 0, 0},
        {"start past the end", {"-r", "100000-"}, 416, 0, 0},
        {"HEAD without a range", {"--head"}, 416, 0, 0, true},
    };
    for (const Case& c : cases) {
        const Reply reply = get("", c.extra);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.header("accept-ranges"), "bytes") << c.name;
        // A .part gets neither the whole-file digest nor the link to its document.
        EXPECT_EQ(reply.header("repr-digest"), "") << c.name;
        EXPECT_EQ(reply.header("link"), "") << c.name;
        if (c.status == 206) {
            EXPECT_EQ(reply.header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                         std::to_string(c.last) + "/" + size)
                << c.name;
            EXPECT_EQ(reply.header("etag"), etag) << c.name;
            EXPECT_EQ(reply.header("content-length"), std::to_string(c.last - c.first + 1))
                << c.name;
            if (!c.head) {
                // EXPECT_TRUE over the comparison prints only the size on failure, not bodies of
                // up to 32 KiB.
                EXPECT_TRUE(reply.body == slice(c.first, c.last))
                    << c.name << ": " << reply.body.size() << " bytes";
            }
            continue;
        }
        // Every refusal carries the verified extent: the full size in Content-Range and
        // quarn-file-size, the piece length, and the one-byte bitmap as body.
        EXPECT_EQ(reply.header("content-range"), "bytes */" + size) << c.name;
        EXPECT_EQ(reply.header("quarn-file-size"), size) << c.name;
        EXPECT_EQ(reply.header("quarn-piece-length"), std::to_string(kPiece)) << c.name;
        EXPECT_EQ(reply.header("content-type"), "application/vnd.quarn.have") << c.name;
        EXPECT_EQ(reply.header("content-length"), "1") << c.name;
        if (!c.head) {
            EXPECT_EQ(reply.body, bits(0x62)) << c.name;
        }
    }
    // Raw checks of what curl cannot show: no body after a 416 HEAD, a 206 HEAD or a HEAD of the
    // bitmap.
    EXPECT_TRUE(headAlone(""));
    EXPECT_TRUE(headAlone("", "bytes=16384-16393"));
    EXPECT_TRUE(headAlone(".have"));
    // Only the origin's document is ever used for a download.
    EXPECT_EQ(get(".meta4").status, 404);
    EXPECT_EQ(get(".meta4", {"--head"}).status, 404);
}

TEST_F(ShareGrowingTest, HaveFollowsTheMarksUntilTheWholeFileIsServed) {
    offer();
    struct Step {
        std::initializer_list<std::size_t> mark;
        unsigned bitmap;
    };
    // Marks accumulate: {0} gives 0x80; 3 adds 0x10 for 0x90, the repeat and 99 changing nothing;
    // 1, 2, 4 and 5 add 0x40, 0x20, 0x08 and 0x04 for 0xfc, piece 6 still missing.
    const Step steps[] = {{{}, 0x00}, {{0}, 0x80}, {{3, 3, 99}, 0x90}, {{1, 2, 4, 5}, 0xfc}};
    for (const Step& step : steps) {
        mark(step.mark);
        const Reply have = get(".have"), head = get(".have", {"--head"});
        // GET and HEAD of .have must carry the same head; only the GET's body is compared.
        for (const Reply* reply : {&have, &head}) {
            EXPECT_EQ(reply->status, 200) << step.bitmap;
            EXPECT_EQ(reply->header("quarn-file-size"), std::to_string(kSize));
            EXPECT_EQ(reply->header("quarn-piece-length"), std::to_string(kPiece));
            EXPECT_EQ(reply->header("content-type"), "application/vnd.quarn.have");
            EXPECT_EQ(reply->header("content-length"), "1");
            // The bitmap goes out as a plain 200, never as a partial answer.
            EXPECT_EQ(reply->header("content-range"), "");
        }
        EXPECT_EQ(have.body, bits(step.bitmap));
        EXPECT_EQ(get("").status, 416) << "incomplete: the whole file is not sent";
    }
    // One range wholly inside verified pieces is served while the file is still incomplete.
    EXPECT_EQ(get("", {"-r", "0-16383"}).body, slice(0, 16383));
    // The last piece makes it complete: the whole file, ranges as ever.
    mark({6});
    EXPECT_EQ(get(".have").body, bits(0xfe));
    const Reply whole = get("");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.header("content-range"), "");
    EXPECT_TRUE(whole.body == bytes_) << whole.body.size() << " bytes";
    // Once complete, several ranges no longer give 416; only the status is checked.
    EXPECT_EQ(get("", {"-r", "0-9,20-29"}).status, 200);
    EXPECT_EQ(get("", {"-r", "99990-"}).body, slice(99990, 99999));
}

TEST_F(ShareGrowingTest, HaveOfACompleteFileIsOnePieceHeld) {
    // A finished file registered by its Windows path under the drive root, with the size it must
    // still have when served.
    const std::string bytes = sampleBytes(5000, 4);
    writeFile(mapped("c:\\share\\whole.bin"), bytes);
    const auto added =
        sharing_.addFile({kSite, kShareHash, "c:\\share\\whole.bin", 5000}, engineDriveRoot());
    ASSERT_TRUE(added);
    EXPECT_EQ(added->site, kSite);
    EXPECT_EQ(added->hash, kShareHash);
    const Reply have = get(".have"), head = get(".have", {"--head"});
    for (const Reply* reply : {&have, &head}) {
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("quarn-file-size"), "5000");
        // A complete file counts as one piece of its whole length, so its bitmap is the top bit
        // alone.
        EXPECT_EQ(reply->header("quarn-piece-length"), "5000");
        EXPECT_EQ(reply->header("content-type"), "application/vnd.quarn.have");
        EXPECT_EQ(reply->header("content-length"), "1");
    }
    EXPECT_EQ(have.body, bits(0x80));
    EXPECT_TRUE(headAlone(".have"));
    // A file changed since its registration is not held any more.
    fs::resize_file(mapped("c:\\share\\whole.bin"), 4000);
    // Its size no longer matches the 5000 registered, so the bitmap and the file are both 404.
    EXPECT_EQ(get(".have").status, 404);
    EXPECT_EQ(get("").status, 404);
}

TEST_F(ShareGrowingTest, RefusedOffersStartNothing) {
    writeFile(tmp_ / "p.part", "abc");
    writeFile(tmp_ / "other.part", "abc");
    // Three bytes on pieces of 16384: a board of one piece.
    const auto board = std::make_shared<engine::PieceBoard>(3, kPiece);
    const auto open = [this](const char* name, int flags) {
        return engine::UniqueFd(::open((tmp_ / name).c_str(), flags | O_CLOEXEC));
    };
    struct Case {
        const char* name;
        std::string site, hash;
        engine::UniqueFd part;
        std::shared_ptr<const engine::PieceBoard> board;
    };
    // Each case breaks one condition of addGrowing; its descriptor is moved in below and not used
    // again.
    Case cases[] = {
        {"no site", "", kShareHash, open("p.part", O_RDONLY), board},
        {"a site with a NUL", std::string("a\0b", 3), kShareHash, open("p.part", O_RDONLY), board},
        {"a hash that is not one", kSite, "xyz", open("p.part", O_RDONLY), board},
        {"no board", kSite, kShareHash, open("p.part", O_RDONLY), nullptr},
        {"no descriptor", kSite, kShareHash, engine::UniqueFd(), board},
        {"a directory", kSite, kShareHash, open(".", O_RDONLY | O_DIRECTORY), board},
        {"write only", kSite, kShareHash, open("p.part", O_WRONLY), board},
        {"a path only", kSite, kShareHash, open("p.part", O_PATH), board},
    };
    for (Case& c : cases) {
        EXPECT_FALSE(sharing_.addGrowing(c.site, c.hash, std::move(c.part), c.board)) << c.name;
        // A refusal must leave the server unstarted.
        EXPECT_EQ(sharing_.port(), 0) << c.name;
    }
    // The first that is taken starts the server; the hash is kept in lower case.
    std::string upper = kShareHash;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // A separate file with a fresh descriptor, since every case's descriptor has been moved away.
    const auto added = sharing_.addGrowing(kSite, upper, open("other.part", O_RDONLY), board);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->hash, kShareHash);
    EXPECT_NE(sharing_.port(), 0);
    // The lower-case hash of the target now finds the upper-case registration.
    EXPECT_EQ(get(".have").status, 200);
}

TEST_F(ShareGrowingTest, WithdrawalOrReplacementCutsWhatIsOnItsWay) {
    // 32 MiB on 16 KiB pieces is 2048 pieces, far beyond what socket buffers hold, so the answer
    // is still being written when the registration changes.
    constexpr int64_t kBig = 32 * kMiB;
    const std::string complete = sampleBytes(static_cast<std::size_t>(kBig), 21);
    writeFile(mapped("c:\\share\\done.bin"), complete);
    struct Case {
        const char* name;
        std::function<void(engine::Sharing&, const engine::Registration&)> change;
        int laterStatus; // of a GET of the whole file afterwards
    };
    const Case cases[] = {
        {"withdrawn",
         [](engine::Sharing& sharing, const engine::Registration& r) {
             sharing.registry().forget(r.site, r.hash, r.generation);
         },
         404},
        {"replaced by the complete file",
         [](engine::Sharing& sharing, const engine::Registration&) {
             ASSERT_TRUE(sharing.addFile({kSite, kShareHash, "c:\\share\\done.bin", 32 * kMiB},
                                         engineDriveRoot()));
         },
         200},
    };
    for (const Case& c : cases) {
        // Each case offers afresh; in the second this registers again after the first withdrew its
        // registration.
        offer(kBig);
        ASSERT_TRUE(bytes_ == complete);
        // All but the last piece: count() - 1 of them.
        for (std::size_t i = 0; i + 1 < board_->count(); ++i) board_->markVerified(i);
        // 33554432 - 16384 - 1 = 33538047, the last byte of the verified pieces, so the whole
        // range may be served as a 206.
        const std::string range = "bytes=0-" + std::to_string(kBig - kPiece - 1);
        LoopbackClient slow(sharing_.port(), {nullptr, 64 * 1024});
        ASSERT_TRUE(slow.connected());
        ASSERT_TRUE(slow.send("GET " + target(kSite, kShareHash) + " HTTP/1.1\r\nHost: peer\r\n" +
                              "Range: " + range + "\r\n\r\n"));
        // The head and some body have arrived before the change, so the cut lands mid-answer.
        ASSERT_TRUE(waitFor([&] { return slow.receiveSome(4096) > 0; }, 60s)) << c.name;
        ASSERT_NE(slow.received().find("206 Partial Content"), std::string::npos) << c.name;
        c.change(sharing_, registration_);
        // Read on: what the buffers held arrives, then the connection ends
        // well before the answer's length.
        ASSERT_TRUE(waitFor([&] { return slow.closedByPeer(); }, 60s)) << c.name;
        const Answers answers = readAnswers(slow.received());
        ASSERT_EQ(answers.replies.size(), 1u) << c.name;
        EXPECT_FALSE(answers.complete) << c.name;
        // One MiB bounds what buffers could hold; the prefix comparison shows every byte that did
        // arrive was the file's own, from offset 0.
        EXPECT_LT(answers.replies[0].body.size(), static_cast<std::size_t>(kMiB)) << c.name;
        EXPECT_TRUE(complete.compare(0, answers.replies[0].body.size(), answers.replies[0].body) ==
                    0)
            << c.name;

        // A later GET shows the state left: 404 after withdrawal; after replacement the complete
        // file, one piece of kBig bytes with bitmap 0x80.
        const Reply later = get("");
        EXPECT_EQ(later.status, c.laterStatus) << c.name;
        if (c.laterStatus == 200) {
            EXPECT_TRUE(later.body == complete) << c.name << ": " << later.body.size();
            EXPECT_EQ(get(".have").body, bits(0x80)) << c.name;
            EXPECT_EQ(get(".have").header("quarn-piece-length"), std::to_string(kBig)) << c.name;
        } else {
            EXPECT_EQ(get(".have").status, 404) << c.name;
        }
    }
}

} // namespace
} // namespace quarn::test
