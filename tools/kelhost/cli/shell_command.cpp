/*
 * Adds the shell command and runs it. The channel is started without a log feed, the shell reads
 * commands from stdin a line each until it returns, and then the channel is stopped.
 */
#include <cstdio>

#include "kelhost/cli/commands.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/console/shell.h"
#include "kelhost/model/clock_text.h"

namespace kelhost {

CLI::App *AddShellCommand(CLI::App &app, ChannelOptions &options) {
    CLI::App *shell = app.add_subcommand("shell", "Start a channel and answer commands on stdin, a line each");
    AddPortOption(shell, options);
    AddLineOptions(shell, options);
    shell->footer(std::string("Commands: check ADDRESS, read ADDRESS, write ADDRESS VALUE, op 2|11|12|13, op 15 PORT\n"
                              "[BAUD DATA-BITS STOP-BITS-CODE PARITY-CODE], status, help, quit. Each answer starts\n"
                              "with the driver's result: 0 done, 1 refused, 2 failed.\n") +
                  kExitStatusText);
    return shell;
}

int RunShellCommand(const DriverLibraries &libraries, const ChannelOptions &options) {
    // This LogFeed is not handed to StartChannel, which gets nullptr. It is kept only to wait,
    // after Stop, for the receive thread's last line, for up to two seconds.
    LogFeed log(libraries, true);
    DriverChannel channel(libraries, options.instance);
    std::string error;
    // A failed start prints StartChannel's reason and passes its exit code on.
    if (int failed = StartChannel(channel, options, nullptr, error)) {
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return failed;
    }
    std::fprintf(stderr, "%s kelhost: channel %s started on %s; type help for commands\n",
                 ClockText().c_str(), channel.clientName().c_str(), channel.portName().c_str());
    Shell commands(channel);
    RunShell(commands);
    // A failed stop gives exit status 1 and skips the wait. The result of WaitFor is ignored, so a
    // last line that never comes still ends with 0.
    if (!channel.Stop())
        return kExitChannel;
    log.WaitFor(kReceiveThreadLastLine, std::chrono::seconds(2));
    return kExitDone;
}

} // namespace kelhost
