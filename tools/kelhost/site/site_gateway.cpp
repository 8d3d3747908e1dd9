#include "kelhost/site/site_gateway.h"

#include <algorithm>
#include <set>

namespace kelhost {

bool SamePanel(const PanelConfig &a, const PanelConfig &b) {
    return a.name == b.name && a.port == b.port && a.baud == b.baud && a.dataBits == b.dataBits &&
           a.stopBits == b.stopBits && a.parity == b.parity && a.timeout == b.timeout &&
           a.watchdogSeconds == b.watchdogSeconds && a.retryMaxSeconds == b.retryMaxSeconds &&
           a.unitId == b.unitId && a.commands == b.commands && a.commandRate == b.commandRate;
}

SiteGateway::SiteGateway(const DriverLibraries &libraries, LogFeed &log, ModbusServer &server,
                         SiteCommandDone commandDone, SiteCommandsRefused commandsRefused)
    : libraries_(libraries), log_(log), server_(server), commandDone_(std::move(commandDone)),
      commandsRefused_(std::move(commandsRefused)) {}

SiteGateway::~SiteGateway() {
    bool removed = false;
    StopAll(removed);
}

int SiteGateway::FreeInstance() const {
    std::set<int> taken;
    for (const auto &panel : panels_)
        taken.insert(panel->instance());
    for (int instance = 1; instance < kMostPanels; ++instance)
        if (taken.count(instance) == 0)
            return instance;
    return 0; // the hundredth panel: a site's file holds no more
}

void SiteGateway::StartPanel(const PanelConfig &config) {
    auto panel = std::make_shared<SitePanel>(libraries_, log_, config, FreeInstance(), SitePanel::Clock::now());
    std::weak_ptr<SitePanel> weak = panel;
    SiteCommandDone done = commandDone_;
    server_.ReplaceUnit(static_cast<uint8_t>(config.unitId), config.commands,
                        [weak, done](const std::string &address, uint16_t value, const std::string &source) -> int32_t {
                            std::shared_ptr<SitePanel> held = weak.lock();
                            if (!held)
                                return KEL_RESULT_FAILED;
                            std::string text;
                            const int32_t result = held->WriteTag(address, value, source, text);
                            if (done && result != kCommandOverPace)
                                done(held->config(), address, value, source, result, text);
                            return result;
                        });
    unitByName_[config.name] = config.unitId;
    std::lock_guard<std::mutex> hold(panelsLock_);
    panels_.push_back(std::move(panel));
}

int32_t SiteGateway::Command(const std::string &panelName, const std::string &command, const std::string &source,
                             std::string &status, std::string &text) {
    static const std::map<std::string, std::string> addresses = {
        {"acknowledge", "!A"}, {"silence", "!S"}, {"reset", "!R"}};
    std::shared_ptr<SitePanel> panel;
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        for (const auto &candidate : panels_)
            if (candidate && candidate->config().name == panelName)
                panel = candidate;
    }
    status = "refused";
    const auto address = addresses.find(command);
    if (!panel) {
        text = source + ": " + command + " for " + panelName + " refused: the site has no such panel";
        return KEL_RESULT_REFUSED;
    }
    if (address == addresses.end()) {
        text = panelName + ": " + source + ": \"" + command + "\" refused: the commands are acknowledge, silence and reset";
        return KEL_RESULT_REFUSED;
    }
    if (panel->config().commands.count(command) == 0) {
        text = panelName + ": " + source + ": " + command + " refused: the site's file does not allow it for this panel";
        return KEL_RESULT_REFUSED;
    }
    const int32_t result = panel->WriteTag(address->second, 1, source, text);
    if (result == kCommandOverPace)
        return result;
    status = result == KEL_RESULT_DONE ? "done" : "failed";
    if (commandDone_)
        commandDone_(panel->config(), address->second, 1, source, result, text);
    return result;
}

bool SiteGateway::RefuseCommand(const std::string &panelName, const std::string &command, const std::string &source,
                                const std::string &why, std::string &text) {
    static const std::map<std::string, std::string> addresses = {
        {"acknowledge", "!A"}, {"silence", "!S"}, {"reset", "!R"}};
    text = panelName + ": " + source + ": " + command + " refused: " + why;
    const auto address = addresses.find(command);
    std::shared_ptr<SitePanel> panel;
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        for (const auto &candidate : panels_)
            if (candidate && candidate->config().name == panelName)
                panel = candidate;
    }
    if (!panel || address == addresses.end() || !commandDone_)
        return false;
    commandDone_(panel->config(), address->second, 1, source, KEL_RESULT_REFUSED, text);
    return true;
}

