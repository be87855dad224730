#include "libquarn/base/tls.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace quarn::engine {
namespace {

std::string named(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

} // namespace

TlsTrust tlsTrustFromEnvironment() {
    return {named("QUARN_CA_FILE"), named("SSL_CERT_FILE"), named("SSL_CERT_DIR")};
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
    applyTlsTrust(easy, tlsTrustFromEnvironment());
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
