// Whether an output's own thread still moves: it marks when it goes into a call that may block
// (a write to a reader, a database call, a broker's network loop, a wait for clients) and when
// it comes out. Waiting for work is not being stuck; one call that has held the thread for the
// limit asked is. The service manager stops hearing that serve is well then.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kelhost {

class BusyWatch {
  public:
    using Clock = std::chrono::steady_clock;

    void Enter() { since_ = std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()); }
    void Leave() { since_ = 0; }
    // False once one call has held the thread for `limit`.
    bool Alive(Clock::duration limit) const {
        const Clock::rep since = since_;
        return since == 0 || Clock::now() - Clock::time_point(Clock::duration(since)) < limit;
    }

  private:
    std::atomic<Clock::rep> since_{0}; // when the call began, in Clock ticks; 0 while out of one
};

} // namespace kelhost
