// The values of the public contract that parts below the C boundary need,
// without the public header (which only the boundary includes); quarn.cpp
// checks that they agree with it.
#pragma once

#include <cstdint>

namespace quarn::engine {

enum : std::int32_t {
    kStatePreparing = 0,
    kStateConnecting = 1,
    kStateReceiving = 2,
    kStateComplete = 3,
    kStateStopped = 4,
    kStateWriteError = 5,
    kStateServerError = 6,
};

inline constexpr const char* kDefaultShareListen = "127.0.0.1:48081";

} // namespace quarn::engine
