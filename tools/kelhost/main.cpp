// kelhost: the reference host. Loads the KelNF driver and the host kernel library the way a
// supervisory host does, and shows, scripts or demonstrates a panel channel.
#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdio>
#include <set>
#include <unistd.h>

#include "common/line_names.h"
#include "common/line_validators.h"
#include "kelhost/model/clock_text.h"
#include "kelhost/feed/code_page_437.h"
#include "kelhost/site/command_pace.h"
#include "kelhost/console/demo.h"
#include "kelhost/channel/driver_channel.h"
#include "kelhost/channel/driver_libraries.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/journal/journal_history.h"
#include "kelhost/channel/link_watchdog.h"
#include "kelhost/channel/log_feed.h"
#include "kelhost/modbus/modbus_commands.h"
#include "kelhost/modbus/modbus_endpoint.h"
#include "kelhost/modbus/modbus_register_map.h"
#include "kelhost/model/panel_commands.h"
#include "kelhost/channel/monitor_session.h"
#include "kelhost/console/change_lines.h"
#include "kelhost/console/screen_view.h"
#include "kelhost/channel/port_path.h"
#include "kelhost/config/serve_defaults.h"
#include "kelhost/console/shell.h"
#include "kelhost/mqtt/mqtt_settings.h"
#include "kelhost/site/serve_run.h"
#include "kelhost/site/site_summary.h"
#include "kelhost/mqtt/mqtt_messages.h"
#include "kelhost/service/stop_signal.h"

