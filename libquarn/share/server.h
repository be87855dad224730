// The share server: registered files served to peers over HTTP/1.1 from one
// thread of its own, every connection non-blocking on one epoll set. GET
// and HEAD of /{site}/{hash}, /{site}/{hash}.meta4 and /{site}/{hash}.have
// only; the URL is only ever a key into the registry, never a path. Files
// still being downloaded are served as far as their pieces are verified.
// The request text lives in http.*, what each request is answered in
// route.*, the limits and the upload rate in policy.*, what it is given to
// run with in share_settings.*.
#pragma once

#include "libquarn/share/share_settings.h"

#include <cstdint>
#include <memory>

namespace quarn::engine {

class ShareRegistry;

class ShareServer {
public:
    // Listening and serving when this returns, or nullptr when sharing is
    // off or the address cannot be bound (a busy port is reported on stderr).
    static std::unique_ptr<ShareServer> start(ShareRegistry& registry,
                                              const ShareSettings& settings);
    ~ShareServer(); // stop()
    ShareServer(const ShareServer&) = delete;
    ShareServer& operator=(const ShareServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Closes the listening socket and every connection and joins the
    // server's thread.
    void stop() noexcept;

    struct Impl;

private:
    ShareServer() = default;

    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

} // namespace quarn::engine
