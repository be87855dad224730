/*
 * Keeps the download's sources (the origin at index 0, then peers) and turns their state into what
 * the scheduler plans with. add() and the constructor put sources in Waiting. probe() sends a HEAD
 * to each waiting one, or a GET of its ".have" map to a partial peer that is due for one, on the
 * curl multi handle that probe() stores. probeEnded() makes a source Ready or Dropped, or follows
 * a HEAD's 416 with a map request. describe() copies each standing into a Situation in all_ order,
 * and request() turns a planned assignment back into a range request for that same index.
 */
#include "libquarn/download/sources.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/url.h"
#include "libquarn/download/connection.h"

#include <algorithm>

namespace quarn::engine {
namespace {

// Each probe gets 5 s in all. After new HEAD probes start, probing() reports true for kProbeGrace.
constexpr long kProbeTimeoutMs = 5000;
constexpr auto kProbeGrace = std::chrono::milliseconds(500);
// A map of more pieces than this is not a file's we would fetch.
constexpr std::size_t kMaxHaveBytes = std::size_t{1} << 20;
// 416s for bytes a peer's own map showed before it is given up: a peer
// that lies about what it holds costs a few round trips.
constexpr int kMaxMisses = 8;

// Curl write callback for a ".have" body. Returning less than `length` makes curl fail the
// transfer, so a map over kMaxHaveBytes ends the probe with an error, and probeEnded() drops the
// peer.
std::size_t keepHave(char* data, std::size_t size, std::size_t count, void* self) {
    auto& s = *static_cast<Source*>(self);
    const std::size_t length = size * count;
    if (s.haveBody.size() + length > kMaxHaveBytes) return 0;
    s.haveBody.append(data, length);
    return length;
}

// Takes the named header from the last response of the request, or an empty string when it is
// absent.
std::string field(CURL* easy, const char* name) {
    curl_header* h = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr)
        return {};
    return h->value;
}

} // namespace

// Bits run from the most significant bit of each byte, so piece i is bit 7 - i%8 of byte i/8. For
// example, with fileSize 2500 and length 1000 there are 3 pieces and one byte; 0xA0 gives [0,1000)
// and [2000,2500), and its 5 spare low bits (mask 0x1F) are clear. A stated size other than
// fileSize, or a wrong byte count, is rejected.
std::optional<RangeSet> haveRanges(int64_t fileSize, std::string_view pieceLength,
                                   std::string_view size, std::string_view bitmap) {
    const auto parsedLength = parseDecimal(trimSpace(pieceLength));
    const auto stated = parseDecimal(trimSpace(size));
    if (!parsedLength || !stated || *parsedLength <= 0 || *stated != fileSize) return std::nullopt;
    const int64_t length = *parsedLength;
    // Rounds up: the last piece may be short, and the add() below clips it at fileSize.
    const int64_t count = (fileSize + length - 1) / length;
    if (static_cast<int64_t>(bitmap.size()) != (count + 7) / 8) return std::nullopt;
    RangeSet held;
    for (int64_t i = 0; i < count; ++i) {
        const auto byte = static_cast<unsigned char>(bitmap[static_cast<std::size_t>(i / 8)]);
        if ((byte >> (7 - i % 8)) & 1U) held.add(i * length, std::min(fileSize, (i + 1) * length));
    }
    // Spare bits set: not a map we understand.
    if (count % 8 != 0) {
        const auto last = static_cast<unsigned char>(bitmap.back());
        if ((last & ((1U << (8 - count % 8)) - 1)) != 0) return std::nullopt;
    }
    return held;
}