namespace {

using kelhost::kExitChannel;
using kelhost::kExitConfig;
using kelhost::kExitDamaged;
using kelhost::kExitDone;
using kelhost::kExitSetup;
using kelhost::kExitUsage;

constexpr const char *kExitStatusText =
    "Exit status: 0 done, Ctrl-C included; 1 the driver refused or failed to start the channel,\n"
    "or its receive thread did not end in time; 2 the driver or liborbkit could not be loaded,\n"
    "the port leads to no serial device, the demo's simulator did not start, the journal is\n"
    "missing or not a journal, or serve could not open its journal or listen on its Modbus\n"
    "address; 64 a wrong command line; 65 history read a damaged journal: the rows that could be\n"
    "read are listed, and stderr says which could not be; 78 the site's file (serve --config) is\n"
    "missing or wrong.";

struct ChannelOptions {
    std::string port;
    unsigned baud = kelhost::kDefaultBaud;
    unsigned dataBits = kelhost::kDefaultDataBits;
    std::string stopBits = kelhost::kDefaultStopBits;
    std::string parity = kelhost::kDefaultParity;
    unsigned timeout = kelhost::kDefaultReadTimeout;
    int instance = 1;
    double watchdogSeconds = kelhost::kDefaultWatchdogSeconds;
    double longestRetrySeconds = kelhost::kDefaultRetryMaxSeconds;
    double seconds = 0;
    bool lines = false;
};

struct ServeOptions {
    std::string config; // a site's file: every panel it names, instead of --port's one
    bool check = false;
    std::string modbus = kelhost::kDefaultModbusEndpoint;
    std::string journal;
    std::string commands; // none: every Modbus write is refused
    int commandRate = kelhost::kDefaultCommandRate;
    unsigned keepDays = 0;
    unsigned pollMilliseconds = 50;
    std::string mqtt; // a site's broker, in place of its file's [mqtt] url
};

CLI::Option *AddPortOption(CLI::App *command, ChannelOptions &options, bool required = true) {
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
        ->check(CLI::Range(0.0, kelhost::kLongestWatchdogSeconds).description(""));
    command->add_option("--retry-max", options.longestRetrySeconds,
                        "Longest pause between attempts to open a silent port again; they start one watchdog "
                        "period apart and double")
        ->type_name("SECONDS")->capture_default_str()
        ->check(CLI::Range(kelhost::kShortestRetryMaxSeconds, kelhost::kLongestRetryMaxSeconds).description(""));
    command->add_option("--seconds", options.seconds, "Stop after this many seconds (0: only at Ctrl-C, or q in the full-screen view)")
        ->type_name("SECONDS")->capture_default_str()->check(CLI::Range(0.0, 1e6).description(""));
}

void AddLinesOption(CLI::App *command, ChannelOptions &options) {
    command->add_flag("--lines", options.lines,
                      "One time-stamped line per record the panel sends on stdout even on a terminal, instead of "
                      "the full-screen view");
}

void AddServeOptions(CLI::App *command, ServeOptions &serve) {
    command->add_option("--modbus", serve.modbus,
                        "The IPv4 address and TCP port to serve Modbus TCP on; 0.0.0.0 for every interface, port 0 "
                        "for one the system picks (the serving line names it)")
        ->type_name("ADDR:PORT")->capture_default_str()
        ->check(CLI::Validator([](std::string &text) -> std::string { return kelhost::CheckModbusEndpoint(text); },
                               ""));
    command->add_option("--journal", serve.journal,
                        "The SQLite journal file to record every change, command and link notice in (made if new)")
        ->type_name("FILE");
    command->add_option("--commands", serve.commands,
                        "The commands Modbus clients may send the panel: " + kelhost::CommandNamesText("and") +
                            ", any of them, separated by commas. Without it every Modbus write is refused (illegal function)")
        ->type_name("LIST")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                std::set<std::string> commands;
                std::string error;
                return kelhost::ParseCommandList(text, commands, error) ? "" : error;
            },
            ""));
    command->add_option("--command-rate", serve.commandRate,
                        "Commands a second that reach the panel, from every client together, and as many at "
                        "once; one more is refused (server busy) and counted, the count printed and journaled "
                        "once a second")
        ->type_name("N")->capture_default_str()->check(CLI::Range(1, kelhost::kMostCommandRate).description(""));
    command->add_option("--keep", serve.keepDays,
                        "Days the journal keeps its rows; older ones are deleted a few at a time (0: keep every "
                        "row)")
        ->type_name("DAYS")->capture_default_str()->check(CLI::Range(0u, kelhost::kMostKeepDays).description(""));
    command->add_option("--poll-ms", serve.pollMilliseconds,
                        "Milliseconds between looks at the status image; Modbus answers from the last look")
        ->type_name("MS")->capture_default_str()->check(CLI::Range(10u, 10000u).description(""));
}

// The live view's keys, a line: "Keys: a acknowledge (writes 1 to !A; ~L to the panel), ...".
std::string KeysText() {
    std::string text = "Keys:";
    bool first = true;
    for (const kelhost::PanelCommand &command : kelhost::kPanelCommands) {
        text += std::string(" ") + command.key + " " + command.name + " (" + (first ? "writes 1 to " : "") +
                command.address + "; " + command.lineBytes + (first ? " to the panel)," : "),");
        first = false;
    }
    return text + " q quit.\n";
}

// Which coil sends which command, a line.
std::string CoilsText() {
    std::string text = "Writing ON to";
    for (int coil = 0; coil < kelhost::kCoilCount; ++coil)
        text += std::string(coil == 0 ? "" : coil + 1 == kelhost::kCoilCount ? " and" : ",") + " coil " +
                std::to_string(coil) + (coil == 0 ? " sends " : " ") + kelhost::CommandOnCoil(coil)->name;
    return text + ".\n";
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
    std::printf("default line     %u baud, %u data bits, %s stop bit%s, parity %s\n", info.defaultLine.baud,
                info.defaultLine.dataBits, tools::StopBitsName(info.defaultLine.stopBits).c_str(),
                info.defaultLine.stopBits == 0 ? "" : "s", tools::ParityName(info.defaultLine.parity).c_str());
    std::printf("read timeout     %u (x 10 ms)\n", static_cast<unsigned>(info.defaultReadTimeout));
    std::printf("control flags    %u\n", static_cast<unsigned>(info.controlFlags));
    return kExitDone;
}

