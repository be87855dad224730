/*
 * Drives one reusable curl handle through a download's requests. start resets the per-request
 * state, builds the Range value and adds the handle to a multi. configureHop decides, hop by hop,
 * which headers and credentials go out by comparing the hop's origin with the trusted one. curl's
 * header and body callbacks hand over to the ConnectionSink, which judges the head and takes the
 * bytes, while the connection counts body bytes for its rate samples. Redirects are followed by
 * hand: once a request marked Redirected ends, followRedirect checks the target and re-adds the
 * handle.
 */
#include "libquarn/download/connection.h"

#include "libquarn/base/ascii.h"
#include "libquarn/base/tls.h"
#include "libquarn/download/scheduler.h"

#include <cerrno>
#include <stdexcept>

namespace quarn::engine {
namespace {

constexpr long kBufferSize = 512L * 1024; // large reads mean large writes
constexpr auto kSampleEvery = std::chrono::milliseconds(100);
// Encoded bodies cannot be checked against the file: ask for none.
constexpr const char* kIdentity = "Accept-Encoding: identity";
// RFC 9530: the origin may tell the whole file's SHA-256 with any answer.
constexpr const char* kWantDigest = "Want-Repr-Digest: sha-256=10";

curl_slist* append(curl_slist* list, const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    // Throwing keeps a null list from being used; the nodes already appended stay owned by the
    // caller's CurlSlist.
    if (longer == nullptr) throw std::bad_alloc();
    return longer;
}

} // namespace

std::string originOf(const std::string& url) {
    const CurlUrl parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    const auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK) return std::string();
        const CurlString owned(text);
        return asciiLower(owned.get());
    };
    const std::string scheme = part(CURLUPART_SCHEME, 0), host = part(CURLUPART_HOST, 0),
                      port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty()) return {};
    return scheme + "://" + host + ":" + port;
}

curl_slist* addressTo(CURL* easy, CurlSlist& headers, const PreparedDownload& job, bool toOrigin) {
    curl_slist* list = append(nullptr, kIdentity);
    // The list is owned by `headers` from its first node on, because later appends extend the same
    // chain; so it is freed with `headers` even if a later append throws.
    headers.reset(list);
    if (toOrigin) {
        if (!job.index.empty()) list = append(list, "index: " + job.index);
        list = append(list, "hash: " + job.hash);
    }
    if (toOrigin && !job.userName.empty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(easy, CURLOPT_USERNAME, job.userName.c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, job.userPwd.c_str());
    } else {
        curl_easy_setopt(easy, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(easy, CURLOPT_PASSWORD, nullptr);
    }
    return list;
}

bool redirectAllowed(const std::string& from, const std::string& to) {
    const std::string origin = originOf(to);
    // No way from TLS back to plain text: what the user sent encrypted
    // stays encrypted.
    const bool http = origin.rfind("http://", 0) == 0, https = origin.rfind("https://", 0) == 0;
    return (http || https) && !(http && asciiLower(from).rfind("https://", 0) == 0);
}

FailureCause causeOf(CURL* easy, long result) {
    long osError = 0;
    // The OS error tells a refused connection from other connect failures; any code not listed
    // counts as ConnectFailed.
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    switch (static_cast<CURLcode>(result)) {
    case CURLE_OK: return {};
    case CURLE_COULDNT_RESOLVE_HOST: return {Failure::HostNotFound, 0};
    case CURLE_COULDNT_CONNECT:
        return {osError == ECONNREFUSED ? Failure::ConnectionRefused : Failure::ConnectFailed, 0};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return {Failure::Tls, 0};
    case CURLE_OPERATION_TIMEDOUT: return {Failure::Stalled, 0};
    default: return {Failure::ConnectFailed, 0};
    }
}

Connection::Connection(int connectionId, const PreparedDownload& job, ConnectionSink& sink)
    : id_(connectionId), job_(job), sink_(sink), easy_(newEasy()) {
    CURL* easy = easy_.get();
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Connection::bodyCallback);
    // The callbacks receive `this`, so the object must keep one address for as long as its handle
    // lives.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Connection::headerCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
}

bool Connection::configureHop(const std::string& url) {
    url_ = url;
    // An empty trustedOrigin_ trusts no hop; otherwise only a hop whose normalised origin equals
    // it is trusted.
    trusted_ = !trustedOrigin_.empty() && originOf(url) == trustedOrigin_;
    CURL* easy = easy_.get();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_slist* list = addressTo(easy, headers_, job_, trusted_);
    // Peers only: the origin has no use for it.
    if (trustedOrigin_.empty() && !sharePort_.empty())
        list = append(list, std::string(kPeerPortField) + ": " + sharePort_);
    if (trusted_) {
        list = append(list, kWantDigest);
        // If-Range is only sent when a Range header is sent too.
        if (!ifRange_.empty() && !range_.empty()) append(list, "If-Range: " + ifRange_);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
    return true;
}

bool Connection::start(CURLM* multi, const RangeRequest& request) {
    source_ = request.source;
    duplicate_ = request.duplicate;
    from_ = cursor_ = flushMark_ = request.from;
    to_ = asked_ = request.to;
    fileSize_ = request.fileSize;
    // The object and its handle are reused across requests, so every per-request field is reset
    // first.
    head_ = ResponseHead();
    decision_ = HeadDecision();
    paused_ = false;
    ending_ = Ending::None;
    cause_ = {};
    redirects_ = 0;
    bodyBytes_ = 0;
    samples_.clear();
    trustedOrigin_ = request.trustedOrigin;
    ifRange_ = request.ifRange;
    // The Range is inclusive and open at the file's end. For a 1000-byte file, 0 to 100 gives
    // "0-99", 500 to 1000 gives "500-", and 0 to 1000 sends no Range.
    if (from_ > 0 || to_ < fileSize_)
        range_ = std::to_string(from_) + "-" + (to_ < fileSize_ ? std::to_string(to_ - 1) : "");
    else
        range_.clear();
    // Passing nullptr clears a Range left over from the previous request.
    curl_easy_setopt(easy_.get(), CURLOPT_RANGE, range_.empty() ? nullptr : range_.c_str());
    configureHop(request.url);
    phase_ = Phase::AwaitingHead;
    lastProgress_ = Clock::now();
    if (curl_multi_add_handle(multi, easy_.get()) != CURLM_OK) {
        phase_ = Phase::Idle;
        return false;
    }
    inMulti_ = true;
    return true;
}

bool Connection::followRedirect(CURLM* multi) {
    char* next = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &next);
    // The counter is incremented before the check, so five hops pass and the sixth is refused;
    // only start resets it.
    if (next == nullptr || ++redirects_ > kMaxRedirects) return false;
    const std::string target = next;
    if (!redirectAllowed(url_, target)) return false;
    // The handle leaves the multi before its URL and headers change. The phase stays Redirected
    // through remove and becomes AwaitingHead afterwards, so the header callback reads the new
    // hop's head.
    remove(multi);
    head_ = ResponseHead();
    configureHop(target);
    phase_ = Phase::AwaitingHead;
    lastProgress_ = Clock::now();
    if (curl_multi_add_handle(multi, easy_.get()) != CURLM_OK) return false;
    inMulti_ = true;
    return true;
}