// Reads a comma-separated list of piece indices into their byte ranges. Entries that do not parse
// or lie past the last piece are skipped and not counted, and at most 64 are kept. For example,
// "3, 7,x" with length 1000 gives [3000,4000) and [7000,8000). A bad piece length gives an empty
// set.
RangeSet fetchingRanges(int64_t fileSize, std::string_view pieceLength, std::string_view field) {
    RangeSet out;
    const auto length = parseDecimal(trimSpace(pieceLength));
    if (!length || *length <= 0) return out;
    std::size_t taken = 0;
    while (!field.empty() && taken < 64) {
        const std::size_t comma = field.find(',');
        const auto piece = parseDecimal(trimSpace(field.substr(0, comma)));
        if (piece && *piece >= 0 && *piece < (fileSize + *length - 1) / *length) {
            out.add(*piece * *length, std::min<int64_t>(fileSize, (*piece + 1) * *length));
            ++taken;
        }
        field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    }
    return out;
}

// Trusts a peer's claim to fetch a piece only for kFetchingTrust after the piece was first
// claimed. `since` remembers that first time, so a claim repeated for longer no longer keeps the
// origin off that piece. Once kMaxFetchingMarks pieces are marked, a new claim is not trusted at
// all.
RangeSet believedFetching(std::map<int64_t, std::chrono::steady_clock::time_point>& since,
                          const RangeSet& said, int64_t pieceLength,
                          std::chrono::steady_clock::time_point now) {
    RangeSet out;
    if (pieceLength <= 0) return out;
    for (const auto& [a, b] : said.runs())
        for (int64_t from = a; from < b; from = (from / pieceLength + 1) * pieceLength) {
            auto it = since.find(from);
            if (it == since.end()) {
                if (since.size() >= Sources::kMaxFetchingMarks) continue;
                it = since.emplace(from, now).first;
            }
            if (now - it->second < Sources::kFetchingTrust)
                out.add(from, std::min(b, (from / pieceLength + 1) * pieceLength));
        }
    return out;
}

// The origin goes in first, so all_.front() and the begin() + 1 scans elsewhere rely on index 0
// being the origin.
Sources::Sources(const PreparedDownload& job, const std::vector<std::string>& peers)
    : job_(job), origin_(originOf(job.url)), fileSize_(job.fileSize) {
    auto origin = std::make_unique<Source>();
    origin->url = job.url;
    origin->origin = origin->policy.origin = true;
    all_.push_back(std::move(origin));
    for (const std::string& peer : peers) add(peer);
}

// Only sources still Probing have a handle in the multi, which must be removed before their easy
// handles are freed.
Sources::~Sources() {
    for (auto& s : all_)
        if (s->state == Source::State::Probing) curl_multi_remove_handle(multi_, s->probe.get());
}

// Skips the origin at index 0.
int Sources::livePeers() const {
    return static_cast<int>(std::count_if(all_.begin() + 1, all_.end(), [](const auto& s) {
        return s->state != Source::State::Dropped;
    }));
}

// Returns false when the peer limit is reached, when the endpoint is already known and not
// dropped, or when it was dropped for a reason other than being unreachable. The size check counts
// the origin too.
bool Sources::add(const std::string& endpoint) {
    if (livePeers() >= kMaxLivePeers) return false;
    const auto known = std::find_if(all_.begin() + 1, all_.end(),
                                    [&](const auto& s) { return s->endpoint == endpoint; });
    if (known != all_.end()) {
        Source& s = **known;
        if (s.state != Source::State::Dropped || !s.left) return false;
        // Back: asked afresh, as a peer new to us, in its old place.
        s.left = false;
        s.state = Source::State::Waiting;
        s.policy = schedule::SourceStanding{.usable = false, .id = s.policy.id, .unproven = true};
        s.retryAfter.reset();
        s.holds.reset();
        s.fetching = RangeSet();
        s.fetchingSince.clear();
        s.misses = 0;
        return true;
    }
    if (all_.size() > kMaxPeers) return false;
    auto s = std::make_unique<Source>();
    s->endpoint = endpoint;
    s->url = endpoint + "/" + encodePathSegment(job_.site) + "/" + encodePathSegment(job_.hash);
    // Its share port: what the crowd's downloaders know each other by.
    if (const std::size_t colon = endpoint.rfind(':'); colon != std::string::npos)
        s->policy.id = static_cast<uint64_t>(
            parseDecimal(std::string_view(endpoint).substr(colon + 1)).value_or(0));
    // Usable only after its probe is answered.
    s->state = Source::State::Waiting;
    s->policy.usable = false;
    s->policy.unproven = true;
    all_.push_back(std::move(s));
    return true;
}

