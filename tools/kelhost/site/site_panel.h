// One panel of a site as serve runs it: its own channel, driver instance, event feed, watchdog
// and recovery, so nothing one panel's line does reaches another. A port that cannot be opened
// when the panel starts is not the end of it: the panel says why and tries again, at the
// watchdog's period doubling up to its longest retry, as for a silent link; until then its
// looks show the link down.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelhost/site/command_pace.h"
#include "kelhost/config/site_config.h"
#include "kelhost/channel/driver_channel.h"
#include "kelhost/channel/driver_libraries.h"
#include "kelhost/gateway/panel_look.h"
#include "kelhost/channel/link_watchdog.h"
#include "kelhost/channel/log_feed.h"
#include "kelhost/channel/monitor_session.h"

namespace kelhost {

class SitePanel {
  public:
    using Clock = std::chrono::steady_clock;

    // Tries the first start at once. `instance` (0-99) names its driver client and is its own
    // while it runs.
    SitePanel(const DriverLibraries &libraries, LogFeed &log, PanelConfig config, int instance, Clock::time_point now);
    ~SitePanel();
    SitePanel(const SitePanel &) = delete;
    SitePanel &operator=(const SitePanel &) = delete;

    // A look at the panel, named with its name; a try at starting it first, if one is due.
    PanelLook Look(Clock::time_point now);
    // The first try at starting, made before the loop has the panel and off its thread (a reload
    // starts panels beside the loop); what came of it shows in the first look, which says so
    // when `restarted` (the panel ran before with other settings) and the channel started.
    void FirstTry(Clock::time_point now, bool restarted);
    // A start tried now, for a panel that may not wait for its retries (serve --port): false
    // with the reason, `noDevice` when the port leads to no device rather than the driver refusing.
    bool StartNow(std::string &reason, bool &noDevice);

    // A command from a Modbus client (see MonitorSession::WriteTag): refused with the driver's
    // "failed" while the channel is not running, and with kCommandOverPace, whatever the
    // channel does, when it is over the panel's pace (config().commandRate).
    int32_t WriteTag(const std::string &address, uint16_t value, const std::string &source, std::string &text);
    // The pace alone, for a command that may yet be refused for another reason: every command
    // takes its turn first, so refusals of any kind come no faster than the pace allows. False,
    // with `text`, when `what` from `source` is over it (counted as WriteTag's are).
    bool TakePace(const std::string &source, const std::string &what, std::string &text);
    // WriteTag for a command that has taken its turn of the pace already.
    int32_t SendTag(const std::string &address, uint16_t value, const std::string &source, std::string &text);
    // Whether the last look found the channel running and the link heard.
    bool LinkUp() const { return linkUp_.load(); }
    // The commands refused over the pace since the last call; see CommandPace::TakeRefusals.
    bool TakeRefusals(Clock::time_point now, bool whateverTheirAge, CommandRefusals &refusals) {
        return pace_.TakeRefusals(now, whateverTheirAge, refusals);
    }

    // Ends the panel: the feed detached and its last entries taken in a last look, then the
    // channel stopped; commands wait for none of it and are refused from here on. `removed`:
    // the driver's client is gone (or was never made).
    PanelLook Stop(bool &removed);
    // Stop in two halves, for stopping many panels together: the last look and the receive
    // thread asked to stop, then the wait for it and the port closed.
    PanelLook BeginStop();
    bool FinishStop();

    // Its table as it now stands: a copy, since a reload may change it in place meanwhile.
    PanelConfig config() const;
    const std::string &name() const { return name_; }
    int instance() const { return instance_; }

    // Settings a reload changed that need no new line (see SameLine): its commands, unit id,
    // pace, watchdog and longest retry, taken from `next` on the loop's thread. The channel, its
    // image and its feed go on. One line per setting changed, for the print and the journal.
    std::vector<std::string> Update(const PanelConfig &next, Clock::time_point now);

  private:
    // Starts the channel; false with the reason.
    bool TryStart(std::string &reason);
    // A try at starting, if one is due; what came of it waits in notices_ for the next look.
    void TryStartIfDue(Clock::time_point now);

    const DriverLibraries &libraries_;
    LogFeed &log_;
    // Its name and line settings never change; the rest may, in place, under configLock_.
    const std::string name_;
    mutable std::mutex configLock_;
    PanelConfig config_;
    const int instance_;
    WatchdogSettings watchdogSettings_; // the loop's thread alone, once it has the panel
    // Taken before commandLock_, so a refused command never waits for one under way.
    CommandPace pace_;

    // The loop's thread alone, once it has the panel: the retry schedule and the notices for
    // the next look.
    Clock::time_point nextTry_;
    std::chrono::milliseconds retryDelay_;
    std::string lastFailure_;
    bool noDevice_ = false; // the last try found no device at the port
    std::vector<std::string> notices_;

    // Changed under commandLock_, which a command holds while it runs: a stop waits for the
    // command under way, and no command starts on a channel being stopped.
    std::mutex commandLock_;
    bool running_ = false;
    bool stopped_ = false;
    std::atomic<bool> linkUp_{false};
    std::unique_ptr<DriverChannel> channel_;
    std::unique_ptr<LinkWatchdog> watchdog_;
    std::unique_ptr<MonitorSession> session_;
};

} // namespace kelhost
