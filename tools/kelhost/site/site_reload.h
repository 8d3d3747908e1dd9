// One reload's stops and starts, on a thread of their own beside the look loop, which goes on
// looking at every other panel meanwhile. Every panel that goes is asked to stop before any is
// waited for, so their receive threads' pauses pass together; once every one has stopped, and
// so let go of its port and its driver instance, the panels that come make their first try at
// starting. The loop takes the stopped panels' last looks as they come, and the started panels
// once the thread is done.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelhost/config/site_config.h"
#include "kelhost/channel/driver_libraries.h"
#include "kelhost/gateway/panel_look.h"
#include "kelhost/channel/log_feed.h"
#include "kelhost/site/site_panel.h"

namespace kelhost {

// The lowest driver instance (1-99) not in `taken`; 0 when every one is.
int LowestFreeInstance(const std::set<int> &taken);

struct PanelStart {
    PanelConfig config;
    bool restarted = false; // the panel ran before with other settings
};

class SiteReload {
  public:
    // `takenInstances`: those the panels that stay hold, never given to a panel started here.
    SiteReload(const DriverLibraries &libraries, LogFeed &log,
               std::vector<std::shared_ptr<SitePanel>> stopping, std::vector<PanelStart> starting,
               std::set<int> takenInstances);
    ~SiteReload(); // abandons what has not started and waits
    SiteReload(const SiteReload &) = delete;
    SiteReload &operator=(const SiteReload &) = delete;

    // The stopped panels' last looks since the last call, in the order they were taken.
    std::vector<PanelLook> TakeLastLooks();
    // Every stop has ended and every start been tried (or abandoned); each last look is in by then.
    bool Done() const { return done_.load(std::memory_order_acquire); }
    // No panel starts from now on: the site is stopping, and would only stop it again.
    void Abandon() { abandoned_.store(true); }
    void Wait();

    // After Wait. The panels whose receive thread did not end in time, and the driver instances
    // they keep: a thread that may still run holds its instance for good.
    const std::vector<std::string> &slowStops() const { return slowStops_; }
    const std::set<int> &keptInstances() const { return keptInstances_; }
    // The panels started (or retrying), in the order they were given; the loop looks at them now.
    std::vector<std::shared_ptr<SitePanel>> TakeStarted() { return std::move(started_); }

  private:
    void Run();

    const DriverLibraries &libraries_;
    LogFeed &log_;
    std::vector<std::shared_ptr<SitePanel>> stopping_;
    const std::vector<PanelStart> starting_;
    std::set<int> taken_;

    std::mutex lastLooksLock_;
    std::vector<PanelLook> lastLooks_;
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> done_{false};
    // The thread's alone until Done.
    std::vector<std::string> slowStops_;
    std::set<int> keptInstances_;
    std::vector<std::shared_ptr<SitePanel>> started_;

    std::thread thread_; // last: it starts once everything above is made
};

} // namespace kelhost
