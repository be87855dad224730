/*
 * Checks each response of a download against the first answer, fetches and finds the origin's
 * Metalink document, and decides which digests check the whole file. OriginFacts pins the first
 * response's validator and Repr-Digest and tests later responses against them. Discovery moves
 * from Waiting to Wanted (once locate() picks a URL), Fetching, and then Retrying or Done; each
 * fetch is a DocumentFetch on a curl multi handle. DocumentFetch follows redirects itself, so each
 * hop gets its own headers.
 */
#include "libquarn/download/origin.h"

#include "libquarn/download/connection.h"
#include "libquarn/download/scheduler.h"

#include <stdexcept>

namespace quarn::engine {

// fromMap_ is true only when a validator came from the map, so only then can the first response
// confirm the claimed bytes.
OriginFacts::OriginFacts(std::string mappedValidator)
    : validator_(std::move(mappedValidator)), fromMap_(!validator_.empty()) {}

// The first call pins: confirmed_ needs a mapped validator, status 206 and the same validator. It
// returns false only when a validator is sent and differs from the one pinned. Later calls fail on
// a validator only when both sides have one, and on a digest only when both carry one and they
// differ.
bool OriginFacts::observe(const ResponseHead& head) {
    const std::string validator = pinnedValidator(head);
    const std::optional<Sha256> digest = parseReprDigest(head.reprDigest);
    if (!pinned_) {
        pinned_ = true;
        if (validator_.empty()) validator_ = validator;
        reprDigest_ = digest;
        confirmed_ = fromMap_ && head.status == 206 && validator == validator_;
        return validator.empty() || validator == validator_;
    }
    if (!validator.empty() && !validator_.empty() && validator != validator_) return false;
    // Only the first answer's digest is checked: the whole file is hashed
    // from the start or not at all. A later one that differs shows a change.
    return !(digest && reprDigest_ && *digest != *reprDigest_);
}

// Starts over from this response: its validator is pinned, no longer one from the map, so nothing
// stays confirmed.
void OriginFacts::repin(const ResponseHead& head) {
    validator_ = pinnedValidator(head);
    fromMap_ = false;
    confirmed_ = false;
    pinned_ = true;
    reprDigest_ = parseReprDigest(head.reprDigest);
}

DocumentFetch::DocumentFetch(const PreparedDownload& job, const std::string& url,
                             const std::string& origin, std::chrono::milliseconds timeout)
    : job_(job), origin_(origin), easy_(newEasy()) {
    CURL* easy = easy_.get();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &DocumentFetch::bodyCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    configure(url);
}

// Each hop's own headers: what belongs to the origin goes to the origin only.
void DocumentFetch::configure(const std::string& url) {
    url_ = url;
    CURL* easy = easy_.get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    addressTo(easy, headers_, job_, originOf(url) == origin_);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
}

DocumentFetch::~DocumentFetch() {
    if (multi_ != nullptr) curl_multi_remove_handle(multi_, easy_.get());
}

bool DocumentFetch::start(CURLM* multi) {
    if (curl_multi_add_handle(multi, easy_.get()) != CURLM_OK) return false;
    multi_ = multi;
    return true;
}

// Returning fewer bytes than curl handed makes curl end the transfer with a write error; tooLong_
// lets finish() tell that from a broken connection.
std::size_t DocumentFetch::bodyCallback(char* data, std::size_t size, std::size_t count,
                                        void* self) {
    auto& fetch = *static_cast<DocumentFetch*>(self);
    const std::size_t length = size * count;
    if (fetch.body_.size() + length > kMetalinkMaxBytes) {
        fetch.tooLong_ = true; // stop reading past the bound
        return 0;
    }
    fetch.body_.append(data, length);
    return length;
}

// ++redirects_ is only reached when the result is OK, the status is 3xx and a target exists, so
// only real redirects count against kMaxRedirects. The old body and tooLong_ are cleared before
// the handle is set up for the next hop.
bool DocumentFetch::followRedirect(CURLM* multi, long result) {
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &next);
    if (result != CURLE_OK || status < 300 || status > 399 || next == nullptr ||
        ++redirects_ > kMaxRedirects)
        return false;
    const std::string target = next;
    if (!redirectAllowed(url_, target)) return false;
    curl_multi_remove_handle(multi, easy_.get());
    multi_ = nullptr;
    body_.clear();
    tooLong_ = false;
    configure(target);
    return start(multi);
}

