/*
 * Times the link watchdog. The owner calls Tick with the current time; once a period it reads and
 * clears !C and turns silent after a period with !C still zero. While silent, it calls Recover on
 * a delay that doubles up to longestRetry. Recover resolves the port argument again and then
 * waits, reopens the same device, or moves the channel to a new one. Adjust swaps the settings
 * mid-run without ending a silent state.
 */
#include "kelhost/channel/link_watchdog.h"

#include <algorithm>

#include "kelhost/channel/port_path.h"

namespace kelhost {

LinkWatchdog::LinkWatchdog(DriverChannel &channel, std::string portArgument, WatchdogSettings settings,
                           Clock::time_point now)
    : channel_(channel), portArgument_(std::move(portArgument)), settings_(settings),
      nextLook_(now + settings.period), retryDelay_(settings.period) {}

void LinkWatchdog::Adjust(WatchdogSettings settings, Clock::time_point now) {
    settings_ = settings;
    nextLook_ = now + settings_.period;
    if (settings_.period.count() <= 0) {
        silent_ = false; // no watchdog: the link is no longer called silent
        return;
    }
    // Clamps the current delay into [period, max(longestRetry, period)]. For example, a delay of
    // 40 s with a new period of 5 s and a longest of 30 s gives 30 s; a longest below the period
    // is raised to the period.
    retryDelay_ = std::min(std::max(retryDelay_, settings_.period), std::max(settings_.longestRetry, settings_.period));
}

std::vector<std::string> LinkWatchdog::Tick(Clock::time_point now) {
    std::vector<std::string> notices;
    if (settings_.period.count() <= 0)
        return notices;
    if (now >= nextLook_) {
        nextLook_ = now + settings_.period;
        uint16_t activity = 0;
        channel_.ReadAddress("!C", activity);
        // Clearing !C after a nonzero read means the next look sees only activity from its own
        // period.
        if (activity != 0) {
            channel_.WriteAddress("!C", 0);
            if (silent_) {
                silent_ = false;
                notices.push_back("link restored: the panel is heard on " + channel_.portName());
            }
        } else if (!silent_) {
            silent_ = true;
            lastWaitingReason_.clear();
            retryDelay_ = settings_.period;
            nextRetry_ = now;
            char seconds[32];
            // The period in seconds with one decimal: 5000 ms prints "5.0".
            std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(settings_.period.count()) / 1000.0);
            notices.push_back("link silent: no poll or record from the panel on " + channel_.portName() +
                              " for " + seconds + " s");
        }
    }
    if (silent_ && now >= nextRetry_) {
        std::string notice = Recover();
        if (!notice.empty())
            notices.push_back(notice);
        // The delay doubles after each attempt up to longestRetry. With a 5 s period and a 30 s
        // longest, the attempts come 5, 10, 20, then 30 s apart.
        nextRetry_ = now + retryDelay_;
        retryDelay_ = std::min(retryDelay_ * 2, settings_.longestRetry);
    }
    return notices;
}

std::string LinkWatchdog::Recover() {
    PortName port = ResolvePortPath(portArgument_);
    // A bare name that is neither under /dev nor here (a link its simulator removed) is waited
    // for too, rather than the channel moved to a device that is not there.
    if (!port.ok || !port.note.empty()) {
        const std::string &reason = port.ok ? port.note : port.error;
        // Said once per outage and reason: the device may stay away a long time.
        if (reason == lastWaitingReason_)
            return {};
        lastWaitingReason_ = reason;
        return "waiting for the port: " + reason;
    }
    // Once the port resolves, the waiting reason is forgotten, so a later outage with the same
    // reason is reported again.
    lastWaitingReason_.clear();
    char text[200];
    if (port.name != channel_.portName()) {
        std::string before = channel_.portName();
        LineSettings keep{}; // baud 0: the line settings stay as they are
        int32_t result = channel_.Reconfigure(port.name, keep);
        std::snprintf(text, sizeof text, "port %s now leads to %s: moved the channel from %s (operation 15, result %d)",
                      portArgument_.c_str(), port.name.c_str(), before.c_str(), static_cast<int>(result));
    } else {
        // On the same device, the port is closed and then reopened; only the reopen's result is
        // reported.
        channel_.Operation(KEL_OP_CLOSE_PORT);
        int32_t result = channel_.Operation(KEL_OP_REOPEN);
        std::snprintf(text, sizeof text, "reopened %s (operation 13, result %d)", port.name.c_str(),
                      static_cast<int>(result));
    }
    // snprintf cuts the text at 199 characters if the names are long.
    return text;
}

} // namespace kelhost