// Starts the channel on the port the user named. Returns 0, or the exit code with `error` set.
int StartChannel(kelhost::DriverChannel &channel, const ChannelOptions &options, kelhost::LogFeed *log,
                 std::string &error) {
    kelhost::PortName port = kelhost::ResolvePortPath(options.port);
    if (!port.ok) {
        error = port.error;
        return kExitSetup;
    }
    if (log != nullptr)
        log->Add("kelhost: starting client " + channel.clientName() + " on " + port.name +
                 (port.name == options.port ? "" : " (" + options.port + ")"));
    LineSettings line{static_cast<uint16_t>(options.baud), static_cast<uint16_t>(options.dataBits), 0, 0};
    tools::StopBitsCode(options.stopBits, line.stopBits); // both checked as the command line was read
    tools::ParityCode(options.parity, line.parity);
    int32_t result = channel.Start(port.name, line, options.timeout);
    if (result != KEL_RESULT_DONE) {
        error = "the driver could not start a channel on " + port.name + ": result " + std::to_string(result) +
                (port.note.empty() ? "" : " (" + port.note + ")");
        return kExitChannel;
    }
    return kExitDone;
}

// Stops the channel as a host must; with `printLines`, the feed's last entries and the log's
// last lines follow on stdout.
int StopChannel(kelhost::DriverChannel &channel, kelhost::LogFeed &log, kelhost::MonitorSession &session,
                bool printLines) {
    session.DetachFeed();
    if (printLines && session.fed())
        kelhost::PrintStampedLines(session.Refresh());
    bool removed = channel.Stop();
    if (removed)
        log.WaitFor(kelhost::kReceiveThreadLastLine, std::chrono::seconds(2));
    if (printLines) {
        log.Add(removed ? "kelhost: stopped" : "kelhost: the receive thread did not end in time");
        kelhost::PrintStampedLines(session.TakeLogLines());
    }
    return removed ? kExitDone : kExitChannel;
}

// Starts the channel for the commands that keep a log, and attaches its event feed at once (the
// receive thread takes no byte in its first second, so no record comes before the feed; opening
// the port again later keeps it attached). `fed` says whether the driver took it; where it did
// not, the log says so and changes are read from the image. On failure the log so far and the
// reason go to stderr, and the exit code comes back.
int StartChannelWithLog(kelhost::DriverChannel &channel, const ChannelOptions &options, kelhost::LogFeed &log,
                        bool &fed) {
    std::string error;
    int failed = StartChannel(channel, options, &log, error);
    if (failed) {
        for (const kelhost::StampedLine &line : log.TakeNew())
            std::fprintf(stderr, "%s %s\n", line.time.c_str(), line.text.c_str());
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return failed;
    }
    const int32_t attached = channel.AttachEventFeed();
    fed = attached == KEL_RESULT_DONE;
    if (!fed)
        log.Add("kelhost: the driver did not attach the event feed (operation 16, result " + std::to_string(attached) +
                "): changes are read from the image, and a record set and cleared between two looks is not seen");
    return kExitDone;
}

kelhost::WatchdogSettings WatchdogSettingsOf(const ChannelOptions &options) {
    return {Milliseconds(options.watchdogSeconds), Milliseconds(options.longestRetrySeconds)};
}

int Monitor(const kelhost::DriverLibraries &libraries, const ChannelOptions &options, kelhost::LogFeed &log) {
    kelhost::DriverChannel channel(libraries, options.instance);
    bool fed = false;
    if (int failed = StartChannelWithLog(channel, options, log, fed))
        return failed;
    kelhost::LinkWatchdog watchdog(channel, options.port, WatchdogSettingsOf(options),
                                   kelhost::LinkWatchdog::Clock::now());
    kelhost::MonitorSession session(channel, log, watchdog, "", fed);
    if (isatty(STDOUT_FILENO) && !options.lines) {
        kelhost::RunScreenView(session, options.port, options.seconds);
    } else {
        kelhost::RunChangeLines(session, options.seconds);
    }
    return StopChannel(channel, log, session, !isatty(STDOUT_FILENO) || options.lines);
}