// A failure that is not transient leaves no fault, so arrived() treats it as no document rather
// than retrying; a transient status is kept as an HTTP fault.
MetalinkResult DocumentFetch::finish(CURLM* multi, long result, std::string_view name) {
    curl_multi_remove_handle(multi, easy_.get());
    multi_ = nullptr;
    long status = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
    // No answer at all (refused, reset, timed out before a status): the
    // server could not say. An answer that breaks off is no document.
    if (result != CURLE_OK && !tooLong_ && status == 0) {
        fault_ = causeOf(easy_.get(), result);
        if (!isTransient(fault_)) fault_ = {};
        return {};
    }
    if (isTransientStatus(status)) {
        fault_ = {Failure::HttpStatus, static_cast<int32_t>(status)};
        return {};
    }
    if (tooLong_ || status != 200) return {};
    // Whatever the answer calls itself, only a Metalink 4 root makes it a document.
    return parseMetalink(body_, name);
}

// The Link target is resolved against the response's URL with curl's URL parser and used only when
// it has the origin's own origin; any parse failure or other origin gives the fallback.
std::string documentLocation(const ResponseHead& head, const std::string& url,
                             const std::string& fallback, const std::string& origin) {
    const std::string link = metalinkLink(head);
    if (link.empty()) return fallback;
    const CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_set(parsed.get(), CURLUPART_URL, link.c_str(), 0) != CURLUE_OK)
        return fallback;
    char* resolved = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return fallback;
    const CurlString owned(resolved);
    std::string location = owned.get();
    if (originOf(location) != origin) return fallback;
    return location;
}

// The document's SHA-256 counts for the whole file only when it gives no piece hashes.
std::vector<Sha256> wholeFileDigests(const OriginFacts& facts,
                                     const std::optional<MetalinkFile>& document) {
    std::vector<Sha256> digests;
    if (facts.reprDigest()) digests.push_back(*facts.reprDigest());
    if (document && document->sha256 && document->pieces.empty())
        digests.push_back(*document->sha256);
    return digests;
}

// Without a whole-file SHA-256 the id is the hex SHA-256 of the decimal piece length followed by
// every piece digest's raw bytes.
std::string documentId(const MetalinkFile& document) {
    if (document.sha256) return toHex(*document.sha256);
    std::string all = std::to_string(document.pieceLength);
    for (const Sha256& p : document.pieces)
        all.append(reinterpret_cast<const char*>(p.data()), p.size());
    return toHex(sha256(all));
}

Discovery::Discovery(const PreparedDownload& job, std::string origin,
                     std::chrono::milliseconds timeout)
    : job_(job), origin_(std::move(origin)), timeout_(timeout) {}

// Only the first call while Waiting picks the URL; later heads change nothing.
void Discovery::locate(const ResponseHead& head, const std::string& url) {
    if (state_ != State::Waiting) return;
    url_ = documentLocation(head, url, job_.documentUrl, origin_);
    state_ = State::Wanted;
}

bool Discovery::due(std::chrono::steady_clock::time_point now) {
    if (state_ == State::Retrying && now >= retryAt_) state_ = State::Wanted;
    return state_ == State::Wanted;
}

bool Discovery::start(CURLM* multi) {
    fetch_ = std::make_unique<DocumentFetch>(job_, url_, origin_, timeout_);
    state_ = State::Fetching;
    return fetch_->start(multi);
}

// The file name handed to the parser is the part of serverFileName after its last slash. A fault
// while patient schedules another try with a backoff that grows with tries_. A fault when not
// patient, or no document, still ends as Known; a document whose size differs from the job's is
// not kept.
Discovery::Arrival Discovery::arrived(CURLM* multi, long result, bool patient) {
    if (fetch_->followRedirect(multi, result)) return Arrival::Redirected;
    const std::string& path = job_.serverFileName;
    const std::size_t slash = path.find_last_of('/');
    const MetalinkResult r =
        fetch_->finish(multi, result, slash == std::string::npos ? path : path.substr(slash + 1));
    const FailureCause fault = fetch_->fault();
    fetch_.reset();
    if (fault.kind != Failure::None && patient) {
        // The origin could not say whether it has a document: ask again,
        // never go on as if it had none.
        retryAt_ = std::chrono::steady_clock::now() + schedule::backoff(tries_++);
        state_ = State::Retrying;
        fault_ = fault;
        return Arrival::Retrying;
    }
    if (r.kind == MetalinkResult::Kind::Broken) return Arrival::Broken;
    if (r.kind == MetalinkResult::Kind::Ok) {
        if (r.file.size != job_.fileSize) return Arrival::Mismatch;
        document_ = r.file;
    }
    state_ = State::Done;
    return Arrival::Known;
}

} // namespace quarn::engine
