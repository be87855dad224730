// Sharing as the entry points see it: the registry of offered files, and the
// share server and the describer that serve and describe them. Both start at
// the first registration, so a process that never shares opens no port.
#pragma once

#include "libquarn/base/handles.h"
#include "libquarn/base/piece_board.h"
#include "libquarn/base/share_request.h"
#include "libquarn/share/registry.h"
#include "libquarn/share/share_settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quarn::engine {

class ShareDescriber;
class ShareServer;

class Sharing {
public:
    // `settings` is asked once, when the first registration starts the
    // server: what is set until then still counts.
    explicit Sharing(std::function<ShareSettings()> settings);
    ~Sharing(); // stop()
    Sharing(const Sharing&) = delete;
    Sharing& operator=(const Sharing&) = delete;

    // Registers the file (ShareRegistry::add) and has it described anew.
    // The first success starts the share server (on its settings' listen
    // address) and, when it listens, the describer; the answer does not
    // depend on whether it could listen.
    bool add(const ShareRequest& share, std::string_view driveRoot);
    // The same, telling which registration it was (to forget it later).
    std::optional<Registration> addFile(const ShareRequest& share, std::string_view driveRoot);
    // A file still being downloaded (ShareRegistry::addGrowing), starting
    // the server as add() does; nothing is described for it.
    std::optional<Registration> addGrowing(const std::string& site, const std::string& hash,
                                           UniqueFd part, std::shared_ptr<const PieceBoard> board);

    ShareRegistry& registry() noexcept { return registry_; }
    Visitors visitors(const std::string& site, const std::string& hash) const {
        return registry_.visitors(site, hash);
    }
    // The port the server listens on; 0 when it does not (sharing off, a
    // busy port, no registration yet, stopped).
    std::uint16_t port() const;

    // Stops the server and the describer and joins their threads; nothing
    // starts them again. Registrations still answer.
    void stop() noexcept;

private:
    void startServing();

    ShareRegistry registry_;
    const std::function<ShareSettings()> settings_;
    mutable std::mutex serviceMutex_; // the two below, their start and their stop
    bool serviceTried_ = false;
    std::unique_ptr<ShareDescriber> describer_;
    std::unique_ptr<ShareServer> server_;
};

} // namespace quarn::engine
