// The engine behind the eight entry points: one current download, its
// status board and the share registry.
#pragma once

#include "libquarn/base/download_request.h"
#include "libquarn/download/status_board.h"
#include "libquarn/share/sharing.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::engine {

struct Settings;
class Transfer;
class TrackerClient;
class EngineSwarm;

class Engine {
public:
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // 0 or a start error (-1 .. -6). A refused start leaves the disk as it was.
    int start(const DownloadRequest& request);
    // Returns once the transfer thread has ended and closed its file.
    void stop();
    StatusSnapshot status() const noexcept { return board_.read(); }
    // A registration (Sharing::add), announced to the tracker when there
    // is one and the share server listens.
    bool share(const ShareRequest& request);
    Sharing& shares() noexcept { return shares_; }
    // At exit: the download, then the tracker's `stopped` for every key
    // (bounded), then sharing.
    void stopAll() noexcept;

private:
    int startLocked(const PreparedDownload& prepared, const Settings& settings);
    // The client of `url` (the settings' tracker), made anew when it changes;
    // nullptr for none.
    std::shared_ptr<TrackerClient> tracker(const std::string& url);

    // Serialises starts and stops; never taken by polls or by the transfer
    // thread, so it cannot delay a poll or deadlock a join.
    std::mutex control_;
    std::unique_ptr<Transfer> current_;
    StatusBoard board_;
    Sharing shares_;
    std::mutex trackerMutex_; // the two below
    std::shared_ptr<TrackerClient> tracker_;
    std::string trackerUrl_;
    bool trackerClosed_ = false;
    // Downloads in a crowd; a complete one stays, seeding, for the engine's life.
    std::vector<std::shared_ptr<EngineSwarm>> swarms_;
};

} // namespace quarn::engine
