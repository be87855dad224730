// Where a download's bytes can come from: the origin (the server the user
// named) and the peers' share servers that say they have the same file,
// named at the start or found later through a tracker. A peer is asked
// first whether it has the file at its full length (a HEAD); one still
// downloading answers 416, and then says which pieces it holds (its
// `.have`), asked again now and then while it is of use. Each source is
// dropped for this download once it fails.
#pragma once

#include "libquarn/base/download_request.h"
#include "libquarn/base/handles.h"
#include "libquarn/download/connection.h"
#include "libquarn/download/ranges.h"
#include "libquarn/download/scheduler.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::engine {

struct Source {
    enum class State {
        Waiting, // a peer not asked yet
        Probing, // a peer asked whether it has the file
        Ready,
        Dropped,
    };
    std::string url;
    std::string endpoint; // "http://host:port" of a peer
    bool origin = false;
    State state = State::Ready;
    CurlEasy probe;
    CurlSlist probeHeaders;
    schedule::SourceStanding policy;
    std::optional<std::chrono::seconds> retryAfter; // from its last refusal
    // A peer still downloading: the bytes of the pieces it said it holds.
    std::optional<RangeSet> holds;
    RangeSet fetching; // pieces it is fetching from the origin, by its latest map, still believed
    // When it first said it fetches each piece (by the piece's first byte).
    std::map<int64_t, std::chrono::steady_clock::time_point> fetchingSince;
    std::chrono::steady_clock::time_point haveAt{}; // when that map came
    bool askingHave = false;                        // the probe asks for its `.have`
    std::string haveBody, havePieceLength, haveFileSize;
    std::chrono::steady_clock::time_point haveDue{};
    int misses = 0; // 416s for bytes it said it holds
    // Dropped for refusing connections: nothing listened where it served.
    // Asked afresh when named again (a seed started anew on its port).
    bool left = false;
};

// The `.have` answer of a peer of a file of `fileSize` bytes: its piece
// length and file size fields and the bitmap (piece i is bit 7 - i % 8 of
// byte i / 8). nullopt unless all three fit the file.
std::optional<RangeSet> haveRanges(int64_t fileSize, std::string_view pieceLength,
                                   std::string_view size, std::string_view bitmap);
// The pieces of a Quarn-Fetching field ("7, 12") as bytes of the file;
// what does not parse or lies outside the file is left out.
RangeSet fetchingRanges(int64_t fileSize, std::string_view pieceLength, std::string_view field);
// Of the pieces a peer says it fetches (`said`, whole pieces of
// `pieceLength` bytes), those still believed at `now`: each for
// Sources::kFetchingTrust from when the peer first said it, once per
// download, and no more than Sources::kMaxFetchingMarks in all. A peer
// fetching a piece from a slow origin is waited for; one that says so of
// every piece forever holds nobody still for long.
RangeSet believedFetching(std::map<int64_t, std::chrono::steady_clock::time_point>& since,
                          const RangeSet& said, int64_t pieceLength,
                          std::chrono::steady_clock::time_point now);

class Sources {
public:
    using Clock = std::chrono::steady_clock;

    // The origin first, then up to kMaxPeers of `peers` ("http://host:port").
    Sources(const PreparedDownload& job, const std::vector<std::string>& peers);
    ~Sources();
    Sources(const Sources&) = delete;
    Sources& operator=(const Sources&) = delete;

    Source& operator[](int i) { return *all_[static_cast<std::size_t>(i)]; }
    const Source& operator[](int i) const { return *all_[static_cast<std::size_t>(i)]; }
    std::size_t size() const noexcept { return all_.size(); }
    Source& origin() { return *all_.front(); }

    // A peer found later, "http://host:port": asked at the next probe()
    // once peers are allowed. False when known already (unless it had
    // left), or when no more fit (kMaxPeers in all, kMaxLivePeers not
    // dropped).
    bool add(const std::string& endpoint);
    // Asks the waiting peers, through `multi` (kept until the probes end),
    // and, with `refreshMaps` (bytes are still wanted), the partial peers
    // whose map is due again: every kHaveEvery, or kHaveHungry while
    // `hungry` (connections idle for want of a piece any peer holds).
    void probe(CURLM* multi, Clock::time_point now = Clock::now(), bool refreshMaps = true,
               bool hungry = false);
    // A probe's end; false when `easy` was not a probe.
    bool probeEnded(CURL* easy, long result, Clock::time_point now = Clock::now());
    // Peers are still answering, briefly: the origin waits with its second connection.
    bool probing(Clock::time_point now) const;
    // Nothing runs, yet a source may still take work: one answering, one
    // waiting out a back-off, or peers that wait for the origin's first answer.
    bool mayStillTakeWork(Clock::time_point now) const;
    void drop(Source& s);
    // A partial peer lacked [from, to): not asked for it again before its
    // next map, which is asked for soon. False: it did so too often, drop it.
    bool missed(Source& s, int64_t from, int64_t to, Clock::time_point now);
    int livePeers() const; // peers not dropped
    // Each source's standing as the scheduler weighs it at `s.now`. Unless
    // `hashed`, peers count as proven: without piece hashes nothing ever is.
    void describe(schedule::Situation& s, bool hashed) const;
    // What is asked of `a`'s source for [a.from, to): credentials, and on a
    // range If-Range `validator`, go to the origin only.
    RangeRequest request(const schedule::Assignment& a, int64_t to,
                         const std::string& validator) const;

    // A piece names the sources that wrote it in 64 bits, the origin's included.
    static constexpr std::size_t kMaxPeers = 63;
    static constexpr int kMaxLivePeers = 50;
    // How often a partial peer's map is asked for again while we want bytes.
    static constexpr auto kHaveEvery = std::chrono::milliseconds(500);
    // A crowd's last pieces go from peer to peer as fast as each learns
    // who got one: a hungry download asks this often.
    static constexpr auto kHaveHungry = std::chrono::milliseconds(100);
    // How long what a peer said it fetches from the origin is believed:
    // a few of its maps; one that stops answering is not waited for.
    static constexpr auto kFetchingFresh = std::chrono::seconds(2);
    // How long one piece a peer fetches from the origin is waited for: the
    // origin's pieces come slowly when a crowd shares it, and every
    // downloader that stops waiting asks the origin for the same piece and
    // slows it further.
    static constexpr auto kFetchingTrust = std::chrono::seconds(10);
    static constexpr std::size_t kMaxFetchingMarks = 4096;
    // A partial peer's share of the connections.
    static constexpr int kPartialPeerConnections = 2;
    // What `s` said it fetches from the origin, while that is fresh.
    static const RangeSet* fetching(const Source& s, Clock::time_point now) {
        return !s.fetching.empty() && now - s.haveAt < kFetchingFresh ? &s.fetching : nullptr;
    }
    // This download's share port, told to the peers it probes; empty: none.
    std::string sharePort;

private:
    void startProbe(Source& s, bool have);

    const PreparedDownload& job_;
    std::string origin_; // scheme://host:port of the origin
    std::vector<std::unique_ptr<Source>> all_;
    CURLM* multi_ = nullptr;
    int64_t fileSize_;
    Clock::time_point grace_{};
};

} // namespace quarn::engine
