// A site's panels as one serve runs them: each panel its own SitePanel, served on the site's
// Modbus server as the unit its file names, and looked at in the file's order. Reading the file
// again changes only what changed: a panel added starts, one removed stops, one whose line
// settings changed stops and starts again; any other change (commands, unit id, pace, watchdog)
// takes effect in place, its channel, image and feed going on. The stops and starts run beside
// the look loop (site_reload.h), so the other panels' looks go on while they last.
//
// Every look leaves here as the panel's picture (panel_picture.h): words known from before a
// restart of serve, or of a panel's line, stay served, marked restored, until the panel confirms
// them, so no output ever shows a standing alarm as gone because serve was not listening.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelhost/config/site_config.h"
#include "kelhost/gateway/panel_look.h"
#include "kelhost/gateway/panel_picture.h"
#include "kelhost/modbus/modbus_server.h"
#include "kelhost/site/site_panel.h"
#include "kelhost/site/site_reload.h"

namespace kelhost {

// What a command from a Modbus client did, for the printer and the journal: called on the
// client's thread once the driver has answered. Not called for a command over the panel's
// pace: those come together, at most once a second, to SiteCommandsRefused.
using SiteCommandDone = std::function<void(const PanelConfig &panel, const std::string &address, uint16_t value,
                                           const std::string &source, int32_t result, const std::string &text)>;
// The commands a panel refused over its pace in about the last second, on the loop's thread.
using SiteCommandsRefused = std::function<void(const PanelConfig &panel, const CommandRefusals &refusals)>;

// Whether two panel tables name the same panel on the same line: name, port, baud, data bits,
// stop bits, parity and read timeout. Only a change of these needs the channel started again.
bool SameLine(const PanelConfig &a, const PanelConfig &b);

// What a panel starts with: the words known from before (restored until the panel confirms
// them), and lines its first look says (what was restored, the time serve was not running).
struct PanelStartState {
    KnownWords restored;
    std::vector<std::string> notices;
};

class SiteGateway {
  public:
    SiteGateway(const DriverLibraries &libraries, LogFeed &log, ModbusServer &server, SiteCommandDone commandDone,
                SiteCommandsRefused commandsRefused = {});
    ~SiteGateway(); // stops every panel
    SiteGateway(const SiteGateway &) = delete;
    SiteGateway &operator=(const SiteGateway &) = delete;

    // Starts (or begins to retry) every panel of `site` and serves each on its unit, each with
    // what `start` holds for it by name. Once.
    void Begin(const SiteConfig &site, const std::map<std::string, PanelStartState> &start = {});
    // Each panel's channel started at once rather than at its first look, for a site that may not
    // wait for retries (serve --port); false at the first that fails, with the reason, and
    // `noDevice` when its port leads to no device.
    bool StartNow(std::string &reason, bool &noDevice);

    // A look at every panel, in the file's order; the driver's log lines since the last round
    // go with the first. While a reload runs: the last looks of the panels it stopped, first,
    // and a look at each panel it restarts (the link down, the first look saying why); once it
    // is done, the panels it started join the round and their units are served. Each panel's
    // refusals over its pace are reported once a second old.
    std::vector<PanelLook> LookRound();

    // Begins to bring the running site to `next` and returns at once: panels removed or changed
    // are no longer served nor looked at, and stop beside the loop, then panels added or changed
    // start (LookRound takes what comes of it). Lines in `notes` say what begins, and what of
    // the [site] table waits for a restart. Not while Reloading.
    void Apply(const SiteConfig &next, std::vector<std::string> &notes);
    // A reload's stops and starts are under way.
    bool Reloading() const { return reload_ != nullptr; }
    // Lines on what a reload did, since the last call: each panel stopped and started.
    std::vector<std::string> TakeNotes() { return std::move(notes_); }

    // Stops every panel, a reload's too (what it has not started yet is not started); their last
    // looks. `allRemoved`: every driver client is gone.
    std::vector<PanelLook> StopAll(bool &allRemoved);

