#include "kelhost/site/serve_site.h"

#include <cstdio>

#include "kelhost/command_pace.h"
#include "kelhost/config/mqtt_table.h"
#include "kelhost/config/site_config.h"
#include "kelhost/driver_channel.h"
#include "kelhost/exit_status.h"
#include "kelhost/gateway/look_loop.h"
#include "kelhost/journal/journal_look.h"
#include "kelhost/journal/journal_path.h"
#include "kelhost/journal/journal_words.h"
#include "kelhost/journal/journal_writer.h"
#include "kelhost/modbus/modbus_look.h"
#include "kelhost/modbus/modbus_server.h"
#include "kelhost/mqtt/mqtt_publisher.h"
#include "kelhost/print/line_printer.h"
#include "kelhost/print/printed_look.h"
#include "kelhost/service/service_notifier.h"
#include "kelhost/site/site_gateway.h"
#include "kelhost/site/start_state.h"
#include "kelhost/stop_signal.h"

namespace kelhost {
namespace {

std::string CommandsText(const std::set<std::string> &commands) {
    if (commands.empty())
        return "no commands";
    std::string text;
    for (const std::string &command : commands)
        text += (text.empty() ? "" : ", ") + command;
    return text;
}

std::string PanelsText(const SiteConfig &site) {
    std::string text;
    for (const PanelConfig &panel : site.panels)
        text += (text.empty() ? "" : "; ") + panel.name + " unit " + std::to_string(panel.unitId) + " (" +
                CommandsText(panel.commands) +
                (panel.commands.empty() ? "" : ", at most " + std::to_string(panel.commandRate) + " a second") +
                ")";
    return text;
}

// What the service manager shows of a running site (systemctl status).
std::string ServiceStatus(const SiteConfig &site, const ModbusServer &server) {
    return "site " + site.name + ": " + std::to_string(site.panels.size()) + " panel" +
           (site.panels.size() == 1 ? "" : "s") + " served on " + server.boundAddress() + ":" +
           std::to_string(server.boundPort());
}

// --mqtt in place of the file's [mqtt] url, the rest of the table as the file has it. "" when
// there is none, or what is wrong with it.
std::string TakeMqttUrl(const std::string &url, SiteConfig &site) {
    if (url.empty())
        return "";
    if (std::string why = ParseMqttUrl(url, site.mqtt); !why.empty())
        return why;
    site_file::FillMqttDefaults(site.name, site.mqtt);
    return "";
}

} // namespace

int CheckSiteFile(const std::string &path, bool sayWhenRight) {
    SiteConfig site;
    std::vector<std::string> errors;
    if (!ReadSiteConfig(path, site, errors)) {
        for (const std::string &error : errors)
            std::fprintf(stderr, "%s\n", error.c_str());
        return kExitConfig;
    }
    // The start would refuse a journal it cannot make or write: so does the check, without
    // making anything.
    if (std::string why; !site.journal.empty() && !JournalFolderUsable(site.journal, why)) {
        std::fprintf(stderr, "%s:%d: site: journal \"%s\" %s\n", path.c_str(), site.journalLine, site.journal.c_str(),
                     why.c_str());
        return kExitConfig;
    }
    if (site.journal.empty())
        std::fprintf(stderr,
                     "%s: warning: the site has no journal: after a restart, what stood before is not known "
                     "until each panel sends it again; a journal is recommended for every site\n",
                     path.c_str());
    if (sayWhenRight)
        std::printf("%s: site %s, %zu panel%s: %s%s\n", path.c_str(), site.name.c_str(), site.panels.size(),
                    site.panels.size() == 1 ? "" : "s", PanelsText(site).c_str(),
                    site.mqtt.url.empty()
                        ? ""
                        : ("; mqtt " + site.mqtt.url + " under " + site.mqtt.topicRoot + "/").c_str());
    return kExitDone;
}

int ServeSite(const DriverLibraries &libraries, const SiteServeOptions &options, LogFeed &log) {
    SiteConfig site;
    std::vector<std::string> errors;
    if (!ReadSiteConfig(options.configPath, site, errors)) {
        for (const std::string &error : errors)
            std::fprintf(stderr, "%s\n", error.c_str());
        return kExitConfig;
    }
    if (std::string why = TakeMqttUrl(options.mqttUrl, site); !why.empty()) {
        std::fprintf(stderr, "kelhost: --mqtt %s\n", why.c_str());
        return kExitUsage;
    }
    // From here a hang-up reads the file again instead of stopping serve.
    CatchReloadSignal();

    LinePrinter printer;
    auto print = [&printer](const std::string &text) { printer.Add(text); };
    JournalWriter journal;
    std::string error;
    if (!site.journal.empty()) {
        JournalSettings journalSettings;
        journalSettings.path = site.journal;
        journalSettings.keepDays = static_cast<int>(site.keepDays);
        if (!journal.Open(journalSettings, error)) {
            printer.Stop(std::chrono::seconds(1));
            std::fprintf(stderr, "kelhost: cannot open the journal %s: %s\n", site.journal.c_str(), error.c_str());
            return kExitSetup;
        }
    }
    ModbusServerSettings settings;
    settings.address = site.modbusAddress;
    settings.port = site.modbusPort;
    ModbusServer server(settings, print);
    if (!server.Listen(error)) {
        printer.Stop(std::chrono::seconds(1));
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return kExitSetup;
    }

    SiteGateway gateway(libraries, log, server,
                        [&](const PanelConfig &panel, const std::string &address, uint16_t value,
                            const std::string &source, int32_t result, const std::string &text) {
                            print(text);
                            if (!journal.isOpen())
                                return;
                            // A command not done says why in its row: refused, or what failed.
                            JournalRow row = CommandRow(JournalTimeText(std::chrono::system_clock::now()), panel.port,
                                                        address, value, source, result);
                            row.panel = panel.name;
                            if (result != KEL_RESULT_DONE)
                                row.text = text;
                            journal.AddRows({std::move(row)});
                        },
                        [&](const PanelConfig &panel, const CommandRefusals &refusals) {
                            const std::string text = RefusalsText(refusals, panel.commandRate);
                            print(panel.name + ": " + text + "; from " + refusals.sources);
                            if (!journal.isOpen())
                                return;
                            JournalRow row = CommandsRefusedRow(JournalTimeText(std::chrono::system_clock::now()),
                                                                panel.port, refusals.count, refusals.sources, text);
                            row.panel = panel.name;
                            journal.AddRows({std::move(row)});
                        });
    JournalLook journaled(journal, print);
    PrintedLook printed(printer, journal.isOpen() ? std::function<bool()>([&journal] {
        return journal.status().waiting == 0;
    }) : std::function<bool()>());
    ModbusLook modbus(server, [&gateway](const std::string &name) { return gateway.UnitOf(name); });
    MqttPublisher mqtt(site.mqtt,
                       [&gateway, &print](const std::string &panel, const std::string &command,
                                          const std::string &refusal) {
                           MqttCommandAnswer answer;
                           if (!refusal.empty()) { // the request itself: journaled and printed as refused
                               answer.status = "refused";
                               answer.result = KEL_RESULT_REFUSED;
                               if (!gateway.RefuseCommand(panel, command, "mqtt", refusal, answer.text))
                                   print(answer.text);
                               return answer;
                           }
                           bool told = false;
                           answer.result =
                               gateway.Command(panel, command, "mqtt", answer.status, answer.text, told);
                           // What the gateway recorded is printed with the journal's row; what is
                           // over the pace, with the panel's count once a second.
                           if (answer.result == kCommandOverPace)
                               answer.result = KEL_RESULT_REFUSED;
                           else if (!told)
                               print(answer.text);
                           return answer;
                       },
                       print);
    if (!site.mqtt.url.empty() && !mqtt.Start(error)) {
        printer.Stop(std::chrono::seconds(1));
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return kExitSetup;
    }
    // Modbus takes each round first (a copy under a lock, never I/O), so a client that reads after
    // a change is journaled or printed reads it. The journal takes it before the printer, which
    // prints a change once its row is in.
    std::vector<LookOutput *> outputs;
    outputs.push_back(&modbus);
    if (journal.isOpen())
        outputs.push_back(&journaled);
    outputs.push_back(&printed);
    if (!site.mqtt.url.empty())
        outputs.push_back(&mqtt);
    // What ends, after the Modbus server has published its last: the rest of the outputs.
    auto handOverEnding = [&](const std::vector<PanelLook> &looks) {
        for (LookOutput *output : outputs)
            if (output != &modbus)
                output->TakeRound(looks);
    };

    // Each panel starts with what the journal remembers of it: its words, served restored until
    // the panel confirms them.
    std::map<std::string, JournalMemory> memory;
    if (journal.isOpen() && !ReadJournalMemory(site.journal, memory, error))
        print("journal: what stood before this start could not be read (" + error +
              "); nothing restored");
    gateway.Begin(site, StartStates(site, journal.isOpen() ? &memory : nullptr,
                                    JournalTimeText(std::chrono::system_clock::now())));
    // The first round is published before the first client is answered.
    const std::vector<PanelLook> first = gateway.LookRound();
    for (LookOutput *output : outputs)
        output->TakeRound(first);
    server.Start();
    ServiceNotifier notifier;
    notifier.Ready(ServiceStatus(site, server));
    // An output that has not moved for a whole watchdog period hangs: the pings stop with it.
    const auto hangsAfter = notifier.watchdogPeriod().count() > 0
                                ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      notifier.watchdogPeriod())
                                : std::chrono::steady_clock::duration(std::chrono::seconds(30));
    auto everyOutputMoves = [&] {
        for (LookOutput *output : outputs)
            if (!output->Alive(hangsAfter))
                return false;
        return true;
    };
    print("modbus: serving site " + site.name + " on " + server.boundAddress() + ":" +
          std::to_string(server.boundPort()) + (journal.isOpen() ? ", journal " + site.journal : "") +
          (site.mqtt.url.empty() ? "" : ", mqtt " + site.mqtt.url + " under " + site.mqtt.topicRoot + "/") +
          ", a look every " + std::to_string(options.pollMilliseconds) + " ms; " + PanelsText(site));

