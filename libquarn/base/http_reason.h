// The reason phrases of HTTP statuses, one table for the words the share
// server sends and the words a failed download is reported in.
#pragma once

namespace quarn::engine {

// "Not Found" for 404; nullptr for a status the table does not hold.
const char* httpReason(int status) noexcept;

} // namespace quarn::engine