// With `have` false this is a HEAD of the file's URL; with `have` true it is a GET of url +
// ".have" whose body goes to haveBody. The header list lives in s.probeHeaders because libcurl
// uses it during the transfer without copying it.
void Sources::startProbe(Source& s, bool have) {
    s.probe = newEasy();
    CURL* easy = s.probe.get();
    s.askingHave = have;
    s.haveBody.clear();
    curl_easy_setopt(easy, CURLOPT_URL, have ? (s.url + ".have").c_str() : s.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, have ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
    if (have) {
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keepHave);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
    }
    s.probeHeaders.reset(curl_slist_append(nullptr, "Accept-Encoding: identity"));
    if (!sharePort.empty()) {
        const std::string field = std::string(kPeerPortField) + ": " + sharePort;
        curl_slist_append(s.probeHeaders.get(), field.c_str()); // appends in place
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, s.probeHeaders.get());
    const bool added = curl_multi_add_handle(multi_, easy) == CURLM_OK;
    if (added) {
        s.state = Source::State::Probing;
        return;
    }
    // A probe the multi will not take drops the source at once.
    s.probe.reset();
    s.state = Source::State::Dropped;
    s.policy.usable = false;
}

// Must run before probeEnded() or drop(), which use the multi stored here. Ready partial peers
// refresh their maps only when refreshMaps is set, and then either when due or, if hungry,
// kHaveHungry after the last map.
void Sources::probe(CURLM* multi, Clock::time_point now, bool refreshMaps, bool hungry) {
    multi_ = multi;
    bool asked = false;
    for (auto& s : all_) {
        if (s->state == Source::State::Waiting) {
            startProbe(*s, false);
            asked = true;
        } else if (s->state == Source::State::Ready && s->holds && refreshMaps &&
                   (now >= s->haveDue || (hungry && now - s->haveAt >= kHaveHungry))) {
            // What it holds and fetches changes what we ask of it and of the origin.
            startProbe(*s, true);
        }
    }
    // Only new HEAD probes extend the grace, not map refreshes.
    if (asked) grace_ = now + kProbeGrace;
}

// Returns false when `easy` is no source's probe.
bool Sources::probeEnded(CURL* easy, long result, Clock::time_point now) {
    for (auto& s : all_) {
        if (s->state != Source::State::Probing || s->probe.get() != easy) continue;
        curl_multi_remove_handle(multi_, easy);
        long status = 0;
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        const bool answered = result == CURLE_OK;
        // A HEAD is accepted only when its length matches the file, which makes a whole-file
        // source.
        if (!s->askingHave && answered && status == 200 && length == fileSize_) {
            s->state = Source::State::Ready;
            s->policy.usable = true;
            s->holds.reset();
        } else if (!s->askingHave && answered && status == 416) {
            // Still downloading: which pieces it holds is the next question.
            s->probe.reset();
            // Returns before the cleanup below so that the new probe handle is kept.
            startProbe(*s, true);
            return true;
        } else if (s->askingHave && answered && status == 200) {
            std::optional<RangeSet> held = haveRanges(fileSize_, field(easy, "Quarn-Piece-Length"),
                                                      field(easy, "Quarn-File-Size"), s->haveBody);
            if (held) {
                const bool whole = held->bytes() == fileSize_;
                s->state = Source::State::Ready;
                s->policy.usable = true;
                s->holds.reset();
                // holds stays null for a peer whose map covers the whole file, which the scheduler
                // reads as all of it.
                if (!whole) s->holds = std::move(*held);
                const std::string pieceLength = field(easy, "Quarn-Piece-Length");
                s->fetching = believedFetching(
                    s->fetchingSince,
                    fetchingRanges(fileSize_, pieceLength, field(easy, "Quarn-Fetching")),
                    parseDecimal(trimSpace(pieceLength)).value_or(0), now);
                s->haveAt = now;
                s->haveDue = now + kHaveEvery;
            } else {
                // A refresh that brings a bad map drops a peer that was Ready.
                s->state = Source::State::Dropped;
                s->policy.usable = false;
            }
        } else {
            s->state = Source::State::Dropped;
            s->policy.usable = false;
            // Only a refused connection marks the peer as left, which lets add() revive it later.
            s->left = result == CURLE_COULDNT_CONNECT;
        }
        s->haveBody.clear();
        s->haveBody.shrink_to_fit();
        s->probe.reset();
        return true;
    }
    return false;
}

