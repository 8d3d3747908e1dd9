#include "kelhost/site/site_reload.h"

namespace kelhost {

int LowestFreeInstance(const std::set<int> &taken) {
    for (int instance = 1; instance < kMostPanels; ++instance)
        if (taken.count(instance) == 0)
            return instance;
    return 0; // the hundredth panel: a site's file holds no more
}

SiteReload::SiteReload(const DriverLibraries &libraries, LogFeed &log,
                       std::vector<std::shared_ptr<SitePanel>> stopping, std::vector<PanelStart> starting,
                       std::set<int> takenInstances)
    : libraries_(libraries), log_(log), stopping_(std::move(stopping)), starting_(std::move(starting)),
      taken_(std::move(takenInstances)), thread_([this] { Run(); }) {}

SiteReload::~SiteReload() {
    Abandon();
    Wait();
}

void SiteReload::Wait() {
    if (thread_.joinable())
        thread_.join();
}

std::vector<PanelLook> SiteReload::TakeLastLooks() {
    std::lock_guard<std::mutex> hold(lastLooksLock_);
    return std::move(lastLooks_);
}

void SiteReload::Run() {
    // A stop may wait for a command under way on its panel: here, not on the loop's thread.
    for (const auto &panel : stopping_) {
        PanelLook last = panel->BeginStop();
        std::lock_guard<std::mutex> hold(lastLooksLock_);
        lastLooks_.push_back(std::move(last));
    }
    for (const auto &panel : stopping_)
        if (!panel->FinishStop()) {
            slowStops_.push_back(panel->config().name);
            keptInstances_.insert(panel->instance());
        }
    stopping_.clear(); // stopped: what is left of them goes here, not on the loop's thread
    taken_.insert(keptInstances_.begin(), keptInstances_.end());
    for (const PanelStart &start : starting_) {
        if (abandoned_.load())
            break;
        const int instance = LowestFreeInstance(taken_);
        taken_.insert(instance);
        auto panel =
            std::make_shared<SitePanel>(libraries_, log_, start.config, instance, SitePanel::Clock::now());
        panel->FirstTry(SitePanel::Clock::now(), start.restarted);
        started_.push_back(std::move(panel));
    }
    done_.store(true, std::memory_order_release);
}

} // namespace kelhost
