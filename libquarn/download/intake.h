// What a response's body bytes become. Bytes the .part already holds are
// compared, never overwritten blindly; the rest are written and handed to
// the ledger. A response that declares no length only counts once it has
// ended exactly where it should; until then its bytes are undone on any
// failure. With piece hashes, a response that writes a piece whole, from its
// first byte on, hashes the bytes as it writes them, so the verifier need
// not read that piece back.
#pragma once

#include "libquarn/download/connection.h"
#include "libquarn/download/failure.h"
#include "libquarn/download/ledger.h"
#include "libquarn/download/part_file.h"
#include "libquarn/download/ranges.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quarn::engine {

// What a refused write means: a quota counts as a full disk, the remedy is the same.
Failure diskFailure(int error);

class Intake {
public:
    struct Hooks {
        std::function<void(Failure)> fail;
        // The origin contradicted bytes nothing else vouches for: the
        // ledger forgot everything; the others must stop and the map say so
        // before a new byte lands.
        std::function<bool(Connection& c)> startOver;
    };
    Intake(PartFile& part, Ledger& ledger, std::size_t connections, Hooks hooks);

    // The body bytes at c.cursor; `origin`: they come from the origin.
    // False: take no more of this response (c.ending says why).
    bool take(Connection& c, bool origin, const char* data, std::size_t length);
    // The request is over: `reachedEnd` when it ended exactly where it asked.
    void finish(Connection& c, bool reachedEnd);
    void forgetUnproven();
    int64_t received() const noexcept { return received_; } // bytes this download added
    // Bytes that turned out bad and are fetched again: counted once, not twice.
    void discount(int64_t bytes) noexcept { received_ = std::max<int64_t>(0, received_ - bytes); }

    // Written bytes go to the disk in runs of this much while they arrive, so
    // the map (which only claims bytes on the disk) keeps up with them.
    static constexpr int64_t kFlushChunk = int64_t{1024} * 1024;

private:
    bool differs(Connection& c, bool origin, int64_t at);
    // Bytes [at, at + length) of one piece were just written by c's response.
    std::optional<StreamedPiece> stream(const Connection& c, int64_t at, const char* data,
                                        std::size_t length);
    void kept(const Connection& c, int64_t at); // the ledger has heard of the bytes before `at`

    // A piece's bytes as one response writes them, from its first byte.
    struct Stream {
        std::optional<Sha256Hasher> hasher; // made at the first piece, kept for the next
        int64_t next = -1;                  // the byte that goes on with it; -1: none
        uint64_t generation = 0;            // the piece's after the last write
        bool fed = false;                   // the hasher holds bytes of an unfinished piece
    };

    PartFile& part_;
    Ledger& ledger_;
    Hooks hooks_;
    std::vector<RangeSet> unproven_; // per connection: written, the length undeclared
    std::vector<Stream> streams_;    // per connection
    int64_t received_ = 0;
};

} // namespace quarn::engine
