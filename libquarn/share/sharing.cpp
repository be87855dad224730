#include "libquarn/share/sharing.h"

#include "libquarn/share/describer.h"
#include "libquarn/share/server.h"

namespace quarn::engine {

Sharing::Sharing() = default;

Sharing::~Sharing() {
    stop();
}

bool Sharing::add(const ShareRequest& share) {
    const std::optional<Registration> added = registry_.add(share);
    if (!added) return false;
    startServing();
    std::lock_guard lock(serviceMutex_);
    if (describer_) describer_->request(added->site, added->hash, added->generation);
    return true;
}

void Sharing::startServing() {
    std::lock_guard lock(serviceMutex_);
    if (serviceTried_) return;
    serviceTried_ = true;
    server_ = ShareServer::start(registry_, shareListenSetting());
    // What the describer computes is only ever served.
    if (server_) describer_ = std::make_unique<ShareDescriber>(registry_);
}

void Sharing::stop() noexcept {
    std::unique_ptr<ShareServer> server;
    std::unique_ptr<ShareDescriber> describer;
    {
        std::lock_guard lock(serviceMutex_);
        serviceTried_ = true;
        server = std::move(server_);
        describer = std::move(describer_);
    }
    // The server first: it may still be reading what the describer wrote.
    server.reset();
    describer.reset();
}

} // namespace quarn::engine
