/*
 * Runs a site's panels together: one SitePanel per panel in the file's order, each served on the
 * shared ModbusServer under its unit id, with client writes and named commands routed to it and
 * their outcomes sent to the commandDone callback. LookRound gathers every panel's look, folds it
 * into the panel's picture and adds waiting notices and log lines. Apply compares a new file with
 * what runs: panels on the same line change in place, the rest lose their unit and go to a
 * SiteReload that stops and starts them beside the loop. FollowReload and FinishReload then
 * collect that reload's results. panels_ and unitByName_ sit under panelsLock_ because Modbus
 * writer threads look panels up.
 */
#include "kelhost/site/site_gateway.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "kelhost/model/clock_text.h"
#include "kelhost/model/panel_commands.h"

namespace kelhost {

// The name is part of the match, so a renamed panel never counts as the same line: Apply stops the
// old name and starts the new one.
bool SameLine(const PanelConfig &a, const PanelConfig &b) {
    return a.name == b.name && a.port == b.port && a.baud == b.baud && a.dataBits == b.dataBits &&
           a.stopBits == b.stopBits && a.parity == b.parity && a.timeout == b.timeout;
}

namespace {

// When this also holds, Apply leaves the panel untouched; when only SameLine holds, the differing
// watchdog, retry, unit, commands or rate go through Update in place.
bool SameSettings(const PanelConfig &a, const PanelConfig &b) {
    return SameLine(a, b) && a.watchdogSeconds == b.watchdogSeconds && a.retryMaxSeconds == b.retryMaxSeconds &&
           a.unitId == b.unitId && a.commands == b.commands && a.commandRate == b.commandRate;
}

} // namespace

SiteGateway::SiteGateway(const DriverLibraries &libraries, LogFeed &log, ModbusServer &server,
                         SiteCommandDone commandDone, SiteCommandsRefused commandsRefused)
    : libraries_(libraries), log_(log), server_(server), commandDone_(std::move(commandDone)),
      commandsRefused_(std::move(commandsRefused)) {
    // A write the server refused is the panel's refused command, recorded as every other is.
    server_.OnWriteRefused([this](uint8_t unitId, const std::string &source, const std::string &what,
                                  const std::string &address, uint16_t value, const std::string &why) {
        // The lookup goes from unit id through unitByName_ to a running SitePanel, so a unit
        // served by ServeRestarting finds no panel and its refusal goes to the log alone.
        std::shared_ptr<SitePanel> panel = PanelServedAs(unitId);
        const std::string name = panel ? panel->name() : "unit " + std::to_string(unitId);
        const std::string text = PanelLine(name, source + ": " + what + " refused: " + why);
        if (!panel || !commandDone_) {
            log_.Add("kelhost: " + text);
            return;
        }
        commandDone_(panel->config(), address, value, source, KEL_RESULT_REFUSED, text);
    });
}

// Returns a shared_ptr, so a caller keeps the panel alive after the lock is released, even if a
// reload drops it from panels_ meanwhile.
std::shared_ptr<SitePanel> SiteGateway::PanelNamed(const std::string &name) const {
    std::lock_guard<std::mutex> hold(panelsLock_);
    for (const auto &candidate : panels_)
        if (candidate && candidate->name() == name)
            return candidate;
    return nullptr;
}

// Null when the unit is not mapped, or when its name has no running SitePanel, as for a panel
// whose line is starting again.
std::shared_ptr<SitePanel> SiteGateway::PanelServedAs(int unitId) const {
    std::lock_guard<std::mutex> hold(panelsLock_);
    for (const auto &[name, unit] : unitByName_)
        if (unit == unitId)
            for (const auto &candidate : panels_)
                if (candidate && candidate->name() == name)
                    return candidate;
    return nullptr;
}

SiteGateway::~SiteGateway() {
    bool removed = false;
    // The allRemoved answer is not needed here; StopAll also stops a reload under way.
    StopAll(removed);
}

// Instances held by running panels and those kept for receive threads that did not end are all
// taken; LowestFreeInstance chooses from what remains.
int SiteGateway::FreeInstance() const {
    std::set<int> taken = keptInstances_;
    for (const auto &panel : panels_)
        taken.insert(panel->instance());
    return LowestFreeInstance(taken);
}

void SiteGateway::ServeUnit(const std::shared_ptr<SitePanel> &panel, const InputRegisters *shown) {
    const PanelConfig config = panel->config();
    // The handler holds only a weak_ptr, so the server's copy of it does not keep a stopped panel
    // alive; once the panel is gone every write answers KEL_RESULT_FAILED.
    std::weak_ptr<SitePanel> weak = panel;
    SiteCommandDone done = commandDone_;
    server_.ReplaceUnit(
        static_cast<uint8_t>(config.unitId), config.commands,
        [weak, done](const std::string &address, uint16_t value, const std::string &source) -> int32_t {
            std::shared_ptr<SitePanel> held = weak.lock();
            if (!held)
                return KEL_RESULT_FAILED;
            std::string text;
            const int32_t result = held->WriteTag(address, value, source, text);
            // A write over the panel's pace is not reported here: the panel counts it and
            // ReportRefusals says it later, at most once a second.
            if (done && result != kCommandOverPace)
                done(held->config(), address, value, source, result, text);
            return result;
        },
        shown);
    // The mapping is written after the unit is served, under the lock, because PanelServedAs and
    // UnitOf read it from other threads.
    std::lock_guard<std::mutex> hold(panelsLock_);
    unitByName_[config.name] = config.unitId;
}

// The config is captured by value, so while no SitePanel exists the unit answers as the new file
// names it; every write fails and is reported as not sent.
void SiteGateway::ServeRestarting(const PanelConfig &config, const InputRegisters *shown) {
    SiteCommandDone done = commandDone_;
    server_.ReplaceUnit(
        static_cast<uint8_t>(config.unitId), config.commands,
        [config, done](const std::string &address, uint16_t value, const std::string &source) -> int32_t {
            if (done)
                done(config, address, value, source, KEL_RESULT_FAILED,
                     PanelLine(config.name, source + " wrote " + address + " = " + std::to_string(value) +
                                                ": not sent, the panel's channel is starting again"));
            return KEL_RESULT_FAILED;
        },
        shown);
    std::lock_guard<std::mutex> hold(panelsLock_);
    unitByName_[config.name] = config.unitId;
}

void SiteGateway::StartPanel(const PanelConfig &config) {
    // An instance fixed in the file wins; a negative one means the lowest that is free.
    const int instance = config.instance >= 0 ? config.instance : FreeInstance();
    auto panel = std::make_shared<SitePanel>(libraries_, log_, config, instance, SitePanel::Clock::now());
    // The unit is served before the panel joins panels_.
    ServeUnit(panel);
    std::lock_guard<std::mutex> hold(panelsLock_);
    panels_.push_back(std::move(panel));
}

int32_t SiteGateway::Command(const std::string &panelName, const std::string &command, const std::string &source,
                             std::string &status, std::string &text, bool &told) {
    std::shared_ptr<SitePanel> panel = PanelNamed(panelName);
    // Status starts as "refused" and told as false, so each early return below leaves both set.
    status = "refused";
    told = false;
    const PanelCommand *known = CommandNamed(command);
    if (!panel) {
        text = source + ": " + command + " for " + panelName + " refused: the site has no such panel";
        // For an unknown panel the site-wide nowhere_ pace decides: within it KEL_RESULT_REFUSED
        // and the caller prints text; past it kCommandOverPace and the refusal is only counted.
        return nowhere_.Take(source, SitePanel::Clock::now()) ? KEL_RESULT_REFUSED : kCommandOverPace;
    }
    // Every command takes its turn before anything else is asked of it, so no stream of
    // refusals comes faster than the pace either.
    if (!panel->TakePace(source, command, text))
        return kCommandOverPace;
    const PanelConfig config = panel->config();
    std::string why;
    // The first reason that applies wins: an unknown command, then one the file does not allow,
    // then a link that is down.
    if (known == nullptr)
        why = "the commands are " + CommandNamesText("and");
    else if (config.commands.count(command) == 0)
        why = "the site's file does not allow it for this panel";
    else if (!panel->LinkUp())
        why = "the panel's link is down; nothing is sent";
    if (!why.empty()) {
        text = PanelLine(panelName, source + ": \"" + command + "\" refused: " + why);
        told = commandDone_ != nullptr;
        if (told)
            commandDone_(config, known == nullptr ? "" : known->address, 1, source, KEL_RESULT_REFUSED, text);
        return KEL_RESULT_REFUSED;
    }
    // Every named command is sent as the value 1 written to its address.
    const int32_t result = panel->SendTag(known->address, 1, source, text);
    // Any result other than KEL_RESULT_DONE is reported as "failed".
    status = result == KEL_RESULT_DONE ? "done" : "failed";
    if (commandDone_)
        commandDone_(config, known->address, 1, source, result, text);
    told = commandDone_ != nullptr;
    return result;
}

bool SiteGateway::RefuseCommand(const std::string &panelName, const std::string &command, const std::string &source,
                                const std::string &why, std::string &text) {
    // Returns true when the refusal was recorded or counted, false when the caller must print
    // `text` itself.
    text = PanelLine(panelName, source + ": " + command + " refused: " + why);
    const PanelCommand *known = CommandNamed(command);
    std::shared_ptr<SitePanel> panel = PanelNamed(panelName);
    if (!panel)
        return !nowhere_.Take(source, SitePanel::Clock::now()); // over it: counted, said once a second
    if (!panel->TakePace(source, command, text))
        return true; // counted with the panel's refusals over its pace
    // An unknown command has no address to record against, and without a callback nothing records
    // it; the caller prints the line.
    if (known == nullptr || !commandDone_)
        return false;
    commandDone_(panel->config(), known->address, 1, source, KEL_RESULT_REFUSED, text);
    return true;
}

void SiteGateway::Begin(const SiteConfig &site, const std::map<std::string, PanelStartState> &start) {
    // Each panel's picture and waiting notices are set before StartPanel, so its first look
    // carries them; a panel missing from `start` begins with an empty picture.
    site_ = site;
    for (const PanelConfig &config : site.panels) {
        auto found = start.find(config.name);
        if (found != start.end()) {
            pictures_[config.name].Restore(found->second.restored);
            pending_[config.name] = found->second.notices;
        }
        StartPanel(config);
    }
}

bool SiteGateway::StartNow(std::string &reason, bool &noDevice) {
    // Stops at the first failure; the panels before it stay started, and reason and noDevice come
    // from the one that failed.
    for (const auto &panel : panels_)
        if (!panel->StartNow(reason, noDevice))
            return false;
    return true;
}

void SiteGateway::Picture(std::vector<PanelLook> &looks, const std::set<std::string> &lastLooks) {
    // One time stamp for the whole round, so every picture applied in it carries the same time.
    const std::string time = UtcClockText();
    for (PanelLook &look : looks) {
        auto waiting = pending_.find(look.name);
        // Waiting notices join the panel's next look once, then are erased.
        if (waiting != pending_.end()) {
            look.linkNotices.insert(look.linkNotices.end(), waiting->second.begin(), waiting->second.end());
            pending_.erase(waiting);
        }
        PanelPicture &picture = pictures_[look.name];
        picture.Apply(look, time);
        // Only a last look of a stopped panel goes on; since last looks come first in `looks`,
        // restoredWords is set before LookRound builds the restart notice.
        if (lastLooks.count(look.name) == 0)
            continue;
        // Its line starts again with an empty image: what it showed stays, restored.
        for (Restarting &panel : restarting_)
            if (panel.name == look.name)
                panel.restoredWords = picture.RestoreServed();
    }
}

std::vector<PanelLook> SiteGateway::LookRound() {
    std::vector<PanelLook> looks;
    // Looks come in three parts: a reload's last looks, then the running panels, then the
    // placeholders of restarting panels.
    looks.reserve(panels_.size() + restarting_.size());
    // The stopped panels' last looks come first: what they hold came before this round.
    std::set<std::string> lastLooks;
    if (reload_)
        FollowReload(looks, lastLooks);
    const auto now = SitePanel::Clock::now();
    for (const auto &panel : panels_) {
        looks.push_back(panel->Look(now));
        ReportRefusals(*panel, now, false);
    }
    const std::size_t shownFrom = looks.size();
    for (Restarting &panel : restarting_) {
        // A restarting panel gets no placeholder until its last look is in, so its image never
        // goes ahead of what it last showed.
        if (!panel.stopped)
            continue;
        looks.push_back(panel.shown);
    }
    Picture(looks, lastLooks);
    // A restarting panel's first look says why its link is down, once its words are restored.
    for (std::size_t i = shownFrom; i < looks.size(); ++i)
        for (Restarting &panel : restarting_)
            if (panel.name == looks[i].name && !panel.told) {
                looks[i].linkNotices.push_back(
                    "restarting: the site's file changed its line settings; the link is down until its channel "
                    "starts again; its " +
                    std::to_string(panel.restoredWords) +
                    " words not zero stay served, restored, until the panel confirms them");
                panel.told = true;
            }
    CommandRefusals nowhere;
    // Commands for panels the site lacks are summed as one note a round, once they are due.
    if (nowhere_.TakeRefusals(now, false, nowhere))
        notes_.push_back("site: " + RefusalsText(nowhere, nowhere_.perSecond()) +
                         " for panels the site does not have; from " + nowhere.sources);
    std::vector<StampedLine> lines = log_.TakeNew();
    // All log lines go with the first look; with no look in the round they are taken and dropped.
    if (!looks.empty())
        for (StampedLine &line : lines)
            looks.front().logLines.push_back("log " + line.text);
    return looks;
}

void SiteGateway::FollowReload(std::vector<PanelLook> &looks, std::set<std::string> &lastLooks) {
    // Done is read first: a reload that is done has handed over every last look before.
    const bool done = reload_->Done();
    // Each last look goes out in this round and, for a changed panel, becomes its placeholder:
    // before set to after so it shows no change, link and port off, records, changes, notices and
    // log lines cleared.
    for (PanelLook &last : reload_->TakeLastLooks()) {
        for (Restarting &panel : restarting_)
            if (panel.name == last.name) {
                // Its looks until it starts again: the image it had, the link down, nothing new.
                panel.stopped = true;
                panel.shown = last;
                panel.shown.before = last.after;
                panel.shown.linkOk = false;
                panel.shown.portOpen = false;
                panel.shown.records.clear();
                panel.shown.changes.clear();
                panel.shown.linkNotices.clear();
                panel.shown.logLines.clear();
            }
        // Marks the name so Picture counts the words it keeps restored.
        lastLooks.insert(last.name);
        looks.push_back(std::move(last));
    }
    if (done)
        FinishReload();
}

void SiteGateway::FinishReload() {
    // Done was true when FollowReload called this, so the wait joins the reload's work.
    reload_->Wait();
    const std::vector<std::string> &slow = reload_->slowStops();
    // Instances of threads that did not end join keptInstances_ and are never given again.
    keptInstances_.insert(reload_->keptInstances().begin(), reload_->keptInstances().end());
    for (const auto &[name, how] : reloadStops_)
        notes_.push_back("site: panel " + name + " " + how + ": stopped" +
                         (std::find(slow.begin(), slow.end(), name) == slow.end()
                              ? ""
                              : " (its receive thread did not end in time)"));
    std::vector<std::shared_ptr<SitePanel>> started = reload_->TakeStarted();
    for (const auto &panel : started) {
        const PanelConfig config = panel->config();
        const bool restarted = std::any_of(restarting_.begin(), restarting_.end(),
                                           [&](const Restarting &r) { return r.name == config.name; });
        // A restarted panel's unit goes on showing its last image and restored words.
        InputRegisters shown{};
        // A restarted panel's unit was served by ServeRestarting; its current registers are
        // carried over so reads keep its last image until its first look.
        const bool showing = restarted && server_.UnitRegisters(static_cast<uint8_t>(config.unitId), shown);
        ServeUnit(panel, showing ? &shown : nullptr);
        notes_.push_back("site: panel " + config.name + (restarted ? " changed: started again" : " added: started") +
                         " as unit " + std::to_string(config.unitId));
    }
    // The new order is the file's: the panels that stayed and the ones started take their places.
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        std::vector<std::shared_ptr<SitePanel>> running = std::move(panels_);
        running.insert(running.end(), started.begin(), started.end());
        panels_.clear();
        // site_.panels already holds the new file (Apply set it), so the panels kept and the ones
        // started land in its order; a name without a panel is skipped.
        for (const PanelConfig &config : site_.panels)
            for (auto &panel : running)
                if (panel && panel->name() == config.name)
                    panels_.push_back(std::move(panel));
    }
    // A panel no longer in the file leaves nothing behind.
    for (auto picture = pictures_.begin(); picture != pictures_.end();)
        picture = std::any_of(site_.panels.begin(), site_.panels.end(),
                              [&](const PanelConfig &config) { return config.name == picture->first; })
                      ? std::next(picture)
                      : pictures_.erase(picture);
    // Clearing reload_ ends Reloading(), so Apply may run again.
    reload_.reset();
    restarting_.clear();
    reloadStops_.clear();
}

