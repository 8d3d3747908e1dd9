/*
 * Reads the steady clock and gives its time since its epoch in whole microseconds, truncated.
 */
#include "platform/monotonic_clock.h"

#include <chrono>

namespace kelnf::platform {

uint64_t MonotonicMicroseconds() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

} // namespace kelnf::platform