// serve --port: a site of the one panel its options name, served alone (see SiteConfig::alone).
// Its name, for MQTT's topics and client id, is the port's last part.
kelhost::SiteConfig OnePanelSite(const ChannelOptions &options, const ServeOptions &serve) {
    kelhost::SiteConfig site;
    site.alone = true;
    kelhost::PanelConfig panel;
    panel.port = options.port;
    panel.baud = options.baud;
    panel.dataBits = options.dataBits;
    panel.stopBits = options.stopBits;
    panel.parity = options.parity;
    panel.timeout = options.timeout;
    panel.watchdogSeconds = options.watchdogSeconds;
    panel.retryMaxSeconds = options.longestRetrySeconds;
    panel.unitId = kelhost::kFirstUnitId;
    panel.instance = options.instance;
    panel.commandRate = serve.commandRate;
    std::string error;
    if (!serve.commands.empty())
        kelhost::ParseCommandList(serve.commands, panel.commands, error); // checked as the line was read
    site.panels.push_back(panel);
    for (char c : kelhost::PanelTopicLevel("", options.port))
        site.name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    site.name = site.name.substr(0, kelhost::kLongestName);
    site.modbus = serve.modbus;
    kelhost::ParseModbusEndpoint(serve.modbus, site.modbusAddress, site.modbusPort); // checked likewise
    site.journal = serve.journal;
    site.keepDays = serve.keepDays;
    return site;
}

// serve: the site its file names, or --port's one panel, until a stop is asked for.
int Serve(const kelhost::DriverLibraries &libraries, const ChannelOptions &options, const ServeOptions &serve,
          kelhost::LogFeed &log) {
    kelhost::SiteConfig site;
    if (serve.config.empty()) {
        site = OnePanelSite(options, serve);
    } else {
        std::vector<std::string> errors;
        if (!kelhost::ReadSiteConfig(serve.config, site, errors)) {
            for (const std::string &error : errors)
                std::fprintf(stderr, "%s\n", error.c_str());
            return kExitConfig;
        }
    }
    if (std::string why = kelhost::TakeMqttUrl(serve.mqtt, site); !why.empty()) {
        std::fprintf(stderr, "kelhost: --mqtt %s\n", why.c_str());
        return kExitUsage;
    }
    kelhost::ServeRun run(libraries, log, std::move(site),
                          {serve.config, options.seconds, serve.pollMilliseconds, serve.mqtt});
    return run.Run();
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"kelhost: the reference host for the KelNF fire alarm panel driver. It loads the driver and "
                 "liborbkit as a supervisory host does and runs one panel channel."};
    app.set_version_flag("--version", std::string("kelhost ") + KELNF_VERSION, "Print the version and exit");
    app.require_subcommand(1);
    std::string libraryPath = kelhost::DefaultDriverPath();
    app.add_option("--library", libraryPath,
                   "The driver library, given before the command; liborbkit.so is loaded from its folder")
        ->type_name("PATH")->capture_default_str();
    app.footer(std::string("Run kelhost COMMAND --help for a command's options.\n") + kExitStatusText);

    ChannelOptions options;
    CLI::App *info = app.add_subcommand("info", "Show the driver's self-description and banner");
    info->footer(kExitStatusText);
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
    CLI::App *shell = app.add_subcommand("shell", "Start a channel and answer commands on stdin, a line each");
    AddPortOption(shell, options);
    AddLineOptions(shell, options);
    shell->footer(std::string("Commands: check ADDRESS, read ADDRESS, write ADDRESS VALUE, op 2|11|12|13, op 15 PORT\n"
                              "[BAUD DATA-BITS STOP-BITS-CODE PARITY-CODE], status, help, quit. Each answer starts\n"
                              "with the driver's result: 0 done, 1 refused, 2 failed.\n") +
                  kExitStatusText);
    ServeOptions serveOptions;
    CLI::App *serve = app.add_subcommand(
        "serve", "Start a channel, or a site's channels, and serve the status images on Modbus TCP");
    CLI::Option *servePort = AddPortOption(serve, options, false);
    AddLineOptions(serve, options);
    AddViewOptions(serve, options);
    AddServeOptions(serve, serveOptions);
    CLI::Option *siteFile =
        serve->add_option("--config", serveOptions.config,
                          "A site's file (TOML): every panel it names, each with its own line, unit id and "
                          "commands, served on one Modbus server with one journal, instead of --port's one; "
                          "SIGHUP reads it again")
            ->type_name("FILE");
    CLI::Option *checkOnly =
        serve->add_flag("--check", serveOptions.check,
                        "With --config: only check the file, print what it holds and exit (0 right, 78 wrong)");
    serve
        ->add_option("--mqtt", serveOptions.mqtt,
                     "Publish the site on this MQTT broker, mqtt://[USER@]HOST[:PORT] or mqtts://...: with "
                     "--config in place of the file's [mqtt] url (its other keys still hold); with --port under "
                     "kelnf/NAME/NAME/, NAME the port's last part")
        ->type_name("URL")
        ->check([](const std::string &url) {
            kelhost::MqttSettings settings;
            return kelhost::ParseMqttUrl(url, settings);
        })
