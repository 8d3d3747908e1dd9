// What both monitor views show: the status image, the driver's log, the link's state, and
// each change since the last look as a line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "kelhost/driver_channel.h"
#include "kelhost/image_snapshot.h"
#include "kelhost/link_watchdog.h"
#include "kelhost/log_feed.h"

namespace kelhost {

class MonitorSession {
  public:
    MonitorSession(DriverChannel &channel, LogFeed &log, LinkWatchdog &watchdog);

    // Takes a fresh look; returns the changes since the last one, stamped.
    std::vector<StampedLine> Refresh();

    // Only the log lines that came since the last look, for the last lines after a stop.
    std::vector<StampedLine> TakeLogLines();

    // Writes 1 to a command address (!A, !R or !S) and says what was sent.
    std::string SendCommand(const char *address, const char *name);

    const ImageSnapshot &image() const { return image_; }
    bool linkSilent() const { return watchdog_.silent(); }
    DriverChannel &channel() { return channel_; }
    LogFeed &log() { return log_; }

  private:
    DriverChannel &channel_;
    LogFeed &log_;
    LinkWatchdog &watchdog_;
    ImageSnapshot image_;
};

// Runs until a stop is asked for or `seconds` pass (0: no limit), one line per change on
// stdout: for logs and pipes.
void RunChangeLines(MonitorSession &session, double seconds);

// The full-screen view on a terminal, with the same limits.
// `portArgument` is the port as the user named it.
void RunScreenView(MonitorSession &session, const std::string &portArgument, double seconds);

} // namespace kelhost