PanelLook SiteGateway::StopPanel(std::size_t at, bool &removed) {
    std::shared_ptr<SitePanel> panel = panels_[at];
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        panels_.erase(panels_.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // The unit goes first, so no new command reaches the panel; one under way is waited for.
    server_.RemoveUnit(static_cast<uint8_t>(panel->config().unitId));
    unitByName_.erase(panel->config().name);
    ReportRefusals(*panel, SitePanel::Clock::now(), true);
    return panel->Stop(removed);
}

void SiteGateway::Begin(const SiteConfig &site) {
    site_ = site;
    for (const PanelConfig &config : site.panels)
        StartPanel(config);
}

std::vector<PanelLook> SiteGateway::LookRound() {
    std::vector<PanelLook> looks;
    looks.reserve(panels_.size());
    const auto now = SitePanel::Clock::now();
    for (const auto &panel : panels_) {
        looks.push_back(panel->Look(now));
        ReportRefusals(*panel, now, false);
    }
    std::vector<StampedLine> lines = log_.TakeNew();
    if (!looks.empty())
        for (StampedLine &line : lines)
            looks.front().logLines.push_back("log " + line.text);
    return looks;
}

void SiteGateway::Apply(const SiteConfig &next, std::vector<PanelLook> &ending, std::vector<std::string> &notes) {
    std::map<std::string, const PanelConfig *> wanted;
    for (const PanelConfig &config : next.panels)
        wanted[config.name] = &config;
    std::set<std::string> keep;
    for (std::size_t at = 0; at < panels_.size();) {
        const PanelConfig &running = panels_[at]->config();
        auto found = wanted.find(running.name);
        if (found != wanted.end() && SamePanel(running, *found->second)) {
            keep.insert(running.name);
            ++at;
            continue;
        }
        const std::string name = running.name;
        bool removed = false;
        ending.push_back(StopPanel(at, removed));
        notes.push_back("site: panel " + name + (found == wanted.end() ? " removed" : " changed") + ": stopped" +
                        (removed ? "" : " (its receive thread did not end in time)"));
    }
    // The new order is the file's: untouched panels keep their channels, and take their places.
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        std::vector<std::shared_ptr<SitePanel>> kept = std::move(panels_);
        panels_.clear();
        for (const PanelConfig &config : next.panels)
            for (auto &panel : kept)
                if (keep.count(config.name) != 0 && panel && panel->config().name == config.name)
                    panels_.push_back(std::move(panel));
    }
    for (const PanelConfig &config : next.panels) {
        if (keep.count(config.name) != 0)
            continue;
        const bool wasThere = std::any_of(site_.panels.begin(), site_.panels.end(),
                                          [&](const PanelConfig &old) { return old.name == config.name; });
        StartPanel(config);
        notes.push_back("site: panel " + config.name + (wasThere ? " changed: started again" : " added: started") +
                        " as unit " + std::to_string(config.unitId));
    }
    if (next.name != site_.name || next.modbus != site_.modbus || next.journal != site_.journal ||
        next.keepDays != site_.keepDays)
        notes.push_back("site: the [site] table changed; its name, Modbus address, journal and keep_days take "
                        "effect at the next start");
    if (!(next.mqtt == site_.mqtt))
        notes.push_back("site: the [mqtt] table changed; it takes effect at the next start");
    SiteConfig applied = next;
    applied.name = site_.name;
    applied.modbus = site_.modbus;
    applied.modbusAddress = site_.modbusAddress;
    applied.modbusPort = site_.modbusPort;
    applied.journal = site_.journal;
    applied.keepDays = site_.keepDays;
    applied.mqtt = site_.mqtt;
    site_ = std::move(applied);
    if (notes.empty())
        notes.push_back("site: read again; nothing changed");
}

std::vector<PanelLook> SiteGateway::StopAll(bool &allRemoved) {
    std::vector<PanelLook> last;
    allRemoved = true;
    // Every panel is asked to stop before any is waited for: their receive threads' pauses
    // pass together, so a site stops in about a second whatever its size.
    std::vector<std::shared_ptr<SitePanel>> stopping;
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        stopping = std::move(panels_);
        panels_.clear();
    }
    for (const auto &panel : stopping) {
        server_.RemoveUnit(static_cast<uint8_t>(panel->config().unitId));
        unitByName_.erase(panel->config().name);
        ReportRefusals(*panel, SitePanel::Clock::now(), true);
        last.push_back(panel->BeginStop());
    }
    for (const auto &panel : stopping)
        allRemoved = panel->FinishStop() && allRemoved;
    return last;
}

void SiteGateway::ReportRefusals(SitePanel &panel, SitePanel::Clock::time_point now, bool whateverTheirAge) {
    CommandRefusals refusals;
    if (panel.TakeRefusals(now, whateverTheirAge, refusals) && commandsRefused_)
        commandsRefused_(panel.config(), refusals);
}

int SiteGateway::UnitOf(const std::string &panelName) const {
    auto found = unitByName_.find(panelName);
    return found == unitByName_.end() ? 0 : found->second;
}

} // namespace kelhost
