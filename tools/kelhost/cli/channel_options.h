// The options every command that drives a panel's channel shares (its port, its line, the view's
// watchdog and time limit), and starting and stopping that channel as a host must.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <string>

#include "kelhost/channel/driver_channel.h"
#include "kelhost/channel/link_watchdog.h"
#include "kelhost/channel/log_feed.h"
#include "kelhost/channel/monitor_session.h"
#include "kelhost/config/serve_defaults.h"

namespace kelhost {

struct ChannelOptions {
    std::string port;
    unsigned baud = kDefaultBaud;
    unsigned dataBits = kDefaultDataBits;
    std::string stopBits = kDefaultStopBits;
    std::string parity = kDefaultParity;
    unsigned timeout = kDefaultReadTimeout;
    int instance = 1;
    double watchdogSeconds = kDefaultWatchdogSeconds;
    double longestRetrySeconds = kDefaultRetryMaxSeconds;
    double seconds = 0;
    bool lines = false;
};

// --port, required unless `required` is false (serve takes --config instead).
CLI::Option *AddPortOption(CLI::App *command, ChannelOptions &options, bool required = true);
// --baud, --data-bits, --stop-bits, --parity, --timeout, --instance.
void AddLineOptions(CLI::App *command, ChannelOptions &options);
// --watchdog, --retry-max, --seconds.
void AddViewOptions(CLI::App *command, ChannelOptions &options);
// --lines.
void AddLinesOption(CLI::App *command, ChannelOptions &options);

std::chrono::milliseconds Milliseconds(double seconds);
WatchdogSettings WatchdogSettingsOf(const ChannelOptions &options);

// Starts the channel on the port the user named. Returns 0, or the exit code with `error` set.
int StartChannel(DriverChannel &channel, const ChannelOptions &options, LogFeed *log, std::string &error);

// Starts the channel for the commands that keep a log, and attaches its event feed at once (the
// receive thread takes no byte in its first second, so no record comes before the feed; opening
// the port again later keeps it attached). `fed` says whether the driver took it; where it did
// not, the log says so and changes are read from the image. On failure the log so far and the
// reason go to stderr, and the exit code comes back.
int StartChannelWithLog(DriverChannel &channel, const ChannelOptions &options, LogFeed &log, bool &fed);

// Stops the channel as a host must; with `printLines`, the feed's last entries and the log's
// last lines follow on stdout.
int StopChannel(DriverChannel &channel, LogFeed &log, MonitorSession &session, bool printLines);

} // namespace kelhost
