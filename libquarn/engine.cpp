#include "libquarn/engine.h"

#include "libquarn/base/paths.h"
#include "libquarn/download/swarm.h"
#include "libquarn/download/transfer.h"
#include "libquarn/settings.h"
#include "libquarn/tracker/announce.h"
#include "libquarn/tracker/tracker.h"

#include <quarn/quarn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quarn::engine {
namespace {

// libcurl's global set-up is not thread-safe: once, whoever comes first.
bool curlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

// What an earlier run left: this download's map when there is one that
// fits, else the .part as a prefix. A map that does not fit leaves nothing
// trusted, since its .part may have holes; the transfer replaces it.
void resumePoint(const PartFile& part, const PreparedDownload& job, TransferSetup& setup) {
    setup.identity.server = job.server;
    setup.identity.site = job.site;
    setup.identity.file = job.serverFileName;
    setup.identity.size = job.fileSize;
    if (!part.hasMap()) {
        setup.claimed.add(0, std::min<int64_t>(part.initialSize(), job.fileSize));
        return;
    }
    if (part.initialSize() == 0) return; // a map left without its .part
    ParsedMap map = parseMap(part.readMap(kMaxMapBytes), setup.identity, part.initialSize());
    if (map.fit != ParsedMap::Fit::Fits) return;
    setup.claimed = std::move(map.have);
    setup.identity.validator = map.identity.validator;
    setup.identity.document = map.identity.document;
    setup.mapFits = true;
}

} // namespace

// A download's part in a crowd: its verified pieces offered by the share
// server, its key announced to the tracker (when there is one).
class EngineSwarm final : public Swarm {
public:
    EngineSwarm(Sharing& shares, std::shared_ptr<TrackerClient> tracker, std::string site,
                std::string hash)
        : shares_(shares), tracker_(std::move(tracker)), site_(std::move(site)),
          hash_(std::move(hash)) {}

    void begin(std::shared_ptr<const PieceBoard> board, UniqueFd part, int64_t left) override {
        if (const auto added = shares_.addGrowing(site_, hash_, std::move(part), std::move(board)))
            registration_ = *added;
        if (const auto key = trackerKey(site_, hash_); key && tracker_)
            announced_ = tracker_->startDownload(*key, shares_.port(), left);
    }
    void progress(int64_t left, int64_t downloaded) override {
        announced_.update(left, downloaded);
    }
    void wantPeers() override { announced_.wantPeers(); }
    std::uint16_t port() const override { return shares_.port(); }
    std::vector<std::string> peers() const override {
        std::vector<std::string> all = announced_.peers();
        for (std::string& visitor : shares_.visitors(site_, hash_).peers)
            if (std::find(all.begin(), all.end(), visitor) == all.end())
                all.push_back(std::move(visitor));
        return all;
    }
    std::uint64_t answers() const override {
        return announced_.answers() + shares_.visitors(site_, hash_).count;
    }
    std::string lastError() const override { return announced_.lastError(); }
    void completed() override { announced_.completed(); }
    void ended() override {
        announced_.stopped();
        if (registration_)
            shares_.registry().forget(registration_->site, registration_->hash,
                                      registration_->generation);
        ended_.store(true, std::memory_order_release);
    }
    bool over() const noexcept { return ended_.load(std::memory_order_acquire); }

private:
    Sharing& shares_;
    std::shared_ptr<TrackerClient> tracker_;
    std::string site_, hash_;
    std::optional<Registration> registration_;
    TrackerDownload announced_;
    std::atomic<bool> ended_{false};
};

Engine::Engine() : shares_(shareSettingsFromEnvironment) {
    curlReady();
}

// curl_global_cleanup is left out on purpose: the host process may use
// libcurl itself, and the engine lives until the process ends.
Engine::~Engine() {
    stopAll();
}

std::shared_ptr<TrackerClient> Engine::tracker(const std::string& url) {
    std::lock_guard lock(trackerMutex_);
    if (trackerClosed_) return nullptr;
    if (url != trackerUrl_) {
        trackerUrl_ = url;
        tracker_.reset();
        if (!url.empty()) {
            try {
                tracker_ = std::make_shared<TrackerClient>(url);
            } catch (const std::invalid_argument&) {
                std::fprintf(stderr, "quarn: QUARN_TRACKER is not an http(s) announce URL: %s\n",
                             url.c_str());
            } catch (...) {
                // No thread to be had: no tracker, as if unset.
            }
        }
    }
    return tracker_;
}

