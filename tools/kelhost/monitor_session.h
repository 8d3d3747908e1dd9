// What both monitor views and the Modbus server show: the status image, the driver's log, the
// link's state, and each change since the last look as a line. With a journal attached, every
// change, link notice and command is recorded before the lines that show it are handed out.
// Looks and tag writes may come from different threads: the session keeps one at a time on the
// channel.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kelhost/driver_channel.h"
#include "kelhost/journal/event_journal.h"
#include "kelhost/image_snapshot.h"
#include "kelhost/link_watchdog.h"
#include "kelhost/log_feed.h"

namespace kelhost {

class MonitorSession {
  public:
    MonitorSession(DriverChannel &channel, LogFeed &log, LinkWatchdog &watchdog);

    // Records into `journal` from now on, naming the panel by `port` (as the user gave it).
    void RecordInto(EventJournal &journal, const std::string &port);

    // Takes a fresh look; returns the changes since the last one, stamped.
    std::vector<StampedLine> Refresh();

    // Only the log lines that came since the last look, for the last lines after a stop.
    std::vector<StampedLine> TakeLogLines();

    // Writes 1 to a command address (!A, !R or !S) and says what was sent.
    std::string SendCommand(const char *address, const char *name);

    // Writes `value` to a tag address for `source` ("kelhost", "modbus 127.0.0.1:40112"),
    // records it, and returns the driver's result with a line that says what was done.
    int32_t WriteTag(const std::string &address, uint16_t value, const std::string &source, std::string &text);

    const ImageSnapshot &image() const { return image_; }
    // !C as the last look read it.
    uint8_t activity() const { return activity_; }
    bool linkSilent() const { return watchdog_.silent(); }
    DriverChannel &channel() { return channel_; }
    LogFeed &log() { return log_; }

  private:
    DriverChannel &channel_;
    LogFeed &log_;
    LinkWatchdog &watchdog_;
    std::mutex channelLock_;
    ImageSnapshot image_;
    uint8_t activity_ = 0;
    EventJournal *journal_ = nullptr;
    std::string journalPort_;
};

// Prints stamped lines on stdout, whole and in order, from any thread.
void PrintStampedLines(const std::vector<StampedLine> &lines);

// Runs until a stop is asked for or `seconds` pass (0: no limit), one line per change on
// stdout: for logs and pipes. Looks every `period`; `afterLook` runs after each look.
void RunChangeLines(MonitorSession &session, double seconds,
                    std::chrono::milliseconds period = std::chrono::milliseconds(100),
                    const std::function<void()> &afterLook = {});

// The full-screen view on a terminal, with the same limits.
// `portArgument` is the port as the user named it.
void RunScreenView(MonitorSession &session, const std::string &portArgument, double seconds);

} // namespace kelhost
