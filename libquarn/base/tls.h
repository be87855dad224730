// Certificate trust for the engine's HTTPS connections, and the fresh curl
// handle every request of the engine starts from, that trust included.
#pragma once

#include "libquarn/base/handles.h"

#include <curl/curl.h>

namespace quarn::engine {

// Applies the engine's TLS settings to a fresh easy handle: verification
// always on, against the trust store the environment names when the handle
// is set up:
//   QUARN_CA_FILE                  that PEM file alone;
//   else SSL_CERT_FILE/SSL_CERT_DIR   each replaces its half of the system
//                                  store (file, hashed directory);
//   else                           the system store (libcurl's defaults).
// Unset and empty variables name nothing.
void applyTlsSettings(CURL* easy);

// A fresh handle with the settings every request of the engine shares
// (HTTP(S) only, no redirect followed by curl, our user agent, the TLS
// settings above). Throws std::runtime_error when curl cannot make one.
CurlEasy newEasy();

} // namespace quarn::engine
