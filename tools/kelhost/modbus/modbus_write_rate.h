// How fast one Modbus client may write: a token bucket, so a short burst passes and a flood is
// refused (server busy) instead of reaching the driver and the journal write after write.
#pragma once

#include <chrono>

namespace kelhost {

class WriteRate {
  public:
    using Clock = std::chrono::steady_clock;

    // `perSecond` writes a second in the long run, `burst` at once; perSecond <= 0: no limit.
    WriteRate(double perSecond, int burst, Clock::time_point now);

    // True if a write at `now` may go; it then uses up one token.
    bool Take(Clock::time_point now);

  private:
    double perSecond_;
    double burst_;
    double tokens_;
    Clock::time_point last_;
};

} // namespace kelhost