bool Engine::share(const ShareRequest& request) {
    const Settings settings = readSettings().settings;
    setTlsTrust(settings.tls);
    if (!shares_.add(request, settings.driveRoot)) return false;
    const std::uint16_t port = shares_.port();
    if (port == 0) return true; // nothing to tell peers of
    if (const auto t = tracker(settings.tracker))
        if (const auto key = trackerKey(request.site, request.hash)) t->announceShare(*key, port);
    return true;
}

void Engine::stopAll() noexcept {
    try {
        stop();
    } catch (...) {
        // Exiting anyway.
    }
    std::shared_ptr<TrackerClient> tracker;
    {
        std::lock_guard lock(trackerMutex_);
        trackerClosed_ = true;
        tracker = std::move(tracker_);
    }
    {
        std::lock_guard lock(control_);
        swarms_.clear();
    }
    tracker.reset(); // `stopped` for every key, within its deadline
    shares_.stop();
}

int Engine::start(const DownloadRequest& request) {
    const Settings settings = readSettings().settings;
    const std::optional<PreparedDownload> prepared = prepareDownload(request, settings.driveRoot);
    if (!prepared) return QUARN_ERR_PARAMETER;
    std::lock_guard lock(control_);
    // Settle the previous download before anything looks at the disk: until
    // its thread has ended, its rename may still be under way.
    if (current_) {
        if (!current_->finished()) return QUARN_ERR_OPERATION;
        current_->join();
        current_.reset();
    }
    if (!curlReady()) return QUARN_ERR_OPERATION;
    setTlsTrust(settings.tls);
    return startLocked(*prepared, settings);
}

int Engine::startLocked(const PreparedDownload& prepared, const Settings& settings) {
    const LocalName& name = prepared.local;
    DirectoryWalk walk;
    switch (walk.open(name, false)) {
    case DirectoryWalk::Result::Opened: {
        struct stat info {};
        // A link at the final name counts as a file, wherever it points.
        if (::fstatat(walk.fd(), name.file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            return QUARN_ERR_FILE_EXISTS;
        break;
    }
    case DirectoryWalk::Result::Missing:
        if (walk.open(name, true) != DirectoryWalk::Result::Opened) return QUARN_ERR_DIRECTORY;
        break;
    case DirectoryWalk::Result::Refused: return QUARN_ERR_DIRECTORY;
    }

    TransferSetup setup;
    switch (PartFile::open(walk.fd(), name.file, setup.part)) {
    case PartFile::Opened::Ready: break;
    case PartFile::Opened::Busy: return QUARN_ERR_OPERATION; // another download holds it
    case PartFile::Opened::Failed: return QUARN_ERR_FILE_CREATE;
    }
    resumePoint(*setup.part, prepared, setup);

    struct statvfs disk {};
    if (::fstatvfs(walk.fd(), &disk) == 0) {
        const auto freeBytes = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
        if (freeBytes < static_cast<unsigned long long>(prepared.fileSize - setup.claimed.bytes()))
            return QUARN_ERR_DISK_FULL;
    }

    const int64_t onDisk = setup.claimed.bytes();
    PartFile* part = setup.part.get();
    const StatusSnapshot previous = board_.read();
    try {
        TransferOptions options = settings.download;
        std::erase_if(swarms_, [](const auto& s) { return s->over(); });
        if (auto t = tracker(settings.tracker)) {
            auto swarm =
                std::make_shared<EngineSwarm>(shares_, std::move(t), prepared.site, prepared.hash);
            swarms_.push_back(swarm);
            options.swarm = std::move(swarm);
        }
        auto transfer =
            std::make_unique<Transfer>(prepared, std::move(setup), std::move(options), board_);
        board_.publish(Transfer::initialStatus(onDisk, prepared.fileSize));
        // Kept from here on: until the thread runs, a failure takes it back.
        part->keep();
        try {
            transfer->launch();
        } catch (...) {
            part->keep(false);
            throw;
        }
        current_ = std::move(transfer);
    } catch (...) {
        board_.publish(previous);
        return QUARN_ERR_OPERATION;
    }
    walk.keep();
    return 0;
}

void Engine::stop() {
    std::lock_guard lock(control_);
    if (!current_) return;
    current_->requestStop();
    current_->join();
    current_.reset();
}

} // namespace quarn::engine
