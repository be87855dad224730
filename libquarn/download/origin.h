// What a download trusts about the origin's file. The origin (the server
// the user named) is the trust root, never a peer: the validator pinned
// from its first answer, the whole-file digest it announced (RFC 9530),
// and its Metalink 4 document with the piece hashes, found through a Link
// (RFC 6249) or beside the file, and asked for again while the origin
// cannot say whether it has one.
#pragma once

#include "libquarn/base/download_request.h"
#include "libquarn/base/handles.h"
#include "libquarn/download/failure.h"
#include "libquarn/download/response.h"
#include "libquarn/metalink/digest.h"
#include "libquarn/metalink/metalink.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::engine {

class OriginFacts {
public:
    // `mappedValidator`: what an earlier run pinned, from its map.
    explicit OriginFacts(std::string mappedValidator);

    // An accepted answer of the origin. The first pins its validator and
    // digest (an earlier run's validator stays pinned); false when an answer
    // shows another file than the pinned one.
    bool observe(const ResponseHead& head);
    // After a file change: the answer that showed it is the file from now on.
    void repin(const ResponseHead& head);

    bool pinned() const noexcept { return pinned_; }
    const std::string& validator() const noexcept { return validator_; }
    bool validatorFromMap() const noexcept { return fromMap_; }
    // The first answer said, through If-Range, that what an earlier run
    // left is still its file (a range under the map's validator).
    bool confirmed() const noexcept { return confirmed_; }
    const std::optional<Sha256>& reprDigest() const noexcept { return reprDigest_; }

private:
    std::string validator_;
    bool fromMap_ = false;
    bool pinned_ = false;
    bool confirmed_ = false;
    std::optional<Sha256> reprDigest_;
};

// The fetch of the origin's document: one GET, its body bounded by
// kMetalinkMaxBytes, redirects followed as the file's are (redirectAllowed).
// Credentials, index and hash only to the origin itself.
class DocumentFetch {
public:
    DocumentFetch(const PreparedDownload& job, const std::string& url, const std::string& origin,
                  std::chrono::milliseconds timeout);
    DocumentFetch(const DocumentFetch&) = delete;
    DocumentFetch& operator=(const DocumentFetch&) = delete;
    ~DocumentFetch();

    bool start(CURLM* multi);
    CURL* easy() const noexcept { return easy_.get(); }
    // Once curl reported its end: true when it was a redirect that may be
    // followed and the next hop is on its way.
    bool followRedirect(CURLM* multi, long result);
    // Once curl reported its end: what came back, for the file `name`.
    MetalinkResult finish(CURLM* multi, long result, std::string_view name);
    // After finish(): a fault that waiting may cure (the server down or in
    // trouble) rather than an answer; nothing was learnt, ask again later.
    const FailureCause& fault() const noexcept { return fault_; }

private:
    static std::size_t bodyCallback(char* data, std::size_t size, std::size_t count, void* self);
    void configure(const std::string& url);

    const PreparedDownload& job_;
    std::string origin_;
    std::string url_;
    CurlEasy easy_;
    CurlSlist headers_;
    CURLM* multi_ = nullptr;
    std::string body_;
    bool tooLong_ = false;
    int redirects_ = 0;
    FailureCause fault_;
};

// Where the document is: the Link the origin's answer named, resolved
// against `url`, when it is on `origin` itself (scheme, host and port);
// else `fallback` (the file's URL with ".meta4"). The trust root is the
// origin: a document elsewhere, or in clear beside an HTTPS origin, could
// be anyone's.
std::string documentLocation(const ResponseHead& head, const std::string& url,
                             const std::string& fallback, const std::string& origin);

// The whole file's digests the origin vouched for: its Repr-Digest, and
// its document's hash when the document hashes no pieces.
std::vector<Sha256> wholeFileDigests(const OriginFacts& facts,
                                     const std::optional<MetalinkFile>& document);

// What names the origin's document in the map: its whole-file hash, else
// a hash of its pieces.
std::string documentId(const MetalinkFile& document);

// The origin's document, from the origin's first answer until it is known
// (or known to be absent): where it is, its fetch, and the fetch asked
// again, with a back-off, while the origin cannot say. No byte of the file
// is written before; afterwards its pieces judge every byte.
class Discovery {
public:
    // `timeout`: for each fetch of it.
    Discovery(const PreparedDownload& job, std::string origin, std::chrono::milliseconds timeout);

    // The origin answered (`head`, on the hop to `url`): the document is
    // asked for at the next turn, once.
    void locate(const ResponseHead& head, const std::string& url);
    // The fetch is due at `now`: asked for, or its back-off over.
    bool due(std::chrono::steady_clock::time_point now);
    // False when it could not be started (as if it ended with `result`).
    bool start(CURLM* multi);
    bool carries(CURL* easy) const noexcept { return fetch_ && fetch_->easy() == easy; }

    enum class Arrival {
        Redirected, // on to the next hop
        Retrying,   // the origin could not say: fault() is waited out until retryAt()
        Broken,     // a document that cannot be read
        Mismatch,   // a document of another file
        Known,      // document(), or none
    };
    // The fetch ended with curl's `result`. `patient`: a fault waiting may
    // cure is waited out rather than taken as no document.
    Arrival arrived(CURLM* multi, long result, bool patient);

    bool waiting() const noexcept { return state_ == State::Waiting; }
    bool wanted() const noexcept { return state_ == State::Wanted; }
    bool underWay() const noexcept { return state_ == State::Fetching || retrying(); }
    bool retrying() const noexcept { return state_ == State::Retrying; }
    bool done() const noexcept { return state_ == State::Done; }
    const FailureCause& fault() const noexcept { return fault_; }
    std::chrono::steady_clock::time_point retryAt() const noexcept { return retryAt_; }
    const std::optional<MetalinkFile>& document() const noexcept { return document_; }

private:
    enum class State { Waiting, Wanted, Fetching, Retrying, Done };

    const PreparedDownload& job_;
    std::string origin_;
    std::chrono::milliseconds timeout_;
    State state_ = State::Waiting;
    std::string url_;
    std::unique_ptr<DocumentFetch> fetch_;
    std::chrono::steady_clock::time_point retryAt_{};
    int tries_ = 0;
    FailureCause fault_;
    std::optional<MetalinkFile> document_;
};

} // namespace quarn::engine
