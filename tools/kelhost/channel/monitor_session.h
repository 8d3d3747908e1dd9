// What both monitor views and serve show: the status image, the driver's log, the link's state,
// and each change since the last look. Looks and tag writes come from different threads and
// never wait for each other: a command on a line that takes nothing holds only the writer's
// thread (the driver gives a write up at its deadline), never the next look.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelhost/channel/driver_channel.h"
#include "kelhost/gateway/panel_look.h"
#include "kelhost/model/image_snapshot.h"
#include "kelhost/channel/link_watchdog.h"
#include "kelhost/channel/log_feed.h"

namespace kelhost {

class MonitorSession {
  public:
    // `fed`: the channel's event feed is attached, and each look takes its entries; else the
    // changes are read from the difference between two images.
    // `takesLog`: each look takes the log's new lines; a site's panels share one log, whose lines
    // the site takes itself.
    MonitorSession(DriverChannel &channel, LogFeed &log, LinkWatchdog &watchdog, std::string panel = "",
                   bool fed = false, bool takesLog = true);

    // Takes a fresh look: the feed's entries, the image, the watchdog's tick and the changes
    // since the last look. The entries are taken before the image is read, so every record a
    // look names is in its image. Each entry's line is kept in the log's recent lines as well,
    // for the full-screen view.
    PanelLook Look();

    // Look, as stamped lines: the log's new lines, a line per feed entry (or per change, without
    // the feed) and the link notices.
    std::vector<StampedLine> Refresh();

    // At the end: detaches the feed, so that the next look takes what is left in the ring and a
    // loss after its last entry. Nothing without the feed.
    void DetachFeed();
    bool fed() const { return fed_; }

    // Only the log lines that came since the last look, for the last lines after a stop.
    std::vector<StampedLine> TakeLogLines();

    // Writes 1 to a command address (!A, !R or !S) and says what was sent.
    std::string SendCommand(const std::string &address, const std::string &name);

    // Writes `value` to a tag address for `source` ("kelhost", "modbus 127.0.0.1:40112") and
    // returns the driver's result with a line that says what was done. A write of !R is the
    // host's, not the panel's: the next look does not report it as a change.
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
    std::string panel_;
    bool fed_;
    bool takesLog_;
    std::mutex lookLock_;    // one look at a time
    std::mutex commandLock_; // one command at a time
    std::mutex resetLock_;
    std::optional<uint8_t> resetWritten_; // !R as a host wrote it since the last look
    ImageSnapshot image_;
    uint8_t activity_ = 0;
};

} // namespace kelhost
