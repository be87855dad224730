// What a download needs from the engine around it to take part in a crowd
// of downloaders of its file: a tracker that tells it of peers, and a share
// server that gives them the pieces it has verified. The engine implements
// it (download/ knows neither the tracker client nor the share server);
// every call returns at once, from the download's thread.
#pragma once

#include "libquarn/base/handles.h"
#include "libquarn/base/piece_board.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quarn::engine {

class Swarm {
public:
    virtual ~Swarm() = default;

    // Pieces can be checked from here on: offer them as `board` says, read
    // from `part` (the .part, which the share server keeps), and announce
    // the download with `left` bytes to fetch.
    virtual void begin(std::shared_ptr<const PieceBoard> board, UniqueFd part, int64_t left) = 0;
    // The figures the next announce carries.
    virtual void progress(int64_t left, int64_t downloaded) = 0;
    // Short of peers: ask the tracker again (no sooner than it allows).
    virtual void wantPeers() = 0;
    // The share server's port, 0 when it does not listen.
    virtual std::uint16_t port() const = 0;
    // The peers known, "host:port": the tracker's latest answer and those
    // that asked this download's pieces; and a count that moves when they change.
    virtual std::vector<std::string> peers() const = 0;
    virtual std::uint64_t answers() const = 0;
    // Why the tracker's latest announce failed; empty when it did not.
    virtual std::string lastError() const = 0;
    // The file is complete and in place: it stays offered and announced.
    virtual void completed() = 0;
    // Stopped or failed: no longer offered or announced.
    virtual void ended() = 0;
};

} // namespace quarn::engine