// A 416 for bytes the peer's map showed removes them from its map and makes a new map due now. The
// ninth miss returns false. misses is reset only when add() revives the peer.
bool Sources::missed(Source& s, int64_t from, int64_t to, Clock::time_point now) {
    if (s.holds) s.holds->remove(from, to);
    s.haveDue = now;
    return ++s.misses <= kMaxMisses;
}

// Counts only first HEAD probes, not map refreshes, and only until the grace ends.
bool Sources::probing(Clock::time_point now) const {
    return now < grace_ && std::any_of(all_.begin(), all_.end(), [](const auto& s) {
               return s->state == Source::State::Probing && !s->askingHave;
           });
}

// A source still counts while it is Probing, while it is Waiting with the origin not Dropped,
// while it is Ready but backing off, or while it is Ready and fetching something.
bool Sources::mayStillTakeWork(Clock::time_point now) const {
    // Peers wait for the origin's first answer: without the origin, they never come.
    const bool originLeft = all_.front()->state != Source::State::Dropped;
    return std::any_of(all_.begin(), all_.end(), [&](const auto& s) {
        return s->state == Source::State::Probing ||
               (s->state == Source::State::Waiting && originLeft) ||
               (s->state == Source::State::Ready && now < s->policy.retryAt) ||
               (s->state == Source::State::Ready && fetching(*s, now) != nullptr);
    });
}

// Removes the handle from the multi before marking the source, as the destructor skips anything
// not Probing.
void Sources::drop(Source& s) {
    if (s.state == Source::State::Probing) curl_multi_remove_handle(multi_, s.probe.get());
    s.state = Source::State::Dropped;
    s.policy.usable = false;
}

// Appends in all_ order, so Assignment::source indexes all_ in request(). The holds and fetching
// pointers borrow from each Source, so the plan must be made before a later probeEnded() resets
// them.
void Sources::describe(schedule::Situation& s, bool hashed) const {
    for (const auto& src : all_) {
        schedule::SourceStanding& standing = s.sources.emplace_back(src->policy);
        // Before hashes can be checked, peers are not limited to one connection as unproven.
        if (!hashed) standing.unproven = false;
        if (src->holds) {
            standing.holds = &*src->holds;
            standing.limit = kPartialPeerConnections;
        }
        standing.fetching = fetching(*src, s.now);
    }
}

// A request is ranged unless it is the whole file. The origin alone gets origin_, and it gets the
// validator only for a ranged request.
RangeRequest Sources::request(const schedule::Assignment& a, int64_t to,
                              const std::string& validator) const {
    const Source& s = *all_[static_cast<std::size_t>(a.source)];
    const bool ranged = a.from > 0 || to < fileSize_;
    return RangeRequest{a.source,
                        a.duplicate,
                        s.url,
                        a.from,
                        to,
                        fileSize_,
                        s.origin ? origin_ : "",
                        s.origin && ranged ? validator : ""};
}

} // namespace quarn::engine
