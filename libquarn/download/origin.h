// What a download trusts about the origin's file. The origin (the server
// the user named) is the trust root, never a peer: the validator pinned
// from its first answer, the whole-file digest it announced (RFC 9530),
// and its Metalink 4 document with the piece hashes, found through a Link
// (RFC 6249) or beside the file.
#pragma once

#include "libquarn/base/download_request.h"
#include "libquarn/base/handles.h"
#include "libquarn/download/failure.h"
#include "libquarn/download/response.h"
#include "libquarn/metalink/digest.h"
#include "libquarn/metalink/metalink.h"

#include <chrono>
#include <optional>
#include <string>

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
    const std::optional<Sha256>& reprDigest() const noexcept { return reprDigest_; }

private:
    std::string validator_;
    bool fromMap_ = false;
    bool pinned_ = false;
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

} // namespace quarn::engine