void SiteGateway::Apply(const SiteConfig &next, std::vector<std::string> &notes) {
    // The pointers aim into `next.panels` and are used only while Apply runs.
    std::map<std::string, const PanelConfig *> wanted;
    for (const PanelConfig &config : next.panels)
        wanted[config.name] = &config;
    std::set<std::string> keep;
    // Starts from the kept instances and gains each panel kept on its line, so the reload's new
    // panels take none of them.
    std::set<int> taken = keptInstances_;
    std::vector<std::shared_ptr<SitePanel>> stopping;
    std::vector<std::pair<std::shared_ptr<SitePanel>, const PanelConfig *>> updating;
    std::vector<const PanelConfig *> restartingNow;
    // What each moving unit answers now: a unit that changes id or commands, or whose panel's line
    // starts again, goes on showing it.
    std::map<std::string, InputRegisters> shown;
    const auto now = SitePanel::Clock::now();
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        for (const auto &panel : panels_) {
            const PanelConfig running = panel->config();
            auto found = wanted.find(running.name);
            // False both for a panel removed and for one whose line changed.
            const bool sameLine = found != wanted.end() && SameLine(running, *found->second);
            if (sameLine) {
                keep.insert(running.name);
                taken.insert(panel->instance());
                if (SameSettings(running, *found->second))
                    continue;
                updating.emplace_back(panel, found->second);
                // Unit id and commands unchanged: the unit stays served as it is; otherwise the
                // panel falls through and its unit is taken away for now.
                if (running.unitId == found->second->unitId && running.commands == found->second->commands)
                    continue;
            } else {
                reloadStops_.emplace_back(running.name, found == wanted.end() ? "removed" : "changed");
                stopping.push_back(panel);
                if (found != wanted.end())
                    restartingNow.push_back(found->second);
            }
            // Registers are saved only for a panel still in the new file, to show again when its
            // unit comes back.
            if (found != wanted.end()) {
                InputRegisters registers{};
                if (server_.UnitRegisters(static_cast<uint8_t>(running.unitId), registers))
                    shown[running.name] = registers;
            }
            // Its unit goes first, so no new command reaches a channel that stops; every moving
            // unit goes before any comes back, so two panels may trade unit ids.
            server_.RemoveUnit(static_cast<uint8_t>(running.unitId));
            unitByName_.erase(running.name);
        }
    }
    auto shownFor = [&](const std::string &name) -> const InputRegisters * {
        auto found = shown.find(name);
        return found == shown.end() ? nullptr : &found->second;
    };
    bool changed = !stopping.empty();
    // Example: only the unit id goes from 3 to 5; Update applies it, ServeUnit serves unit 5
    // showing what unit 3 showed, and the note and the next look both say so.
    for (const auto &[panel, config] : updating) {
        const PanelConfig was = panel->config();
        std::vector<std::string> what = panel->Update(*config, now);
        if (was.unitId != config->unitId || was.commands != config->commands)
            ServeUnit(panel, shownFor(config->name));
        std::string text;
        for (const std::string &one : what)
            text += (text.empty() ? "" : "; ") + one;
        notes.push_back("site: panel " + config->name + " changed in place: " + text +
                        "; its channel, image and feed go on");
        pending_[config->name].push_back("settings changed in place: " + text);
        changed = true;
    }
    // A panel whose line starts again stays served meanwhile, as its unit in the new file.
    for (const PanelConfig *config : restartingNow)
        ServeRestarting(*config, shownFor(config->name));
    // What the stopping panels refused over their pace is said before they go.
    for (const auto &panel : stopping)
        ReportRefusals(*panel, now, true);
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        // panels_ is rebuilt with the kept panels alone, in the new order; the stopping ones live
        // on in `stopping` until the reload takes them.
        std::vector<std::shared_ptr<SitePanel>> kept = std::move(panels_);
        panels_.clear();
        for (const PanelConfig &config : next.panels)
            for (auto &panel : kept)
                if (panel && keep.count(panel->name()) != 0 && panel->name() == config.name)
                    panels_.push_back(std::move(panel));
    }
    std::vector<PanelStart> starting;
    for (const PanelConfig &config : next.panels) {
        if (keep.count(config.name) != 0)
            continue;
        // A name the old file had is a restart and gets a Restarting entry; a new name is simply
        // added.
        const bool wasThere = std::any_of(site_.panels.begin(), site_.panels.end(),
                                          [&](const PanelConfig &old) { return old.name == config.name; });
        starting.push_back({config, wasThere});
        if (wasThere)
            restarting_.push_back({config.name, false, false, 0, {}});
    }
    if (!stopping.empty() || !starting.empty()) {
        changed = true;
        notes.push_back("site: reloading: " + std::to_string(stopping.size()) + " panel" +
                        (stopping.size() == 1 ? "" : "s") + " to stop and " +
                        std::to_string(starting.size()) + " to start, beside the " +
                        std::to_string(panels_.size()) + " that run on");
        // A reload is made only when something stops or starts; else reload_ stays null and
        // Reloading() false.
        reload_ = std::make_unique<SiteReload>(libraries_, log_, std::move(stopping), std::move(starting),
                                               std::move(taken));
    }
    if (next.name != site_.name || next.modbus != site_.modbus || next.journal != site_.journal ||
        next.keepDays != site_.keepDays) {
        changed = true;
        notes.push_back("site: the [site] table changed; its name, Modbus address, journal and keep_days take "
                        "effect at the next start");
    }
    if (!(next.mqtt == site_.mqtt)) {
        changed = true;
        notes.push_back("site: the [mqtt] table changed; it takes effect at the next start");
    }
    // The applied config keeps the running [site] and [mqtt] values, so site() tells what runs,
    // while its panels are the new file's.
    SiteConfig applied = next;
    applied.name = site_.name;
    applied.modbus = site_.modbus;
    applied.modbusAddress = site_.modbusAddress;
    applied.modbusPort = site_.modbusPort;
    applied.journal = site_.journal;
    applied.keepDays = site_.keepDays;
    applied.mqtt = site_.mqtt;
    site_ = std::move(applied);
    if (!changed)
        notes.push_back("site: read again; nothing changed");
}

