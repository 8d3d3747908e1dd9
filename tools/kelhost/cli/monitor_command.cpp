/*
 * Adds the monitor command and runs it. The channel is started with its log feed attached, then a
 * link watchdog and a monitor session are built over it. The session is shown as a full-screen
 * view or as one line per change until the view ends. StopChannel then stops the channel and gives
 * the exit status.
 */
#include <unistd.h>

#include "kelhost/cli/commands.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/console/change_lines.h"
#include "kelhost/console/screen_view.h"
#include "kelhost/model/panel_commands.h"

namespace kelhost {
namespace {

// The live view's keys, a line: "Keys: a acknowledge (writes 1 to !A; ~L to the panel), ...".
std::string KeysText() {
    // Only the first command's entry spells out "writes 1 to" and "to the panel". Each later entry
    // shows just its address and line bytes, and every entry ends with a comma before the closing
    // " q quit.".
    std::string text = "Keys:";
    bool first = true;
    for (const PanelCommand &command : kPanelCommands) {
        text += std::string(" ") + command.key + " " + command.name + " (" + (first ? "writes 1 to " : "") +
                command.address + "; " + command.lineBytes + (first ? " to the panel)," : "),");
        first = false;
    }
    return text + " q quit.\n";
}

} // namespace

CLI::App *AddMonitorCommand(CLI::App &app, ChannelOptions &options) {
    CLI::App *monitor = app.add_subcommand("monitor", "Start a channel and show the live status image");
    AddPortOption(monitor, options);
    AddLineOptions(monitor, options);
    AddViewOptions(monitor, options);
    AddLinesOption(monitor, options);
    monitor->footer(std::string(
        "On a terminal the status image fills the screen: every point and trouble entry with a bit set,\n"
        "alarms in bold red and troubles in yellow where the terminal has colour, the G, R and C\n"
        "registers, the link and the latest log lines; the log shows each record the panel sends.\n") +
        KeysText() +
        "Elsewhere, or with --lines, one time-stamped line per record: \"#12 alarm 045 Stair 2\n"
        "level 3 (045 set: monitor alarm)\". --library PATH before the command names the driver.\n" +
        kExitStatusText);
    return monitor;
}

int RunMonitorCommand(const DriverLibraries &libraries, const ChannelOptions &options, LogFeed &log) {
    DriverChannel channel(libraries, options.instance);
    bool fed = false;
    // A nonzero result has already been reported on stderr by StartChannelWithLog, so it is only
    // passed on as the exit status.
    if (int failed = StartChannelWithLog(channel, options, log, fed))
        return failed;
    // The watchdog's clock starts here, right after the channel started, so any silence is
    // measured from that start.
    LinkWatchdog watchdog(channel, options.port, WatchdogSettingsOf(options),
                                   LinkWatchdog::Clock::now());
    MonitorSession session(channel, log, watchdog, "", fed);
    // The screen view is used only when stdout is a terminal and --lines was not given. A pipe, a
    // file or --lines gets change lines instead.
    if (isatty(STDOUT_FILENO) && !options.lines) {
        RunScreenView(session, options.port, options.seconds);
    } else {
        RunChangeLines(session, options.seconds);
    }
    // The last feed entries and log lines are printed in exactly the cases that chose change
    // lines, the negation of the screen-view test above.
    return StopChannel(channel, log, session, !isatty(STDOUT_FILENO) || options.lines);
}

} // namespace kelhost
