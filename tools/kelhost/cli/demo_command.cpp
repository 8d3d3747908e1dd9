/*
 * Adds the demo command and runs it: a simulated panel is started, its link path becomes the port,
 * and the monitor command's run does the rest with the same view options.
 */
#include <cstdio>
#include <exception>

#include "kelhost/cli/commands.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/console/demo.h"

namespace kelhost {

CLI::App *AddDemoCommand(CLI::App &app, ChannelOptions &options) {
    CLI::App *demo = app.add_subcommand("demo", "Play the simulated panel's scenario and monitor it");
    AddViewOptions(demo, options);
    AddLinesOption(demo, options);
    demo->footer(std::string("panelsim, beside kelhost, plays the panel on a pseudo-terminal; the view and its keys are "
                             "monitor's.\n") +
                 kExitStatusText);
    return demo;
}

int RunDemoCommand(const DriverLibraries &libraries, ChannelOptions options, LogFeed &log) {
    try {
        // The panel lives until the monitor run returns, since that run happens inside this scope.
        // Options came by value, so the port set here stays local. Any std::exception, from the
        // simulator or from the run, becomes exit status 2.
        SimulatedPanel panel(log);
        options.port = panel.linkPath();
        return RunMonitorCommand(libraries, options, log);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "kelhost: %s\n", failure.what());
        return kExitSetup;
    }
}

} // namespace kelhost
