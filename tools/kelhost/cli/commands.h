// kelhost's commands, each in a file of its own here: its options (Add...) and its run
// (Run...Command), which returns kelhost's exit status (exit_status.h). main.cpp only reads the
// command line and picks one.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "kelhost/channel/driver_libraries.h"
#include "kelhost/channel/log_feed.h"
#include "kelhost/cli/channel_options.h"
#include "kelhost/journal/journal_history.h"

namespace kelhost {

// info: the driver's self-description and banner.
CLI::App *AddInfoCommand(CLI::App &app);
int RunInfoCommand(const DriverLibraries &libraries);

// monitor: the live status image, full-screen or a line per change.
CLI::App *AddMonitorCommand(CLI::App &app, ChannelOptions &options);
int RunMonitorCommand(const DriverLibraries &libraries, const ChannelOptions &options, LogFeed &log);

// demo: monitor on panelsim's scenario.
CLI::App *AddDemoCommand(CLI::App &app, ChannelOptions &options);
int RunDemoCommand(const DriverLibraries &libraries, ChannelOptions options, LogFeed &log);

// shell: the driver's operations, a line each on stdin.
CLI::App *AddShellCommand(CLI::App &app, ChannelOptions &options);
int RunShellCommand(const DriverLibraries &libraries, const ChannelOptions &options);

// serve: a site's panels, or --port's one, on Modbus TCP, MQTT and the journal.
struct ServeOptions {
    std::string config; // a site's file: every panel it names, instead of --port's one
    bool check = false;
    std::string modbus = kDefaultModbusEndpoint;
    std::string journal;
    std::string commands; // none: every Modbus write is refused
    int commandRate = kDefaultCommandRate;
    unsigned keepDays = 0;
    unsigned pollMilliseconds = 50;
    std::string mqtt; // the broker; for a site, in place of its file's [mqtt] url
};
CLI::App *AddServeCommand(CLI::App &app, ChannelOptions &options, ServeOptions &serve);
// What serve does before the driver is loaded: a wrong command line, or --check. -1 to go on.
int ServeWithoutDriver(const ChannelOptions &options, const ServeOptions &serve);
int RunServeCommand(const DriverLibraries &libraries, const ChannelOptions &options, const ServeOptions &serve,
                    LogFeed &log);

// history: the journal's rows, read without the driver.
struct HistoryOptions {
    HistoryQuery query;
    std::vector<std::string> texts; // --text, as given
};
CLI::App *AddHistoryCommand(CLI::App &app, HistoryOptions &history);
int RunHistoryCommand(HistoryOptions &history);

// web-user: the operators' page's users file.
struct WebUserOptions {
    std::string file, name, role;
    CLI::App *add = nullptr, *remove = nullptr, *list = nullptr; // which was asked for
};
CLI::App *AddWebUserCommand(CLI::App &app, WebUserOptions &options);
int RunWebUserCommand(const WebUserOptions &options);

} // namespace kelhost
