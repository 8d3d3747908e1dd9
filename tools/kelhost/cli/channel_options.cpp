/*
 * Registers the command-line options that channel commands share, and uses them to start and stop
 * a DriverChannel. StartChannel resolves the port, logs the start and calls Start with line
 * settings coded from the option names. StartChannelWithLog also attaches the event feed and
 * prints the log if the start fails. StopChannel runs in a fixed order: detach, a final refresh,
 * Stop, then a wait for the receive thread's last line. That order lets the ring's last entries
 * and the driver's closing log lines be shown.
 */
#include "kelhost/cli/channel_options.h"

#include <cstdio>

#include "common/line_names.h"
#include "common/line_validators.h"
#include "kelhost/channel/port_path.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/console/change_lines.h"

namespace kelhost {

CLI::Option *AddPortOption(CLI::App *command, ChannelOptions &options, bool required) {
    // The option is returned so the caller can set more on it.
    return command
        ->add_option("--port", options.port,
                     "The panel's serial port: a name the driver knows (ttyUSB0, COM1), else a file of that "
                     "name here (a link panelsim made), or any path that leads to the device, such as "
                     "/dev/serial/by-id/...")
        ->type_name("PORT")
        ->required(required);
}

void AddLineOptions(CLI::App *command, ChannelOptions &options) {
    command->add_option("--baud", options.baud,
                        "Baud rate: 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, "
                        "38400 or 57600")
        ->type_name("RATE")->capture_default_str()->check(tools::DriverBaud());
    command->add_option("--data-bits", options.dataBits, "Data bits: 5, 6, 7 or 8")
        ->type_name("BITS")->capture_default_str()
        ->check(CLI::Range(tools::kFewestDataBits, tools::kMostDataBits).description(""));
    command->add_option("--stop-bits", options.stopBits, "Stop bits: 1, 1.5 (only with 5 data bits) or 2 (not with 5)")
        ->type_name("BITS")->capture_default_str()->check(tools::StopBitsName());
    command->add_option("--parity", options.parity, "Parity: none, odd, even, mark or space")
        ->type_name("NAME")->capture_default_str()->check(tools::ParityName());
    command->add_option("--timeout", options.timeout,
                        "Read timeout in tens of milliseconds: how long a record's bytes may pause on the line "
                        "before the driver drops the record")
        ->type_name("TENS-OF-MS")->capture_default_str();
    command->add_option("--instance", options.instance,
                        "Instance number, 0 to 99: names the driver's messaging client \"KelNF No_NN\"")
        ->type_name("N")->capture_default_str()->check(CLI::Range(0, 99).description(""));
}

void AddViewOptions(CLI::App *command, ChannelOptions &options) {
    command->add_option("--watchdog", options.watchdogSeconds,
                        "Seconds without a poll or record before the link counts as silent and the port is "
                        "opened again (0: no watchdog); keep it above the panel's poll interval")
        ->type_name("SECONDS")->capture_default_str()
        ->check(CLI::Range(0.0, kLongestWatchdogSeconds).description(""));
    command->add_option("--retry-max", options.longestRetrySeconds,
                        "Longest pause between attempts to open a silent port again; they start one watchdog "
                        "period apart and double")
        ->type_name("SECONDS")->capture_default_str()
        ->check(CLI::Range(kShortestRetryMaxSeconds, kLongestRetryMaxSeconds).description(""));
    command->add_option("--seconds", options.seconds, "Stop after this many seconds (0: only at Ctrl-C, or q in the full-screen view)")
        ->type_name("SECONDS")->capture_default_str()->check(CLI::Range(0.0, 1e6).description(""));
}

void AddLinesOption(CLI::App *command, ChannelOptions &options) {
    command->add_flag("--lines", options.lines,
                      "One time-stamped line per record the panel sends on stdout even on a terminal, instead of "
                      "the full-screen view");
}

// Truncates toward zero: 2.5 s gives 2500 ms, and 0.0004 s gives 0 ms, which turns the watchdog
// off.
std::chrono::milliseconds Milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}


int StartChannel(DriverChannel &channel, const ChannelOptions &options, LogFeed *log,
                 std::string &error) {
    // A port that does not resolve fails setup before the driver is touched.
    PortName port = ResolvePortPath(options.port);
    if (!port.ok) {
        error = port.error;
        return kExitSetup;
    }
    if (log != nullptr)
        log->Add("kelhost: starting client " + channel.clientName() + " on " + port.name +
                 (port.name == options.port ? "" : " (" + options.port + ")"));
    // Stop bits and parity start at 0 and are filled in by their coders on the next lines.
    LineSettings line{static_cast<uint16_t>(options.baud), static_cast<uint16_t>(options.dataBits), 0, 0};
    tools::StopBitsCode(options.stopBits, line.stopBits); // both checked as the command line was read
    tools::ParityCode(options.parity, line.parity);
    // The timeout is passed in tens of milliseconds, as the option reads it.
    int32_t result = channel.Start(port.name, line, options.timeout);
    if (result != KEL_RESULT_DONE) {
        error = "the driver could not start a channel on " + port.name + ": result " + std::to_string(result) +
                (port.note.empty() ? "" : " (" + port.note + ")");
        return kExitChannel;
    }
    return kExitDone;
}

int StopChannel(DriverChannel &channel, LogFeed &log, MonitorSession &session,
                bool printLines) {
    // Detaching first lets the refresh that follows take the ring's last entries and any loss
    // after them.
    session.DetachFeed();
    if (printLines && session.fed())
        PrintStampedLines(session.Refresh());
    bool removed = channel.Stop();
    // The receive thread's last line is awaited only after a removal, for up to two seconds; the
    // stop goes on whether or not the line comes.
    if (removed)
        log.WaitFor(kReceiveThreadLastLine, std::chrono::seconds(2));
    if (printLines) {
        // This stop line is added before TakeLogLines, so it is printed with the driver's last
        // lines.
        log.Add(removed ? "kelhost: stopped" : "kelhost: the receive thread did not end in time");
        PrintStampedLines(session.TakeLogLines());
    }
    return removed ? kExitDone : kExitChannel;
}

int StartChannelWithLog(DriverChannel &channel, const ChannelOptions &options, LogFeed &log,
                        bool &fed) {
    std::string error;
    int failed = StartChannel(channel, options, &log, error);
    // Any nonzero code from StartChannel counts as a failure and is returned as it is.
    if (failed) {
        // The start line and any driver lines logged so far go to stderr before the error, since
        // no view will show them.
        for (const StampedLine &line : log.TakeNew())
            std::fprintf(stderr, "%s %s\n", line.time.c_str(), line.text.c_str());
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return failed;
    }
    // The feed is attached only after a successful start, with the default ring of 8192 entries.
    const int32_t attached = channel.AttachEventFeed();
    fed = attached == KEL_RESULT_DONE;
    // A failed attach is not a failure of the start: the session falls back to diffing images, and
    // the log says so.
    if (!fed)
        log.Add("kelhost: the driver did not attach the event feed (operation 16, result " + std::to_string(attached) +
                "): changes are read from the image, and a record set and cleared between two looks is not seen");
    return kExitDone;
}

WatchdogSettings WatchdogSettingsOf(const ChannelOptions &options) {
    // Both settings are converted from seconds by Milliseconds, so fractions below a millisecond
    // are dropped.
    return {Milliseconds(options.watchdogSeconds), Milliseconds(options.longestRetrySeconds)};
}

} // namespace kelhost
