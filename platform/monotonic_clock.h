// The system's monotonic clock, as the event feed stamps its entries.
#pragma once

#include <cstdint>

namespace kelnf::platform {

// Microseconds since an unspecified start: CLOCK_MONOTONIC on POSIX systems,
// QueryPerformanceCounter on Windows, so a host reads the same clock with its own steady clock.
uint64_t MonotonicMicroseconds();

} // namespace kelnf::platform
