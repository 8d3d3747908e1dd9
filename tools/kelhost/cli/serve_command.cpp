/*
 * Adds the serve command and runs it for one panel or for a whole site. Its options are checked as
 * the command line is read. --config excludes --port and every per-panel option, --check needs
 * --config, and the text options have validators. ServeWithoutDriver deals with a missing panel
 * and with --check before any driver is loaded. RunServeCommand then builds a SiteConfig, either
 * from the file or from the options, applies --mqtt to it, and hands it to ServeRun, whose Run
 * gives the exit status.
 */
#include <cctype>
#include <cstdio>
#include <set>

#include "kelhost/cli/commands.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/config/site_config.h"
#include "kelhost/modbus/modbus_commands.h"
#include "kelhost/modbus/modbus_endpoint.h"
#include "kelhost/modbus/modbus_register_map.h"
#include "kelhost/model/panel_commands.h"
#include "kelhost/mqtt/mqtt_messages.h"
#include "kelhost/mqtt/mqtt_settings.h"
#include "kelhost/site/serve_run.h"
#include "kelhost/site/site_summary.h"

namespace kelhost {
namespace {

// The validators refuse bad text while the line is read, which is what lets OnePanelSite discard
// the results of its own ParseCommandList and ParseModbusEndpoint calls.
void AddServeOptions(CLI::App *command, ServeOptions &serve) {
    command->add_option("--modbus", serve.modbus,
                        "The IPv4 address and TCP port to serve Modbus TCP on; 0.0.0.0 for every interface, port 0 "
                        "for one the system picks (the serving line names it)")
        ->type_name("ADDR:PORT")->capture_default_str()
        ->check(CLI::Validator([](std::string &text) -> std::string { return CheckModbusEndpoint(text); },
                               ""));
    command->add_option("--journal", serve.journal,
                        "The SQLite journal file to record every change, command and link notice in (made if new)")
        ->type_name("FILE");
    command->add_option("--commands", serve.commands,
                        "The commands Modbus clients may send the panel: " + CommandNamesText("and") +
                            ", any of them, separated by commas. Without it every Modbus write is refused (illegal function)")
        ->type_name("LIST")
        ->check(CLI::Validator(
            [](std::string &text) -> std::string {
                // The parsed set is thrown away; only the parse's success and its message matter
                // here.
                std::set<std::string> commands;
                std::string error;
                return ParseCommandList(text, commands, error) ? "" : error;
            },
            ""));
    // The range check's empty description keeps it out of the help text. The value must lie from 1
    // to kMostCommandRate.
    command->add_option("--command-rate", serve.commandRate,
                        "Commands a second that reach the panel, from every client together, and as many at "
                        "once; one more is refused (server busy) and counted, the count printed and journaled "
                        "once a second")
        ->type_name("N")->capture_default_str()->check(CLI::Range(1, kMostCommandRate).description(""));
    // 0 is allowed and means no row is ever deleted for its age.
    command->add_option("--keep", serve.keepDays,
                        "Days the journal keeps its rows; older ones are deleted a few at a time (0: keep every "
                        "row)")
        ->type_name("DAYS")->capture_default_str()->check(CLI::Range(0u, kMostKeepDays).description(""));
    // The value must lie from 10 to 10000 ms; the default of 50 comes from ServeOptions.
    command->add_option("--poll-ms", serve.pollMilliseconds,
                        "Milliseconds between looks at the status image; Modbus answers from the last look")
        ->type_name("MS")->capture_default_str()->check(CLI::Range(10u, 10000u).description(""));
}

// Which coil sends which command, a line.
std::string CoilsText() {
    // Entries are joined by commas, with " and" before the last, and only coil 0 carries "sends".
    // With three coils named A, B and C this gives "Writing ON to coil 0 sends A, coil 1 B and
    // coil 2 C.".
    std::string text = "Writing ON to";
    for (int coil = 0; coil < kCoilCount; ++coil)
        text += std::string(coil == 0 ? "" : coil + 1 == kCoilCount ? " and" : ",") + " coil " +
                std::to_string(coil) + (coil == 0 ? " sends " : " ") + CommandOnCoil(coil)->name;
    return text + ".\n";
}

// serve --port: a site of the one panel its options name, served alone (see SiteConfig::alone).
// Its name, for MQTT's topics and client id, is the port's last part.
SiteConfig OnePanelSite(const ChannelOptions &options, const ServeOptions &serve) {
    SiteConfig site;
    site.alone = true;
    PanelConfig panel;
    panel.port = options.port;
    panel.baud = options.baud;
    panel.dataBits = options.dataBits;
    panel.stopBits = options.stopBits;
    panel.parity = options.parity;
    panel.timeout = options.timeout;
    panel.watchdogSeconds = options.watchdogSeconds;
    panel.retryMaxSeconds = options.longestRetrySeconds;
    // With one panel the first unit id is used, and per the help text any unit id reaches it.
    panel.unitId = kFirstUnitId;
    panel.instance = options.instance;
    panel.commandRate = serve.commandRate;
    std::string error;
    // Without --commands the set stays empty, which per the help text leaves every Modbus write
    // refused.
    if (!serve.commands.empty())
        ParseCommandList(serve.commands, panel.commands, error); // checked as the line was read
    site.panels.push_back(panel);
    // Every character other than a letter, digit, '-' or '_' becomes '_', so "ttyS.0" becomes
    // "ttyS_0". The name is then cut to kLongestName. The cast to unsigned char keeps isalnum
    // defined for bytes above 127.
    for (char c : PanelTopicLevel("", options.port))
        site.name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    site.name = site.name.substr(0, kLongestName);
    site.modbus = serve.modbus;
    ParseModbusEndpoint(serve.modbus, site.modbusAddress, site.modbusPort); // checked likewise
    site.journal = serve.journal;
    site.keepDays = serve.keepDays;
    return site;
}

} // namespace

CLI::App *AddServeCommand(CLI::App &app, ChannelOptions &options, ServeOptions &serve) {
    CLI::App *command = app.add_subcommand(
        "serve", "Start a channel, or a site's channels, and serve the status images on Modbus TCP");
    // --port is optional here because --config may take its place; ServeWithoutDriver refuses a
    // line with neither.
    CLI::Option *servePort = AddPortOption(command, options, false);
    AddLineOptions(command, options);
    AddViewOptions(command, options);
    AddServeOptions(command, serve);
    CLI::Option *siteFile =
        command->add_option("--config", serve.config,
                          "A site's file (TOML): every panel it names, each with its own line, unit id and "
                          "commands, served on one Modbus server with one journal, instead of --port's one; "
                          "SIGHUP reads it again")
            ->type_name("FILE");
    CLI::Option *checkOnly =
        command->add_flag("--check", serve.check,
                        "With --config: only check the file, print what it holds and exit (0 right, 78 wrong)");
    command
        ->add_option("--mqtt", serve.mqtt,
                     "Publish the site on this MQTT broker, mqtt://[USER@]HOST[:PORT] or mqtts://...: with "
                     "--config in place of the file's [mqtt] url (its other keys still hold); with --port under "
                     "kelnf/NAME/NAME/, NAME the port's last part")
        ->type_name("URL")
        ->check([](const std::string &url) {
            MqttSettings settings;
            return ParseMqttUrl(url, settings);
        });
    // With excludes, CLI11 rejects a command line that gives both options.
    siteFile->excludes(servePort);
    checkOnly->needs(siteFile);
    // The file holds what these say for one panel.
    for (const char *name : {"--baud", "--data-bits", "--stop-bits", "--parity", "--timeout", "--instance",
                             "--watchdog", "--retry-max", "--modbus", "--journal", "--commands", "--keep",
                             "--command-rate"})
        siteFile->excludes(command->get_option(name));
    command->footer(std::string(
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
    return command;
}

// A return of -1 tells the caller to go on and load the driver; any other value is the exit
// status. needs() has already ensured that --check comes with --config.
int ServeWithoutDriver(const ChannelOptions &options, const ServeOptions &serve) {
    if (serve.config.empty() && options.port.empty()) {
        std::fprintf(stderr, "serve needs --port PORT for one panel or --config FILE for a site\n"
                             "Run with --help for more information.\n");
        return kExitUsage;
    }
    if (serve.check)
        return CheckSiteFile(serve.config, true);
    return -1;
}

int RunServeCommand(const DriverLibraries &libraries, const ChannelOptions &options, const ServeOptions &serve,
          LogFeed &log) {
    SiteConfig site;
    if (serve.config.empty()) {
        site = OnePanelSite(options, serve);
    } else {
        std::vector<std::string> errors;
        // ReadSiteConfig gathers every error it finds. Each is printed on a line of its own before
        // exit status 78.
        if (!ReadSiteConfig(serve.config, site, errors)) {
            for (const std::string &error : errors)
                std::fprintf(stderr, "%s\n", error.c_str());
            return kExitConfig;
        }
    }
    // TakeMqttUrl runs for both kinds of site, so --mqtt also applies to --port's one panel. A
    // nonempty message is a usage error.
    if (std::string why = TakeMqttUrl(serve.mqtt, site); !why.empty()) {
        std::fprintf(stderr, "kelhost: --mqtt %s\n", why.c_str());
        return kExitUsage;
    }
    // The site is moved into ServeRun and is not used after this. ServeRun also gets the config
    // path, the time limit, the poll interval and the MQTT URL.
    ServeRun run(libraries, log, std::move(site),
                          {serve.config, options.seconds, serve.pollMilliseconds, serve.mqtt});
    return run.Run();
}

} // namespace kelhost