std::vector<PanelLook> SiteGateway::StopAll(bool &allRemoved) {
    std::vector<PanelLook> last;
    allRemoved = true;
    // A panel a reload has not started yet is not started only to be stopped.
    if (reload_)
        reload_->Abandon();
    // Every panel is asked to stop before any is waited for: their receive threads' pauses
    // pass together, so a site stops in about a second whatever its size.
    std::vector<std::shared_ptr<SitePanel>> stopping;
    {
        std::lock_guard<std::mutex> hold(panelsLock_);
        stopping = std::move(panels_);
        panels_.clear();
        for (const auto &panel : stopping) {
            // Units go under the lock before any stop, so no new command reaches a channel that is
            // stopping.
            server_.RemoveUnit(static_cast<uint8_t>(panel->config().unitId));
            unitByName_.erase(panel->config().name);
        }
    }
    for (const auto &panel : stopping) {
        ReportRefusals(*panel, SitePanel::Clock::now(), true);
        // BeginStop only asks; each panel's last look is kept for the caller.
        last.push_back(panel->BeginStop());
    }
    // A reload's own stops end beside these; what it started before it was told stops with them.
    if (reload_) {
        reload_->Wait();
        for (PanelLook &look : reload_->TakeLastLooks())
            last.push_back(std::move(look));
        // A reload stop whose thread did not end means some driver client is still there.
        allRemoved = allRemoved && reload_->slowStops().empty();
        // Panels the reload had started before it was abandoned are stopped with the rest.
        for (auto &panel : reload_->TakeStarted()) {
            last.push_back(panel->BeginStop());
            stopping.push_back(std::move(panel));
        }
        reload_.reset();
        restarting_.clear();
        reloadStops_.clear();
    }
    for (const auto &panel : stopping)
        allRemoved = panel->FinishStop() && allRemoved;
    return last;
}

void SiteGateway::ReportRefusals(SitePanel &panel, SitePanel::Clock::time_point now, bool whateverTheirAge) {
    CommandRefusals refusals;
    // The callback is called only when the panel had refusals to report.
    if (panel.TakeRefusals(now, whateverTheirAge, refusals) && commandsRefused_)
        commandsRefused_(panel.config(), refusals);
}

int SiteGateway::UnitOf(const std::string &panelName) const {
    std::lock_guard<std::mutex> hold(panelsLock_);
    auto found = unitByName_.find(panelName);
    // Also true of a panel whose line is starting again, as ServeRestarting records its unit too.
    return found == unitByName_.end() ? 0 : found->second;
}

std::set<std::string> SiteGateway::CommandsOf(const std::string &panelName) const {
    const std::shared_ptr<SitePanel> panel = PanelNamed(panelName);
    // Only running panels count: a panel whose line is starting again gives an empty set, though
    // its unit stays served.
    return panel ? panel->config().commands : std::set<std::string>();
}

} // namespace kelhost