void Connection::remove(CURLM* multi) noexcept {
    if (inMulti_) curl_multi_remove_handle(multi, easy_.get());
    inMulti_ = false;
    // A Redirected connection keeps that phase after leaving the multi, so its hop can still be
    // followed.
    if (phase_ != Phase::Redirected) phase_ = Phase::Idle;
}

void Connection::resume() noexcept {
    if (!paused_) return;
    paused_ = false;
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

Expectation Connection::expectation() const {
    // What the request asked for: a cut since changes what is kept, not what comes.
    return Expectation{from_, asked_, fileSize_, !range_.empty()};
}

void Connection::receive(const HeadDecision& decision) noexcept {
    decision_ = decision;
    // The body's first byte lands at decision.bodyStart, so the cursor and the flush mark restart
    // there.
    cursor_ = flushMark_ = decision.bodyStart;
    phase_ = Phase::Receiving;
}

void Connection::takeWholeFile() noexcept {
    from_ = 0;
    to_ = asked_ = fileSize_;
}

void Connection::endAs(Ending ending, FailureCause why) noexcept {
    ending_ = ending;
    // A later call without a cause keeps the cause recorded earlier.
    if (why.kind != Failure::None) cause_ = why;
}

void Connection::breakOff() noexcept {
    // An ending already chosen, such as Done or Stopped, is left as it is.
    if (inMulti_ && ending_ == Ending::None) ending_ = Ending::Transient;
}

void Connection::vacate() noexcept {
    phase_ = Phase::Idle;
    source_ = -1;
    duplicate_ = false;
}

double Connection::rate(Clock::time_point now) const {
    // The rate is measured from the oldest kept sample. For example, 2,000,000 more bytes than
    // that sample over 2 s gives 1,000,000 B/s.
    if (samples_.empty() || now - receivingSince_ < schedule::kRateWindow) return -1;
    const Sample& first = samples_.front();
    const double seconds = std::chrono::duration<double>(now - first.at).count();
    if (seconds <= 0) return -1;
    return static_cast<double>(bodyBytes_ - first.bytes) / seconds;
}

void Connection::sample(Clock::time_point now) {
    if (phase_ != Phase::Receiving) return;
    if (samples_.empty()) receivingSince_ = now;
    if (!samples_.empty() && now - samples_.back().at < kSampleEvery) return;
    samples_.push_back({now, bodyBytes_});
    // At most one sample is taken per 100 ms. The front sample is dropped only while the next one
    // is already outside the window, so the oldest kept sample lies at or before the window's
    // start.
    while (samples_.size() > 1 && samples_[1].at <= now - schedule::kRateWindow)
        samples_.pop_front();
}

std::size_t Connection::bodyCallback(char* data, std::size_t size, std::size_t count, void* self) {
    auto& c = *static_cast<Connection*>(self);
    const std::size_t length = size * count;
    // Claiming the whole length lets curl run through a redirect's body, which is thrown away.
    if (c.phase_ == Phase::Redirected) return length; // the page of a redirect is not ours
    const std::size_t taken = c.sink_.onBody(c, data, length);
    // On a pause, curl offers the same data again later, so nothing is counted now; only a full
    // take counts as progress.
    if (taken == CURL_WRITEFUNC_PAUSE) {
        c.paused_ = true;
    } else if (taken == length) {
        c.bodyBytes_ += static_cast<int64_t>(length);
        c.lastProgress_ = Clock::now();
    }
    return taken;
}

std::size_t Connection::headerCallback(char* data, std::size_t size, std::size_t count,
                                       void* self) {
    auto& c = *static_cast<Connection*>(self);
    const std::size_t length = size * count;
    if (c.phase_ != Phase::AwaitingHead) return length; // trailers
    c.head_.addLine(std::string_view(data, length));
    // An incomplete head or an interim 1xx head goes on without the sink, so only a complete final
    // head is judged.
    if (!c.head_.complete || (c.head_.status >= 100 && c.head_.status < 200)) return length;
    // Returning short makes curl abort the request before any body byte.
    return c.sink_.onHead(c) ? length : 0;
}

} // namespace quarn::engine