;
    siteFile->excludes(servePort);
    checkOnly->needs(siteFile);
    // The file holds what these say for one panel.
    for (const char *name : {"--baud", "--data-bits", "--stop-bits", "--parity", "--timeout", "--instance",
                             "--watchdog", "--retry-max", "--modbus", "--journal", "--commands", "--keep",
                             "--command-rate"})
        siteFile->excludes(serve->get_option(name));
    serve->footer(std::string(
        "Units: with --port any unit id is the panel; with --config each panel answers its own\n"
        "unit_id and any other unit id gets exception 10 (gateway path unavailable). The map is the\n"
        "same for every unit: input registers 0-999 are the point words, 1000-1099 the\n"
        "trouble words T00-T99, 1100 G, 1101 R, 1102 C and 1103 the link (1 heard, 0 silent);\n"
        "holding register 1101 is R (0 or 1; 1 sends reset) and 1102 is C, read-only.\n") +
        CoilsText() +
        "Every write is refused unless --commands allows its command. One time-stamped line per\n"
        "record the panel sends, command and client on stdout, and a journal row each; neither a\n"
        "stdout nobody reads nor a journal that cannot write holds the looks or Modbus. Ctrl-C or\n"
        "SIGTERM stops it.\n" +
        kExitStatusText);
    CLI::App *demo = app.add_subcommand("demo", "Play the simulated panel's scenario and monitor it");
    AddViewOptions(demo, options);
    AddLinesOption(demo, options);
    demo->footer(std::string("panelsim, beside kelhost, plays the panel on a pseudo-terminal; the view and its keys are "
                             "monitor's.\n") +
                 kExitStatusText);
    // history reads the event journal alone: no driver is loaded.
    kelhost::HistoryQuery historyQuery;
    std::vector<std::string> historyTexts;
    CLI::App *history = app.add_subcommand("history", "List the event journal's rows, oldest first");
    history->add_option("--journal", historyQuery.journalPath, "The journal file, as kelhost serve records it")
        ->type_name("FILE")->required();
    history->add_option("--since", historyQuery.since,
                        "Only rows from this UTC time on: 2026-12-12T16:00:00Z, 2026-12-12 16:00:00, "
                        "2026-12-12 16:00 or 2026-12-12; seconds may have a fraction, and an offset such as "
                        "+01:00 is turned into UTC")
        ->type_name("TIME")
        ->transform(CLI::Validator([](std::string &text) -> std::string {
            return kelhost::JournalTime(text, text) ? "" : "\"" + text + "\" is not a time such as 2026-12-12T16:00:00Z";
        }, ""));
    history->add_option("--address", historyQuery.address,
                        "Only rows of this address: a point (045), a trouble entry (T05), a register or command "
                        "(!G, !R, !C, !A, !S)")
        ->type_name("ADDRESS")
        ->transform(CLI::Validator([](std::string &text) -> std::string {
            return kelhost::JournalAddress(text, text) ? "" : "\"" + text + "\" is not an address: 045, T05, !G...";
        }, ""));
    history->add_option("--panel", historyQuery.panel,
                        "Only rows of this panel: its name in the site's file, or for serve --port its port as "
                        "given there (/dev/ttyUSB0)")
        ->type_name("NAME")
        ->check(CLI::Validator([](std::string &text) -> std::string {
            return text.empty() ? "a panel's name is not empty" : "";
        }, ""));
    history->add_option("--text", historyTexts,
                        "Only rows whose text contains every one of these words, in any case (A to Z); the words "
                        "may be in one argument (\"stair 2\") or several")
        ->type_name("WORDS")
        ->check(CLI::Validator([](std::string &text) -> std::string {
            std::vector<std::string> words;
            if (!kelhost::JournalWords(text, words))
                return "\"" + text + "\" has no word";
            return kelhost::CheckJournalWords(words);
        }, ""));
    history->add_flag("--csv", historyQuery.csv, "CSV (RFC 4180) with a header row, instead of an aligned table");
    history->footer(kExitStatusText);
    if (int exit = tools::Parse(app, argc, argv, kExitUsage); exit >= 0)
        return exit;
    if (*serve && serveOptions.config.empty() && options.port.empty()) {
        std::fprintf(stderr, "serve needs --port PORT for one panel or --config FILE for a site\n"
                             "Run with --help for more information.\n");
        return kExitUsage;
    }
    if (*serve && serveOptions.check)
        return kelhost::CheckSiteFile(serveOptions.config, true);
    if (*history) {
        for (const std::string &text : historyTexts)
            kelhost::JournalWords(text, historyQuery.words);
        std::string error;
        if (std::string why = kelhost::CheckJournalWords(historyQuery.words); !why.empty()) {
            std::fprintf(stderr, "--text: %s\nRun with --help for more information.\n", why.c_str());
            return kExitUsage;
        }
        switch (kelhost::WriteHistory(historyQuery, stdout, error)) {
        case kelhost::HistoryResult::Listed:
            return kExitDone;
        case kelhost::HistoryResult::Damaged:
            std::fflush(stdout); // the rows first, then what is missing from them
            std::fprintf(stderr, "kelhost: warning: %s\n", error.c_str());
            return kExitDamaged;
        case kelhost::HistoryResult::Refused:
            break;
        }
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return kExitSetup;
    }

    kelhost::CatchStopSignals();
    kelhost::DriverLibraries libraries;
    if (!Load(libraryPath, libraries))
        return kExitSetup;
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
            return kExitChannel;
        log.WaitFor(kelhost::kReceiveThreadLastLine, std::chrono::seconds(2));
        return kExitDone;
    }

    kelhost::LogFeed log(libraries);
    if (*serve)
        return Serve(libraries, options, serveOptions, log);
    if (*demo) {
        try {
            kelhost::SimulatedPanel panel(log);
            options.port = panel.linkPath();
            return Monitor(libraries, options, log);
        } catch (const std::exception &failure) {
            std::fprintf(stderr, "kelhost: %s\n", failure.what());
            return kExitSetup;
        }
    }
    return Monitor(libraries, options, log);
}