    // A reload's stops and starts run beside the loop: the other panels' looks, the outputs and
    // the watchdog's pings go on meanwhile, and the service manager hears READY once it is done.
    bool reloading = false;
    RunLookLoop([&gateway] { return gateway.LookRound(); }, outputs,
                std::chrono::milliseconds(options.pollMilliseconds), options.seconds, [&] {
                    notifier.PingIfDue(std::chrono::steady_clock::now(), everyOutputMoves());
                    for (const std::string &note : gateway.TakeNotes())
                        print(note);
                    if (reloading && !gateway.Reloading()) {
                        reloading = false;
                        notifier.Ready(ServiceStatus(gateway.site(), server));
                    }
                    // A hang-up during a reload waits for it to end, then reads the file as it is
                    // then: no panel is stopped or started by two reloads at once.
                    if (gateway.Reloading() || !TakeReloadRequest())
                        return;
                    SiteConfig next;
                    std::vector<std::string> mistakes;
                    if (!ReadSiteConfig(options.configPath, next, mistakes)) {
                        for (const std::string &mistake : mistakes)
                            print("site: " + mistake);
                        print("site: " + options.configPath + " has mistakes; the site runs on as it was");
                        return;
                    }
                    TakeMqttUrl(options.mqttUrl, next); // checked at the start; the file again lacks it
                    notifier.Reloading();
                    std::vector<std::string> notes;
                    gateway.Apply(next, notes);
                    for (const std::string &note : notes)
                        print(note);
                    reloading = gateway.Reloading();
                    if (!reloading)
                        notifier.Ready(ServiceStatus(gateway.site(), server));
                });
    for (const std::string &note : gateway.TakeNotes())
        print(note);
    notifier.Stopping();
    server.Stop();
    bool removed = true;
    handOverEnding(gateway.StopAll(removed));
    log.Add(removed ? "kelhost: stopped" : "kelhost: a receive thread did not end in time");
    for (const StampedLine &line : log.TakeNew())
        print("log " + line.text);
    if (!site.mqtt.url.empty())
        mqtt.Stop(std::chrono::seconds(2));
    if (journal.isOpen()) {
        journaled.Flush(); // runs of cut and lost records still held
        journal.Stop(std::chrono::seconds(5));
        for (const std::string &text : journal.TakeNotices())
            print(text);
    }
    printed.Flush();
    printer.Stop(std::chrono::seconds(2));
    return removed ? kExitDone : kExitChannel;
}

} // namespace kelhost
