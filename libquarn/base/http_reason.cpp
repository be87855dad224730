/*
 * Maps an HTTP status to its reason phrase by binary search over a constant table kept in
 * ascending status order.
 */
#include "libquarn/base/http_reason.h"

#include <algorithm>
#include <iterator>

namespace quarn::engine {
namespace {

struct Reason {
    int status;
    const char* phrase;
};

// RFC 9110 and the few later ones servers send; sorted by status.
constexpr Reason kReasons[] = {
    {200, "OK"},
    {206, "Partial Content"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {511, "Network Authentication Required"},
};

// lower_bound needs strictly increasing order, which also rules out a status listed twice. The
// static_assert below stops the build if an edit breaks that order.
constexpr bool sortedByStatus() {
    for (std::size_t i = 1; i < std::size(kReasons); ++i)
        if (kReasons[i - 1].status >= kReasons[i].status) return false;
    return true;
}
static_assert(sortedByStatus(), "reasons sorted by status, once each");

} // namespace

const char* httpReason(int status) noexcept {
    // lower_bound gives the first entry whose status is not below the wanted one. For 418 that is
    // 421, whose status differs, so the result is nullptr; for 600 the search runs past the end,
    // which also gives nullptr.
    const auto* found =
        std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                         [](const Reason& r, int wanted) { return r.status < wanted; });
    if (found == std::end(kReasons) || found->status != status) return nullptr;
    return found->phrase;
}

} // namespace quarn::engine
