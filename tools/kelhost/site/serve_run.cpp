#include "kelhost/site/serve_run.h"

#include <cstdio>
#include <map>

#include "kelhost/config/mqtt_table.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/gateway/look_loop.h"
#include "kelhost/journal/journal_rows.h"
#include "kelhost/journal/journal_search.h"
#include "kelhost/journal/journal_words.h"
#include "kelhost/mqtt/mqtt_messages.h"
#include "kelhost/site/site_summary.h"
#include "kelhost/site/start_state.h"
#include "kelhost/service/stop_signal.h"
#include "kelhost/web/web_output.h"

namespace kelhost {

static BacnetOutput::Panels BacnetPanelsOf(const SiteConfig &site) {
    BacnetOutput::Panels panels;
    if (site.bacnet.enabled)
        for (const PanelConfig &panel : site.panels)
            panels.emplace_back(panel.name, panel.bacnet);
    return panels;
}

ServeRun::ServeRun(const DriverLibraries &libraries, LogFeed &log, SiteConfig site, ServeRunOptions options)
    : libraries_(libraries), log_(log), site_(std::move(site)), options_(std::move(options)) {}

ServeRun::~ServeRun() {
    if (started_)
        Stop();
}

int ServeRun::Run() {
    if (int failed = Start())
        return failed;
    RunLookLoop([this] { return gateway_->LookRound(); }, fed_,
                std::chrono::milliseconds(options_.pollMilliseconds), options_.seconds, [this] { Round(); });
    return Stop();
}

int ServeRun::Fail(int status, const std::string &reason) {
    if (gateway_) {
        bool removed = true;
        gateway_->StopAll(removed);
    }
    for (const std::unique_ptr<LookOutput> &output : outputs_)
        output->End();
    if (web_)
        web_->Stop();
    if (journal_.isOpen()) // opened before any output is listed
        journal_.Stop(std::chrono::seconds(1));
    printer_.Stop(std::chrono::seconds(1));
    for (const StampedLine &line : log_.TakeNew())
        std::fprintf(stderr, "%s %s\n", line.time.c_str(), line.text.c_str());
    std::fprintf(stderr, "kelhost: %s\n", reason.c_str());
    return status;
}

int ServeRun::Start() {
    // A site's file is read again on a hang-up instead of serve stopping; --port has none.
    if (!site_.alone)
        CatchReloadSignal();
    std::string error;
    // The journal and the listening socket come first: a file that cannot be written or an
    // address already taken costs no channel start.
    if (!site_.journal.empty()) {
        JournalSettings settings;
        settings.path = site_.journal;
        settings.keepDays = static_cast<int>(site_.keepDays);
        if (!journal_.Open(settings, error))
            return Fail(kExitSetup, "cannot open the journal " + site_.journal + ": " + error);
    }
    ModbusServerSettings settings;
    settings.address = site_.modbusAddress;
    settings.port = site_.modbusPort;
    settings.everyUnitId = site_.alone;
    server_ = std::make_unique<ModbusServer>(settings, [this](const std::string &text) { Print(text); });
    if (!server_->Listen(error))
        return Fail(kExitSetup, error);

    gateway_ = std::make_unique<SiteGateway>(
        libraries_, log_, *server_,
        [this](const PanelConfig &panel, const std::string &address, uint16_t value, const std::string &source,
               int32_t result, const std::string &text) { RecordCommand(&panel, address, value, source, result, text); },
        [this](const PanelConfig &panel, const CommandRefusals &refusals) { RecordRefusals(panel, refusals); });
    // A broker's settings may be wrong: that is known before any output is listed.
    std::unique_ptr<MqttPublisher> mqtt;
    if (!site_.mqtt.url.empty()) {
        mqtt = std::make_unique<MqttPublisher>(
            site_.mqtt,
            [this](const std::string &panel, const std::string &command, const std::string &refusal) {
                return MqttCommand(panel, command, refusal);
            },
            [this](const std::string &text) { Print(text); });
        if (!mqtt->Start(error))
            return Fail(kExitSetup, error);
    }
    if (int failed = ListenForPages())
        return failed;
    std::unique_ptr<BacnetOutput> bacnet;
    if (int failed = BindBacnet(bacnet))
        return failed;
    ListOutputs(std::move(mqtt), std::move(bacnet));

    // Each panel starts with what the journal remembers of it: its words, served restored until
    // the panel confirms them.
    std::map<std::string, JournalMemory> memory;
    if (journal_.isOpen() && !ReadJournalMemory(site_.journal, memory, error))
        Print("journal: what stood before this start could not be read (" + error + "); nothing restored");
    gateway_->Begin(site_, StartStates(site_, journal_.isOpen() ? &memory : nullptr,
                                       JournalTimeText(std::chrono::system_clock::now())));
    // A panel served alone is the whole of serve: a port that leads nowhere, or a channel the
    // driver refuses, ends it at once instead of being tried again.
    bool noDevice = false;
    if (site_.alone && !gateway_->StartNow(error, noDevice))
        return Fail(noDevice ? kExitSetup : kExitChannel, error);
    started_ = true;
    // The first round is published before the first client is answered.
    const std::vector<PanelLook> first = gateway_->LookRound();
    for (LookOutput *output : fed_)
        output->TakeRound(first);
    server_->Start();
    if (web_)
        web_->Start();
    if (bacnet_)
        bacnet_->Start();
    notifier_.Ready(ServiceStatus());
    if (notifier_.watchdogPeriod().count() > 0)
        hangsAfter_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(notifier_.watchdogPeriod());
    Print(ServingLine());
    if (web_)
        Print(std::string("web: the operators' page on ") + (site_.web.tls() ? "https" : "http") + "://" +
              web_->boundAddress() + ":" + std::to_string(web_->boundPort()) + "/");
    if (bacnet_)
        Print("bacnet: device " + std::to_string(site_.bacnet.deviceInstance) + " on " + site_.bacnet.address + ":" +
              std::to_string(bacnet_->boundPort()) + ", the panels' devices on network " +
              std::to_string(site_.bacnet.network));
    return kExitDone;
}

void ServeRun::Round() {
    bool everyOutputMoves = true;
    for (LookOutput *output : fed_)
        everyOutputMoves = everyOutputMoves && output->Alive(hangsAfter_);
    notifier_.PingIfDue(std::chrono::steady_clock::now(), everyOutputMoves);
    for (const std::string &note : gateway_->TakeNotes())
        Print(note);
    if (reloading_ && !gateway_->Reloading()) {
        reloading_ = false;
        notifier_.Ready(ServiceStatus());
    }
    // A hang-up during a reload waits for it to end, then reads the file as it is then: no panel
    // is stopped or started by two reloads at once.
    if (!site_.alone && !gateway_->Reloading() && TakeReloadRequest())
        Reload();
}

void ServeRun::Reload() {
    SiteConfig next;
    std::vector<std::string> mistakes;
    if (!ReadSiteConfig(options_.configPath, next, mistakes)) {
        for (const std::string &mistake : mistakes)
            Print("site: " + mistake);
        Print("site: " + options_.configPath + " has mistakes; the site runs on as it was");
        return;
    }
    TakeMqttUrl(options_.mqttUrl, next); // checked at the start; the file again lacks it
    if (!(next.web == site_.web))
        Print("site: [web] changed: the operators' page goes on as it started until serve starts again");
    if (!(next.bacnet == site_.bacnet))
        Print("site: [bacnet] changed: BACnet/IP goes on as it started until serve starts again");
    else if (bacnet_)
        bacnet_->SetPanels(BacnetPanelsOf(next));
    notifier_.Reloading();
    std::vector<std::string> notes;
    gateway_->Apply(next, notes);
    for (const std::string &note : notes)
        Print(note);
    reloading_ = gateway_->Reloading();
    if (!reloading_)
        notifier_.Ready(ServiceStatus());
}

int ServeRun::Stop() {
    if (!started_)
        return kExitDone;
    started_ = false;
    for (const std::string &note : gateway_->TakeNotes())
        Print(note);
    notifier_.Stopping();
    server_->Stop();
    bool removed = true;
    // What the panels said last reaches every output (the Modbus server's units, though no
    // client reads them any more).
    const std::vector<PanelLook> last = gateway_->StopAll(removed);
    for (LookOutput *output : fed_)
        output->TakeRound(last);
    log_.Add(removed ? "kelhost: stopped" : "kelhost: a receive thread did not end in time");
    for (const StampedLine &line : log_.TakeNew())
        Print("log " + line.text);
    for (LookOutput *output : fed_)
        output->End();
    if (web_)
        web_->Stop();
    // Every part prints through the printer: it ends last. A reader that takes nothing keeps
    // what is left: the end does not wait for it.
    printer_.Stop(std::chrono::seconds(2));
    return removed ? kExitDone : kExitChannel;
}

void ServeRun::ListOutputs(std::unique_ptr<MqttPublisher> mqtt, std::unique_ptr<BacnetOutput> bacnet) {
    // Modbus first (a copy under a lock, never I/O), so a client that reads after a change is
    // journaled or printed reads it; the journal before the printer, which prints a change once
    // its row is in. A new output is one more line here.
    outputs_.push_back(
        std::make_unique<ModbusOutput>(*server_, [this](const std::string &name) { return gateway_->UnitOf(name); }));
    if (journal_.isOpen())
        outputs_.push_back(std::make_unique<JournalOutput>(journal_, [this](const std::string &text) { Print(text); }));
    outputs_.push_back(std::make_unique<PrintOutput>(
        printer_, journal_.isOpen() ? std::function<bool()>([this] { return journal_.status().waiting == 0; })
                                    : std::function<bool()>()));
    if (mqtt)
        outputs_.push_back(std::move(mqtt));
    if (web_)
        outputs_.push_back(std::make_unique<WebOutput>(
            *web_,
            AlarmBoard(site_.name,
                       [this](const std::string &panel) { return gateway_->CommandsOf(panel); }),
            [this](const std::string &text) { Print(text); }));
    if (bacnet) {
        bacnet_ = bacnet.get();
        outputs_.push_back(std::move(bacnet));
    }
    for (const std::unique_ptr<LookOutput> &output : outputs_)
        fed_.push_back(output.get());
}

void ServeRun::RecordCommand(const PanelConfig *panel, const std::string &address, uint16_t value,
                             const std::string &source, int32_t result, const std::string &text) {
    Print(text);
    if (panel == nullptr || !journal_.isOpen())
        return;
    // A command not done says why in its row: refused, or what failed.
    JournalRow row = CommandRow(JournalTimeText(std::chrono::system_clock::now()), panel->port, address, value,
                                source, result);
    row.panel = panel->name;
    if (result != KEL_RESULT_DONE)
        row.text = text;
    journal_.AddRows({std::move(row)});
}

void ServeRun::RecordRefusals(const PanelConfig &panel, const CommandRefusals &refusals) {
    const std::string text = RefusalsText(refusals, panel.commandRate);
    Print(PanelLine(panel.name, text + "; from " + refusals.sources));
    if (!journal_.isOpen())
        return;
    JournalRow row = CommandsRefusedRow(JournalTimeText(std::chrono::system_clock::now()), panel.port,
                                        refusals.count, refusals.sources, text);
    row.panel = panel.name;
    journal_.AddRows({std::move(row)});
}

MqttCommandAnswer ServeRun::MqttCommand(const std::string &topicPanel, const std::string &command,
                                        const std::string &refusal) {
    // A panel served alone has no name: its topics name it by its port.
    std::string panel = topicPanel;
    if (site_.alone && !site_.panels.empty() && topicPanel == PanelTopicLevel("", site_.panels.front().port))
        panel.clear();
    MqttCommandAnswer answer;
    if (!refusal.empty()) { // the request itself: journaled and printed as refused
        answer.status = "refused";
        answer.result = KEL_RESULT_REFUSED;
        if (!gateway_->RefuseCommand(panel, command, "mqtt", refusal, answer.text))
            RecordCommand(nullptr, "", 0, "mqtt", answer.result, answer.text);
        return answer;
    }
    bool told = false;
    answer.result = gateway_->Command(panel, command, "mqtt", answer.status, answer.text, told);
    // What the gateway recorded is printed with the journal's row; what is over the pace, with
    // the panel's count once a second.
    if (answer.result == kCommandOverPace)
        answer.result = KEL_RESULT_REFUSED;
    else if (!told)
        RecordCommand(nullptr, "", 0, "mqtt", answer.result, answer.text);
    return answer;
}

int ServeRun::ListenForPages() {
    if (!site_.web.enabled)
        return kExitDone;
    WebSettings settings = site_.web;
    if (settings.pageFolder.empty())
        settings.pageFolder = ProgramFolder() + "/" + KELHOST_PAGE_FROM_BINDIR;
    WebHooks hooks;
    hooks.siteName = site_.name;
    if (journal_.isOpen())
        hooks.history = [path = site_.journal](const std::map<std::string, std::string> &fields, bool csv) {
            HistorySearchAnswer found = SearchHistory(path, fields, csv);
            return WebAnswer{found.status, std::move(found.type), std::move(found.body), std::move(found.fileName)};
        };
    hooks.command = [this](const std::string &panel, const std::string &command, const std::string &source) {
        return WebCommand(panel, command, source);
    };
    hooks.refuse = [this](const std::string &panel, const std::string &command, const std::string &source,
                          const std::string &why) { WebRefusal(panel, command, source, why); };
    hooks.print = [this](const std::string &text) { Print(text); };
    web_ = std::make_unique<WebServer>(settings, std::move(hooks));
    std::string error;
    if (!web_->Listen(error))
        return Fail(kExitSetup, error);
    return kExitDone;
}

int ServeRun::BindBacnet(std::unique_ptr<BacnetOutput> &bacnet) {
    if (!site_.bacnet.enabled)
        return kExitDone;
    bacnet = std::make_unique<BacnetOutput>(
        site_.bacnet, site_.name, BacnetPanelsOf(site_),
        [this](const std::string &panel, const std::string &command, const std::string &source) {
            return BacnetCommand(panel, command, source);
        },
        [this](const std::string &text) { Print(text); });
    std::string error;
    if (!bacnet->Bind(error))
        return Fail(kExitSetup, error);
    return kExitDone;
}

bacnet::CommandOutcome ServeRun::BacnetCommand(const std::string &panel, const std::string &command,
                                               const std::string &source) {
    std::string status, text;
    bool told = false;
    const int32_t result = gateway_->Command(panel, command, source, status, text, told);
    if (result == kCommandOverPace)
        return {bacnet::CommandOutcome::Kind::Busy};
    if (!told)
        RecordCommand(nullptr, "", 0, source, result, text);
    if (status == "done")
        return {bacnet::CommandOutcome::Kind::Done};
    return {status == "refused" ? bacnet::CommandOutcome::Kind::Refused : bacnet::CommandOutcome::Kind::Failed};
}

// The page names a panel served alone by its port, as MQTT's topics do; the gateway by no name.
static std::string GatewayPanel(const SiteConfig &site, const std::string &pagePanel) {
    return site.alone && !site.panels.empty() && pagePanel == site.panels.front().port ? "" : pagePanel;
}

WebCommandAnswer ServeRun::WebCommand(const std::string &pagePanel, const std::string &command,
                                      const std::string &source) {
    std::string status;
    WebCommandAnswer answer;
    bool told = false;
    const int32_t result = gateway_->Command(GatewayPanel(site_, pagePanel), command, source, status, answer.text, told);
    if (result == kCommandOverPace) {
        answer.status = 429;
        return answer;
    }
    if (!told)
        RecordCommand(nullptr, "", 0, source, result, answer.text);
    answer.status = status == "done" ? 200 : status == "refused" ? 403 : 502;
    return answer;
}

void ServeRun::WebRefusal(const std::string &pagePanel, const std::string &command, const std::string &source,
                          const std::string &why) {
    std::string text;
    if (!gateway_->RefuseCommand(GatewayPanel(site_, pagePanel), command, source, why, text))
        RecordCommand(nullptr, "", 0, source, KEL_RESULT_REFUSED, text);
}

std::string ServeRun::ServingLine() const {
    const std::string where = server_->boundAddress() + ":" + std::to_string(server_->boundPort());
    const std::string journal = journal_.isOpen() ? ", journal " + site_.journal : "";
    const std::string mqtt =
        site_.mqtt.url.empty() ? "" : ", mqtt " + site_.mqtt.url + " under " + site_.mqtt.topicRoot + "/";
    const std::string looks = ", a look every " + std::to_string(options_.pollMilliseconds) + " ms";
    if (!site_.alone || site_.panels.size() != 1)
        return "modbus: serving site " + site_.name + " on " + where + journal + mqtt + looks + "; " +
               PanelsText(site_);
    const PanelConfig &panel = site_.panels.front();
    const std::string allowed = panel.commands.empty()
                                    ? "no commands"
                                    : "commands " + CommandsText(panel.commands, ",") + " at most " +
                                          std::to_string(panel.commandRate) + " a second";
    return "modbus: serving on " + where + ", " + allowed + journal + mqtt + looks;
}

// What the service manager shows of a running site (systemctl status).
std::string ServeRun::ServiceStatus() const {
    const SiteConfig &site = gateway_->site();
    return "site " + site.name + ": " + std::to_string(site.panels.size()) + " panel" +
           (site.panels.size() == 1 ? "" : "s") + " served on " + server_->boundAddress() + ":" +
           std::to_string(server_->boundPort());
}

} // namespace kelhost
