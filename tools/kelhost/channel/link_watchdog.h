// Watches the panel link through the C register: every poll and record from the panel sets
// it, so the host clears it each period and calls the link silent when a whole period passes
// with it still clear. While the link is silent it opens the port again, with a back-off that
// doubles up to a cap: the same device is closed and reopened (operations 12 and 13), and a
// path that now leads to another device moves the channel there (operation 15). Neither starts
// the channel anew, so the event feed attached after its start stays attached.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "kelhost/channel/driver_channel.h"

namespace kelhost {

struct WatchdogSettings {
    std::chrono::milliseconds period{5000}; // 0 turns the watchdog off
    std::chrono::milliseconds longestRetry{30000};
};

class LinkWatchdog {
  public:
    using Clock = std::chrono::steady_clock;

    LinkWatchdog(DriverChannel &channel, std::string portArgument, WatchdogSettings settings,
                 Clock::time_point now);

    // Looks at the link if a period has passed, and retries the port if one is due. Returns
    // what happened, a line each ("link silent: ...", "link restored ...", "reopened ...").
    std::vector<std::string> Tick(Clock::time_point now);

    bool silent() const { return silent_; }

    // New settings from `now`, as a reload of the site's file sets them: the next look comes a
    // new period from now; a silent link keeps being retried, within the new longest retry.
    void Adjust(WatchdogSettings settings, Clock::time_point now);

  private:
    std::string Recover();

    DriverChannel &channel_;
    std::string portArgument_;
    WatchdogSettings settings_;
    Clock::time_point nextLook_;
    Clock::time_point nextRetry_;
    std::chrono::milliseconds retryDelay_;
    bool silent_ = false;
    std::string lastWaitingReason_;
};

} // namespace kelhost
