// One connection of a download: its curl handle, the headers it may send to
// whom, the request it carries, the response head it got and how far its
// body has come. What the head means and what the body's bytes become is
// the transfer's business (ConnectionSink); the connection only records it.
#pragma once

#include "libquarn/base/download_request.h"
#include "libquarn/base/handles.h"
#include "libquarn/base/tls.h"
#include "libquarn/download/failure.h"
#include "libquarn/download/response.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::engine {

using Clock = std::chrono::steady_clock;

class Connection;

// Receives what a connection's callbacks get. Both run inside libcurl's
// callbacks: they may not add or remove handles.
class ConnectionSink {
public:
    virtual bool onHead(Connection& c) = 0; // false aborts the request
    // Bytes taken; short aborts the request, CURL_WRITEFUNC_PAUSE pauses it.
    virtual std::size_t onBody(Connection& c, const char* data, std::size_t length) = 0;

protected:
    ~ConnectionSink() = default;
};

enum class Phase {
    Idle,         // no request
    AwaitingHead, // sent; the head is not complete
    Redirected,   // a redirect: the next hop follows once this one ends
    Receiving,    // head accepted: the body is the file's bytes
    Ended,        // refused further bytes; curl has yet to report the end
};

// Why a request ended, in the terms the transfer acts on.
enum class Ending {
    None,
    Done,        // reached the end of its range, or was cut there
    Stopped,     // the download is stopping
    WriteError,  // the disk refused
    Throttled,   // 503 or 429, or refused beside working connections
    Transient,   // reset, stalled, cut short: this connection, not its source
    SourceFault, // the source answered wrong: not to be asked again
    FileChanged, // the origin's file is not the one the download pinned
    Fatal,       // nothing can go on (cause says why)
    Missing,     // a peer still downloading does not hold these bytes yet
};

// "scheme://host:port" with the default port filled in; empty if unparsable.
std::string originOf(const std::string& url);
// The cause a failed transfer of curl's shows.
FailureCause causeOf(CURL* easy, long result);
// What a request of the download says of itself: identity encoding only,
// and, to the origin alone, the index and hash headers and Basic auth. The
// list goes into `headers`; the last node is answered for more to follow.
curl_slist* addressTo(CURL* easy, CurlSlist& headers, const PreparedDownload& job, bool toOrigin);
// Whether a redirect from `from` to `to` may be followed: HTTP(S) only, and
// never from TLS back to plain text. The file's and its document's alike.
bool redirectAllowed(const std::string& from, const std::string& to);
inline constexpr int kMaxRedirects = 5;
// The field a download's requests to peers carry its share server's port
// in: a peer learns of those who ask it, as they learn of it.
inline constexpr const char* kPeerPortField = "Quarn-Peer-Port";

// What a connection is to ask, and of whom.
struct RangeRequest {
    int source = -1;
    bool duplicate = false; // a second copy of another flight's bytes
    std::string url;
    int64_t from = 0, to = 0, fileSize = 0;
    // Credentials, index and hash go only to `trustedOrigin` (empty: to no
    // one), with Want-Repr-Digest and, on a Range request, If-Range
    // `ifRange` when not empty.
    std::string trustedOrigin, ifRange;
};

class Connection {
public:
    Connection(int id, const PreparedDownload& job, ConnectionSink& sink);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Asks for bytes [from, to) of the file.
    bool start(CURLM* multi, const RangeRequest& request);
    // After a Redirected request ended: the next hop, unless it leads from
    // https to http, is not http(s), or one too many. False: refused.
    bool followRedirect(CURLM* multi);
    void remove(CURLM* multi) noexcept; // out of the multi, when in it
    void resume() noexcept;             // a paused body goes on

    // -- What the head and the body make of it ---------------------------
    void awaitRedirect() noexcept { phase_ = Phase::Redirected; }
    // The head is accepted: the body brings the bytes `decision` says.
    void receive(const HeadDecision& decision) noexcept;
    // A whole-file answer to a range: it brings the file from the start.
    void takeWholeFile() noexcept;
    void advance(int64_t bytes) noexcept { cursor_ += bytes; }
    void flushed() noexcept { flushMark_ = cursor_; }
    // No more bytes of this request; `why` unless a cause is known.
    void endAs(Ending ending, FailureCause why = {}) noexcept;
    // Ends a running request that was not ending anyway, as if its
    // connection broke.
    void breakOff() noexcept;
    // Bytes from `end` on come from elsewhere.
    void cutAt(int64_t end) noexcept { to_ = end; }
    // Its part in the download is over: free for the next request.
    void vacate() noexcept;
    // The download's own share port, told to the peers it asks (never the
    // origin) so that they may ask it back; empty: none.
    void tellPeersPort(std::string port) { sharePort_ = std::move(port); }

    // -- What it is ------------------------------------------------------
    int id() const noexcept { return id_; }
    int source() const noexcept { return source_; }
    Phase phase() const noexcept { return phase_; }
    bool receiving() const noexcept { return phase_ == Phase::Receiving; }
    bool paused() const noexcept { return paused_; }
    bool duplicate() const noexcept { return duplicate_; }
    int64_t from() const noexcept { return from_; }
    int64_t to() const noexcept { return to_; }         // a cut moves it down
    int64_t asked() const noexcept { return asked_; }   // the end the request asked for
    int64_t cursor() const noexcept { return cursor_; } // file offset of the next body byte
    int64_t flushMark() const noexcept {
        return flushMark_;
    } // bytes before it are on their way to disk
    const ResponseHead& head() const noexcept { return head_; }
    const HeadDecision& decision() const noexcept { return decision_; }
    Ending ending() const noexcept { return ending_; }
    const FailureCause& cause() const noexcept { return cause_; }
    Clock::time_point lastProgress() const noexcept { return lastProgress_; }
    Expectation expectation() const;
    bool trusted() const noexcept { return trusted_; } // this hop goes to the origin
    CURL* easy() const noexcept { return easy_.get(); }
    const std::string& url() const noexcept { return url_; } // this hop's
    bool active() const noexcept { return inMulti_; }

    // Bytes/s over the last kRateWindow of body, or -1 until it has run that long.
    double rate(Clock::time_point now) const;
    void sample(Clock::time_point now);

private:
    static std::size_t bodyCallback(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* self);
    bool configureHop(const std::string& url);

    const int id_;
    const PreparedDownload& job_;
    ConnectionSink& sink_;
    CurlEasy easy_;
    CurlSlist headers_;
    int source_ = -1;
    Phase phase_ = Phase::Idle;
    bool paused_ = false;
    bool duplicate_ = false;
    int64_t from_ = 0, to_ = 0, asked_ = 0, cursor_ = 0, fileSize_ = 0, flushMark_ = 0;
    ResponseHead head_;
    HeadDecision decision_;
    Ending ending_ = Ending::None;
    FailureCause cause_;
    Clock::time_point lastProgress_{};
    std::string sharePort_;
    std::string url_, range_, trustedOrigin_, ifRange_;
    bool inMulti_ = false;
    bool trusted_ = false;
    int redirects_ = 0;
    int64_t bodyBytes_ = 0;
    Clock::time_point receivingSince_{};
    struct Sample {
        Clock::time_point at;
        int64_t bytes;
    };
    std::deque<Sample> samples_;
};

using Connections = std::vector<std::unique_ptr<Connection>>;

} // namespace quarn::engine
