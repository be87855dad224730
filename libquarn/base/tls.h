// Certificate trust for the engine's HTTPS connections, and the fresh curl
// handle every request of the engine starts from, that trust included.
#pragma once

#include "libquarn/base/handles.h"

#include <curl/curl.h>

#include <string>

namespace quarn::engine {

// Where certificates are trusted from; an empty member names nothing.
struct TlsTrust {
    std::string caFile;   // QUARN_CA_FILE: that PEM file alone
    std::string certFile; // SSL_CERT_FILE: instead of the system's bundle
    std::string certDir;  // SSL_CERT_DIR: instead of the system's hashed directory
};

// Verification always on, against:
//   caFile                 that file alone (no directory);
//   else certFile/certDir  each replacing its half of the system store;
//   else                   the system store (libcurl's defaults).
void applyTlsTrust(CURL* easy, const TlsTrust& trust);

// The trust every handle of the engine gets from now on (the settings', set
// at each start and registration). Thread-safe.
void setTlsTrust(TlsTrust trust);

// applyTlsTrust with the trust last set (the system store before any).
void applyTlsSettings(CURL* easy);

// A fresh handle with the settings every request of the engine shares
// (HTTP(S) only, no redirect followed by curl, our user agent, the TLS
// settings above). Throws std::runtime_error when curl cannot make one.
CurlEasy newEasy();

} // namespace quarn::engine
