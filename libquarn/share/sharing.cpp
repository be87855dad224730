/*
 * Ties the share registry to a share server and a describer that start lazily. addFile and
 * addGrowing register first, then call startServing, which tries the start only once, reads the
 * settings at that moment, and creates the describer only if the server came up. stop takes both
 * out under serviceMutex_, marks the start as tried so nothing restarts them, and destroys them
 * outside the lock.
 */
#include "libquarn/share/sharing.h"

#include "libquarn/share/describer.h"
#include "libquarn/share/server.h"

#include <utility>

namespace quarn::engine {

Sharing::Sharing(std::function<ShareSettings()> settings) : settings_(std::move(settings)) {}

Sharing::~Sharing() {
    stop();
}

bool Sharing::add(const ShareRequest& share, std::string_view driveRoot) {
    return addFile(share, driveRoot).has_value();
}

std::optional<Registration> Sharing::addFile(const ShareRequest& share,
                                             std::string_view driveRoot) {
    std::optional<Registration> added = registry_.add(share, driveRoot);
    if (!added) return std::nullopt;
    // Called before taking the lock here because startServing locks serviceMutex_ itself, and a
    // std::mutex is not recursive.
    startServing();
    std::lock_guard lock(serviceMutex_);
    // describer_ is null when the server did not listen or after stop(), so nothing is queued for
    // description then.
    if (describer_) describer_->request(added->site, added->hash, added->generation);
    return added;
}

std::optional<Registration> Sharing::addGrowing(const std::string& site, const std::string& hash,
                                                UniqueFd part,
                                                std::shared_ptr<const PieceBoard> board) {
    std::optional<Registration> added =
        registry_.addGrowing(site, hash, std::move(part), std::move(board));
    if (added) startServing();
    return added;
}

std::uint16_t Sharing::port() const {
    std::lock_guard lock(serviceMutex_);
    return server_ ? server_->port() : 0;
}

void Sharing::startServing() {
    std::lock_guard lock(serviceMutex_);
    // A failed start is final, so a busy port is not retried on later registrations.
    if (serviceTried_) return;
    serviceTried_ = true;
    server_ = ShareServer::start(registry_, settings_());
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
