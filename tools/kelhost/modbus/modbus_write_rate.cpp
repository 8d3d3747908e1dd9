/*
 * Refills a token bucket from the time elapsed since the last call, and spends one token for each
 * write it allows.
 */
#include "kelhost/modbus/modbus_write_rate.h"

#include <algorithm>

namespace kelhost {

WriteRate::WriteRate(double perSecond, int burst, Clock::time_point now)
    : perSecond_(perSecond), burst_(std::max(burst, 1)), tokens_(burst_), last_(now) {}

bool WriteRate::Take(Clock::time_point now) {
    if (perSecond_ <= 0)
        return true;
    if (now > last_) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        // At 2 writes per second, 0.75 s adds 1.5 tokens, but never more than the burst.
        tokens_ = std::min(burst_, tokens_ + seconds * perSecond_);
        last_ = now;
    }
    if (tokens_ < 1)
        return false;
    tokens_ -= 1;
    return true;
}

} // namespace kelhost
