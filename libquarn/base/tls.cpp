#include "libquarn/base/tls.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace quarn::engine {
namespace {

// Handles are made on the download's and the tracker's threads while a
// start or a registration may set a new trust.
struct Trusted {
    std::mutex mutex;
    TlsTrust trust;
};

// Never destroyed: the tracker's thread still makes handles while the
// process exits (its `stopped` announces), after static destructors ran.
Trusted& trusted() {
    static Trusted* const t = new Trusted;
    return *t;
}

} // namespace

void setTlsTrust(TlsTrust trust) {
    Trusted& t = trusted();
    const std::lock_guard lock(t.mutex);
    t.trust = std::move(trust);
}

void applyTlsTrust(CURL* easy, const TlsTrust& trust) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust.caFile.empty()) {
        // Our own variable pins trust to one file, so a company CA does not
        // quietly widen into "that CA plus every public one".
        curl_easy_setopt(easy, CURLOPT_CAINFO, trust.caFile.c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        return;
    }
    // OpenSSL's convention, as its own tools read it: each variable stands in
    // for the default it names and leaves the other one alone.
    if (!trust.certFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trust.certFile.c_str());
    if (!trust.certDir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, trust.certDir.c_str());
}

void applyTlsSettings(CURL* easy) {
    Trusted& t = trusted();
    const std::lock_guard lock(t.mutex);
    applyTlsTrust(easy, t.trust); // curl copies the strings
}

CurlEasy newEasy() {
    CurlEasy easy(curl_easy_init());
    if (!easy) throw std::runtime_error("curl unavailable");
    curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by hand, one hop at a time, if at all, so that
    // what is sent can depend on where a hop leads.
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, "libquarn/1.0.0");
    applyTlsSettings(easy.get());
    return easy;
}

} // namespace quarn::engine
