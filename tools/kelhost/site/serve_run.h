// One run of serve, for a site's file or for serve --port's one panel alike: it owns the
// outputs (printer, journal, Modbus server, MQTT), the site's panels and the order they start
// and stop in. The look loop looks at the panels and hands each round to every output; between
// rounds the run pings the service manager and follows a reload. Every command's outcome, from
// any source, is printed and journaled in one place (RecordCommand).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kelhost/bacnet/bacnet_output.h"
#include "kelhost/site/command_pace.h"
#include "kelhost/config/site_config.h"
#include "kelhost/channel/driver_libraries.h"
#include "kelhost/gateway/look_output.h"
#include "kelhost/journal/journal_output.h"
#include "kelhost/journal/journal_writer.h"
#include "kelhost/channel/log_feed.h"
#include "kelhost/modbus/modbus_output.h"
#include "kelhost/modbus/modbus_server.h"
#include "kelhost/mqtt/mqtt_publisher.h"
#include "kelhost/print/line_printer.h"
#include "kelhost/print/print_output.h"
#include "kelhost/service/service_notifier.h"
#include "kelhost/site/site_gateway.h"
#include "kelhost/web/web_server.h"

namespace kelhost {

struct ServeRunOptions {
    std::string configPath;         // the site's file, read again on a hang-up; empty for serve --port
    double seconds = 0;             // 0: until a stop is asked for
    unsigned pollMilliseconds = 50; // between rounds of looks
    std::string mqttUrl;            // --mqtt: the broker, in place of the file's [mqtt] url
};

class ServeRun {
  public:
    ServeRun(const DriverLibraries &libraries, LogFeed &log, SiteConfig site, ServeRunOptions options);
    ~ServeRun();
    ServeRun(const ServeRun &) = delete;
    ServeRun &operator=(const ServeRun &) = delete;

    // Start, the look loop until a stop is asked for, Stop. The exit status, as kelhost's.
    int Run();

    // Opens the journal, listens for Modbus, connects MQTT, starts the panels and publishes their
    // first round before the first client is answered. 0, or the exit status once what started
    // is stopped again and stderr says why: a journal that cannot be written, an address taken,
    // a broker setting that is wrong or, for a panel served alone, a channel that did not start.
    int Start();
    // Between two rounds of looks: the service manager's ping, a reload's notes and end, and a
    // hang-up's reload.
    void Round();
    // Stops the Modbus server, then the panels, then the outputs in the order they are fed;
    // what the panels last said reaches every output that goes on. The exit status.
    int Stop();

  private:
    // A command's outcome, whoever sent it: printed, and journaled as the row of `panel` (none:
    // the site has no such panel; printed only).
    void RecordCommand(const PanelConfig *panel, const std::string &address, uint16_t value,
                       const std::string &source, int32_t result, const std::string &text);
    // A panel's commands refused over its pace in about the last second.
    void RecordRefusals(const PanelConfig &panel, const CommandRefusals &refusals);
    // A command from the broker for the panel its topic names.
    MqttCommandAnswer MqttCommand(const std::string &topicPanel, const std::string &command,
                                  const std::string &refusal);
    // A command from the operators' page; a viewer's, refused before it reaches the gateway.
    WebCommandAnswer WebCommand(const std::string &pagePanel, const std::string &command, const std::string &source);
    // A command a BMS asks for over BACnet.
    bacnet::CommandOutcome BacnetCommand(const std::string &panel, const std::string &command,
                                         const std::string &source);
    // The BACnet output, when the site has [bacnet]: its socket bound, not yet answering. 0 or
    // the exit status.
    int BindBacnet(std::unique_ptr<BacnetOutput> &bacnet);
    void WebRefusal(const std::string &pagePanel, const std::string &command, const std::string &source,
                    const std::string &why);
    // The operators' page's server, when the site has [web]: listening, not yet answering. 0 or
    // the exit status.
    int ListenForPages();
    // Reads the site's file again and begins to apply it.
    void Reload();
    void Print(const std::string &text) { printer_.Add(text); }
    // The outputs of this run, in the order they are fed.
    void ListOutputs(std::unique_ptr<MqttPublisher> mqtt, std::unique_ptr<BacnetOutput> bacnet);
    // The first start failed: what was printed is written, then the reason on stderr.
    int Fail(int status, const std::string &reason);
    std::string ServingLine() const;
    std::string ServiceStatus() const;

    const DriverLibraries &libraries_;
    LogFeed &log_;
    SiteConfig site_;
    const ServeRunOptions options_;

    // In the order they are made; each holds on to the ones made before it.
    LinePrinter printer_;
    JournalWriter journal_;
    std::unique_ptr<ModbusServer> server_;
    std::unique_ptr<SiteGateway> gateway_;
    std::unique_ptr<WebServer> web_;
    // The outputs, listed once in Start, in the order each round reaches them and they end.
    std::vector<std::unique_ptr<LookOutput>> outputs_;
    std::vector<LookOutput *> fed_; // the same, as the look loop takes them
    BacnetOutput *bacnet_ = nullptr; // among them, when the site has [bacnet]

    ServiceNotifier notifier_;
    // An output that has not moved for this long hangs: the service manager's pings stop.
    std::chrono::steady_clock::duration hangsAfter_{std::chrono::seconds(30)};
    bool reloading_ = false;
    bool started_ = false;
};

} // namespace kelhost