    // A command ("acknowledge", "silence" or "reset") for the panel named `panelName` from a
    // client other than Modbus (`source`: "mqtt"), on the client's own thread. `status` is "done",
    // "failed" (the driver's result, returned, is not 0) or "refused": no such panel or command,
    // or one its file does not allow (nothing is sent then); or over the panel's pace, when
    // kCommandOverPace is returned and the refusal is counted, not told. `text` is the
    // operator's line.
    // Refused too: a panel whose link is down. Every refusal of a panel the site has is recorded
    // as RefuseCommand's are (`told` then true); one for no such panel is left to the caller.
    int32_t Command(const std::string &panelName, const std::string &command, const std::string &source,
                    std::string &status, std::string &text, bool &told);

    // A command from `source` refused before it reached the panel, for `why`: nothing is sent.
    // Recorded as a refused command of the panel (the journal's row, the printed line) when the
    // site has the panel and the command is one of the three, or counted when over the pace;
    // else false, `text` the line.
    bool RefuseCommand(const std::string &panelName, const std::string &command, const std::string &source,
                       const std::string &why, std::string &text);

    // The unit id a panel is served as, by name; 0 for none.
    int UnitOf(const std::string &panelName) const;
    // The commands a panel's file allows now, by name; none for no such panel.
    std::set<std::string> CommandsOf(const std::string &panelName) const;
    const SiteConfig &site() const { return site_; }

  private:
    // A panel whose settings a reload changed, from its stop until it is started again.
    struct Restarting {
        std::string name;
        bool stopped = false; // its last look is in: the looks for it may follow
        bool told = false;    // a look has said why its link is down
        std::size_t restoredWords = 0; // its words served restored once its last look was in
        PanelLook shown;      // what its looks show: its last image, the link down
    };

    void StartPanel(const PanelConfig &config);
    // Serves `panel` on its unit; `shown`, when given, is what reads answer until its next look.
    void ServeUnit(const std::shared_ptr<SitePanel> &panel, const InputRegisters *shown = nullptr);
    // Serves a panel whose line starts again on its unit meanwhile: its last image, no command.
    void ServeRestarting(const PanelConfig &config, const InputRegisters *shown);
    std::shared_ptr<SitePanel> PanelNamed(const std::string &name) const;
    std::shared_ptr<SitePanel> PanelServedAs(int unitId) const;
    // The picture of each look (by its panel's name), in order; a restarting panel's words become
    // restored once its last look is in.
    void Picture(std::vector<PanelLook> &looks, const std::set<std::string> &lastLooks);
    int FreeInstance() const;
    void ReportRefusals(SitePanel &panel, SitePanel::Clock::time_point now, bool whateverTheirAge);
    // The loop's side of a reload under way: its last looks into `looks`, and its end.
    void FollowReload(std::vector<PanelLook> &looks, std::set<std::string> &lastLooks);
    void FinishReload();

    const DriverLibraries &libraries_;
    LogFeed &log_;
    ModbusServer &server_;
    SiteCommandDone commandDone_;
    SiteCommandsRefused commandsRefused_;
    SiteConfig site_;
    // In the file's order. Shared with the Modbus writers, which hold one while a command runs.
    // Changed on the look loop's thread only, under panelsLock_; Command looks a panel up under it.
    std::vector<std::shared_ptr<SitePanel>> panels_;
    mutable std::mutex panelsLock_;
    std::map<std::string, int> unitByName_; // under panelsLock_ too
    // The loop's thread alone: the reload under way, the panels it restarts, what it did.
    std::unique_ptr<SiteReload> reload_;
    std::vector<Restarting> restarting_;
    // The loop's thread alone: each panel's picture by name, kept across a restart of its line,
    // and lines for a panel's next look.
    std::map<std::string, PanelPicture> pictures_;
    std::map<std::string, std::vector<std::string>> pending_;
    // Each panel the reload stops: its name, and "removed" or "changed".
    std::vector<std::pair<std::string, std::string>> reloadStops_;
    std::vector<std::string> notes_;
    // Commands for panels the site does not have: each is printed, at the default pace; past
    // it they are counted, so names made up by the thousand cost a line a second.
    CommandPace nowhere_{kDefaultCommandRate, SitePanel::Clock::now()};
    // Instances of receive threads that did not end in time: never given again.
    std::set<int> keptInstances_;
};

} // namespace kelhost
