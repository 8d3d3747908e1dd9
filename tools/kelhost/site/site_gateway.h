// A site's panels as one serve runs them: each panel its own SitePanel, served on the site's
// Modbus server as the unit its file names, and looked at in the file's order. Reading the file
// again changes only what changed: a panel added starts, one removed stops, one whose settings
// changed stops and starts again; every other panel is not touched, its channel, feed and unit
// going on as they were.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelhost/config/site_config.h"
#include "kelhost/gateway/panel_look.h"
#include "kelhost/modbus/modbus_server.h"
#include "kelhost/site/site_panel.h"

namespace kelhost {

// What a command from a Modbus client did, for the printer and the journal: called on the
// client's thread once the driver has answered. Not called for a command over the panel's
// pace: those come together, at most once a second, to SiteCommandsRefused.
using SiteCommandDone = std::function<void(const PanelConfig &panel, const std::string &address, uint16_t value,
                                           const std::string &source, int32_t result, const std::string &text)>;
// The commands a panel refused over its pace in about the last second, on the loop's thread.
using SiteCommandsRefused = std::function<void(const PanelConfig &panel, const CommandRefusals &refusals)>;

// Whether two panel tables run a panel the same way (where in the file they stand aside).
bool SamePanel(const PanelConfig &a, const PanelConfig &b);

class SiteGateway {
  public:
    SiteGateway(const DriverLibraries &libraries, LogFeed &log, ModbusServer &server, SiteCommandDone commandDone,
                SiteCommandsRefused commandsRefused = {});
    ~SiteGateway(); // stops every panel
    SiteGateway(const SiteGateway &) = delete;
    SiteGateway &operator=(const SiteGateway &) = delete;

    // Starts (or begins to retry) every panel of `site` and serves each on its unit. Once.
    void Begin(const SiteConfig &site);

    // A look at every panel, in the file's order; the driver's log lines since the last round
    // go with the first. Each panel's refusals over its pace are reported once a second old.
    std::vector<PanelLook> LookRound();

    // Brings the running site to `next`: panels removed or changed stop first (their last looks
    // are added to `ending`), then panels added or changed start. Lines in `notes` say what was
    // done, and what of the [site] table waits for a restart.
    void Apply(const SiteConfig &next, std::vector<PanelLook> &ending, std::vector<std::string> &notes);

    // Stops every panel; their last looks. `allRemoved`: every driver client is gone.
    std::vector<PanelLook> StopAll(bool &allRemoved);

    // A command ("acknowledge", "silence" or "reset") for the panel named `panelName` from a
    // client other than Modbus (`source`: "mqtt"), on the client's own thread. `status` is "done",
    // "failed" (the driver's result, returned, is not 0) or "refused": no such panel or command,
    // or one its file does not allow (nothing is sent then); or over the panel's pace, when
    // kCommandOverPace is returned and the refusal is counted, not told. `text` is the
    // operator's line.
    int32_t Command(const std::string &panelName, const std::string &command, const std::string &source,
                    std::string &status, std::string &text);

    // A command from `source` refused before it reached the panel, for `why`: nothing is sent.
    // Recorded as a refused command of the panel (the journal's row, the printed line) when the
    // site has the panel and the command is one of the three; else false, `text` the line.
    bool RefuseCommand(const std::string &panelName, const std::string &command, const std::string &source,
                       const std::string &why, std::string &text);

    // The unit id a panel is served as, by name; 0 for none.
    int UnitOf(const std::string &panelName) const;
    const SiteConfig &site() const { return site_; }

  private:
    void StartPanel(const PanelConfig &config);
    PanelLook StopPanel(std::size_t at, bool &removed);
    int FreeInstance() const;
    void ReportRefusals(SitePanel &panel, SitePanel::Clock::time_point now, bool whateverTheirAge);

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
    std::map<std::string, int> unitByName_;
};

} // namespace kelhost
