// kelhost: the reference host. Loads the KelNF driver and the host kernel library the way a
// supervisory host does, and shows, scripts, demonstrates or serves panel channels. Each
// command is a file of its own in cli/; this only reads the command line and picks one.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "common/line_validators.h"
#include "kelhost/channel/driver_libraries.h"
#include "kelhost/channel/log_feed.h"
#include "kelhost/cli/commands.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/service/stop_signal.h"

int main(int argc, char **argv) {
    using namespace kelhost;
    CLI::App app{"kelhost: the reference host for the KelNF fire alarm panel driver. It loads the driver and "
                 "liborbkit as a supervisory host does and runs one panel channel."};
    app.set_version_flag("--version", std::string("kelhost ") + KELNF_VERSION, "Print the version and exit");
    // Exactly one command must be given, and the code below tests each command's flag in turn.
    app.require_subcommand(1);
    std::string libraryPath = DefaultDriverPath();
    app.add_option("--library", libraryPath,
                   "The driver library, given before the command; liborbkit.so is loaded from its folder")
        ->type_name("PATH")->capture_default_str();
    app.footer(std::string("Run kelhost COMMAND --help for a command's options.\n") + kExitStatusText);

    ChannelOptions options;
    ServeOptions serveOptions;
    HistoryOptions historyOptions;
    WebUserOptions webUserOptions;
    CLI::App *info = AddInfoCommand(app);
    CLI::App *monitor = AddMonitorCommand(app, options);
    CLI::App *shell = AddShellCommand(app, options);
    CLI::App *serve = AddServeCommand(app, options, serveOptions);
    CLI::App *demo = AddDemoCommand(app, options);
    CLI::App *history = AddHistoryCommand(app, historyOptions);
    CLI::App *webUser = AddWebUserCommand(app, webUserOptions);
    // Parse gives a status of zero or more when the program must stop here, and a negative one to
    // carry on.
    if (int exit = tools::Parse(app, argc, argv, kExitUsage); exit >= 0)
        return exit;
    // History and web-user run before the driver is loaded, so they work without it.
    if (*history)
        return RunHistoryCommand(historyOptions);
    if (*webUser)
        return RunWebUserCommand(webUserOptions);
    // Serve may be handled without the driver. A negative result means it was not, and serve goes
    // on to load the driver below.
    if (*serve)
        if (int exit = ServeWithoutDriver(options, serveOptions); exit >= 0)
            return exit;

    CatchStopSignals();
    DriverLibraries libraries;
    std::string error;
    // A load failure ends every remaining command with kExitSetup, since each of them is passed
    // the loaded libraries.
    if (!LoadDriverLibraries(libraryPath, libraries, error)) {
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return kExitSetup;
    }
    if (*info)
        return RunInfoCommand(libraries);
    if (*shell)
        return RunShellCommand(libraries, options);
    // The feed hooks the driver's log before serve, demo or monitor starts and unhooks it when
    // main returns. Info and shell run without it.
    LogFeed log(libraries);
    if (*serve)
        return RunServeCommand(libraries, options, serveOptions, log);
    if (*demo)
        return RunDemoCommand(libraries, options, log);
    if (*monitor)
        return RunMonitorCommand(libraries, options, log);
    // Reached only if no command's flag tested above is set.
    return kExitUsage;
}
