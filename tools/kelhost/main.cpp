// kelhost: the reference host. Loads the KelNF driver and the host kernel library the way a
// supervisory host does, and shows, scripts or demonstrates a panel channel.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <unistd.h>

#include "kelhost/clock_text.h"
#include "kelhost/code_page_437.h"
#include "kelhost/demo.h"
#include "kelhost/driver_channel.h"
#include "kelhost/driver_libraries.h"
#include "kelhost/link_watchdog.h"
#include "kelhost/log_feed.h"
#include "kelhost/monitor_session.h"
#include "kelhost/port_path.h"
#include "kelhost/shell.h"
#include "kelhost/stop_signal.h"

namespace {

struct ChannelOptions {
    std::string port;
    unsigned baud = 9600;
    unsigned dataBits = 8;
    unsigned stopBits = 0;
    unsigned parity = 0;
    unsigned timeout = 4;
    int instance = 1;
    double watchdogSeconds = 5;
    double longestRetrySeconds = 30;
    double seconds = 0;
    bool lines = false;
};

void AddLineOptions(CLI::App *command, ChannelOptions &options) {
    command->add_option("--baud", options.baud, "Baud rate")->capture_default_str()->check(CLI::Range(1, 65535));
    command->add_option("--data-bits", options.dataBits, "Data bits, 5 to 8")->capture_default_str()->check(CLI::Range(5, 8));
    command->add_option("--stop-bits", options.stopBits, "Stop-bits code: 0 one, 1 one and a half, 2 two")
        ->capture_default_str()->check(CLI::Range(0, 2));
    command->add_option("--parity", options.parity, "Parity code: 0 none, 1 odd, 2 even, 3 mark, 4 space")
        ->capture_default_str()->check(CLI::Range(0, 4));
    command->add_option("--timeout", options.timeout, "Read timeout in units of 10 ms")->capture_default_str();
    command->add_option("--instance", options.instance, "Instance number (names the client \"KelNF No_NN\")")
        ->capture_default_str()->check(CLI::Range(0, 99));
}

void AddViewOptions(CLI::App *command, ChannelOptions &options) {
    command->add_option("--watchdog", options.watchdogSeconds,
                        "Seconds without a poll or record before the link counts as silent (0: off); "
                        "keep it above the panel's poll interval")->capture_default_str()->check(CLI::Range(0.0, 3600.0));
    command->add_option("--retry-max", options.longestRetrySeconds,
                        "Longest pause between attempts to open a silent port again, in seconds")
        ->capture_default_str()->check(CLI::Range(0.1, 3600.0));
    command->add_option("--seconds", options.seconds, "Stop after this many seconds (0: at Ctrl-C)")
        ->capture_default_str()->check(CLI::Range(0.0, 1e6));
    command->add_flag("--lines", options.lines, "One line per change even on a terminal");
}

std::chrono::milliseconds Milliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

bool Load(const std::string &libraryPath, kelhost::DriverLibraries &libraries) {
    std::string error;
    if (!kelhost::LoadDriverLibraries(libraryPath, libraries, error)) {
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return false;
    }
    return true;
}

int Info(const kelhost::DriverLibraries &libraries) {
    DriverInfo info = kelhost::DescribeDriver(libraries);
    std::printf("%s\n", kelhost::Cp437ToUtf8(info.banner ? info.banner : "").c_str());
    std::printf("name             %s\n", info.name ? info.name : "");
    std::printf("driver type      %d\n", static_cast<int>(info.driverType));
    std::printf("library          %s\n", libraries.driverPath.c_str());
    std::printf("instance block   %u bytes\n", static_cast<unsigned>(info.instanceSize));
    std::printf("default line     %u baud, %u data bits, stop-bits code %u, parity code %u\n",
                info.defaultLine.baud, info.defaultLine.dataBits, info.defaultLine.stopBits, info.defaultLine.parity);
    std::printf("read timeout     %u (x 10 ms)\n", static_cast<unsigned>(info.defaultReadTimeout));
    std::printf("control flags    %u\n", static_cast<unsigned>(info.controlFlags));
    return 0;
}

// Starts the channel on the port the user named. Returns 0, or the exit code with `error` set.
int StartChannel(kelhost::DriverChannel &channel, const ChannelOptions &options, kelhost::LogFeed *log,
                 std::string &error) {
    kelhost::PortName port = kelhost::ResolvePortPath(options.port);
    if (!port.ok) {
        error = port.error;
        return 2;
    }
    if (log != nullptr)
        log->Add("kelhost: starting client " + channel.clientName() + " on " + port.name +
                 (port.name == options.port ? "" : " (" + options.port + ")"));
    LineSettings line{static_cast<uint16_t>(options.baud), static_cast<uint16_t>(options.dataBits),
                      static_cast<uint16_t>(options.stopBits), static_cast<uint16_t>(options.parity)};
    int32_t result = channel.Start(port.name, line, options.timeout);
    if (result != KEL_RESULT_DONE) {
        error = "the driver could not start a channel on " + port.name + ": result " + std::to_string(result);
        return 1;
    }
    return 0;
}

int Monitor(const kelhost::DriverLibraries &libraries, const ChannelOptions &options, kelhost::LogFeed &log) {
    kelhost::DriverChannel channel(libraries, options.instance);
    std::string error;
    if (int failed = StartChannel(channel, options, &log, error)) {
        for (const kelhost::StampedLine &line : log.TakeNew())
            std::fprintf(stderr, "%s %s\n", line.time.c_str(), line.text.c_str());
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return failed;
    }
    kelhost::WatchdogSettings watch{Milliseconds(options.watchdogSeconds), Milliseconds(options.longestRetrySeconds)};
    kelhost::LinkWatchdog watchdog(channel, options.port, watch, kelhost::LinkWatchdog::Clock::now());
    kelhost::MonitorSession session(channel, log, watchdog);
    if (isatty(STDOUT_FILENO) && !options.lines) {
        kelhost::RunScreenView(session, options.port, options.seconds);
    } else {
        kelhost::RunChangeLines(session, options.seconds);
    }
    bool removed = channel.Stop();
    if (removed)
        log.WaitFor(kelhost::kReceiveThreadLastLine, std::chrono::seconds(2));
    if (!isatty(STDOUT_FILENO) || options.lines) {
        log.Add(removed ? "kelhost: stopped" : "kelhost: the receive thread did not end in time");
        for (const kelhost::StampedLine &line : session.TakeLogLines())
            std::printf("%s %s\n", line.time.c_str(), line.text.c_str());
        std::fflush(stdout);
    }
    return removed ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelhost: the reference host for the KelNF fire alarm panel driver"};
    app.require_subcommand(1);
    std::string libraryPath = kelhost::DefaultDriverPath();
    app.add_option("--library", libraryPath, "The driver library; liborbkit.so is loaded from its folder")
        ->capture_default_str();

    ChannelOptions options;
    CLI::App *info = app.add_subcommand("info", "Show the driver's self-description and banner");
    CLI::App *monitor = app.add_subcommand("monitor", "Start a channel and show the live status image");
    monitor->add_option("--port", options.port, "The panel's port: a name (ttyUSB0, COM1) or any path")->required();
    AddLineOptions(monitor, options);
    AddViewOptions(monitor, options);
    CLI::App *shell = app.add_subcommand("shell", "Start a channel and answer commands on stdin, a line each");
    shell->add_option("--port", options.port, "The panel's port: a name (ttyUSB0, COM1) or any path")->required();
    AddLineOptions(shell, options);
    CLI::App *demo = app.add_subcommand("demo", "Play the simulated panel's scenario and monitor it");
    AddViewOptions(demo, options);
    CLI11_PARSE(app, argc, argv);

    kelhost::CatchStopSignals();
    kelhost::DriverLibraries libraries;
    if (!Load(libraryPath, libraries))
        return 2;
    if (*info)
        return Info(libraries);

    if (*shell) {
        kelhost::LogFeed log(libraries, true);
        kelhost::DriverChannel channel(libraries, options.instance);
        std::string error;
        if (int failed = StartChannel(channel, options, nullptr, error)) {
            std::fprintf(stderr, "kelhost: %s\n", error.c_str());
            return failed;
        }
        std::fprintf(stderr, "%s kelhost: channel %s started on %s; type help for commands\n",
                     kelhost::ClockText().c_str(), channel.clientName().c_str(), channel.portName().c_str());
        kelhost::Shell commands(channel);
        kelhost::RunShell(commands);
        if (!channel.Stop())
            return 1;
        log.WaitFor(kelhost::kReceiveThreadLastLine, std::chrono::seconds(2));
        return 0;
    }

    kelhost::LogFeed log(libraries);
    if (*demo) {
        try {
            kelhost::SimulatedPanel panel(log);
            options.port = panel.linkPath();
            return Monitor(libraries, options, log);
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "kelhost: %s\n", failure.what());
            return 2;
        }
    }
    return Monitor(libraries, options, log);
}
