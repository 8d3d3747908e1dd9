// A site's panels in one file: a TOML file a person writes by hand, naming the site, where
// serve listens for Modbus TCP, the site's journal, and one [[panel]] table per panel with its
// serial line, its Modbus unit id, the commands Modbus and MQTT clients may send it and how
// many a second. A key left out takes the command line's default; each value is checked as the
// command line checks it.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "kelhost/bacnet/bacnet_settings.h"
#include "kelhost/modbus/modbus_unit_ids.h"
#include "kelhost/mqtt/mqtt_settings.h"
#include "kelhost/config/serve_defaults.h"
#include "kelhost/web/web_settings.h"

namespace kelhost {

struct PanelConfig {
    std::string name; // letters, digits, '-' and '_'; unique in the file
    std::string port; // the serial port as written: ttyUSB0, /dev/serial/by-id/...
    unsigned baud = kDefaultBaud;
    unsigned dataBits = kDefaultDataBits;
    std::string stopBits = kDefaultStopBits; // "1", "1.5" or "2"
    std::string parity = kDefaultParity;     // none, odd, even, mark, space
    unsigned timeout = kDefaultReadTimeout;  // tens of milliseconds
    double watchdogSeconds = kDefaultWatchdogSeconds;
    double retryMaxSeconds = kDefaultRetryMaxSeconds;
    int unitId = 0;                 // 1 to 247, unique in the file
    std::set<std::string> commands; // acknowledge, silence, reset; none unless listed
    int commandRate = kDefaultCommandRate; // commands a second from every client together
    int line = 0;                   // where the panel's table starts in the file
    int instance = -1;              // its driver instance, 0-99; -1: the lowest free one
    BacnetPanel bacnet;             // its device and objects on BACnet/IP
};

struct SiteConfig {
    std::string name; // letters, digits, '-' and '_'
    std::string modbus = kDefaultModbusEndpoint;
    std::string modbusAddress; // modbus, taken apart
    int modbusPort = 0;
    std::string journal; // empty: no journal
    int journalLine = 0; // where journal is given
    unsigned keepDays = 0;
    MqttSettings mqtt; // mqtt.url empty: not published on a broker
    WebSettings web;   // web.enabled false: no operators' page
    BacnetSettings bacnet; // bacnet.enabled false: not on BACnet/IP
    int bacnetLine = 0;    // where [bacnet] is
    std::vector<PanelConfig> panels; // in the file's order
    // serve --port: one panel and no file. Its panel has no name (its port names it in printed
    // lines and journal rows), answers every unit id, and a first start that fails ends serve.
    bool alone = false;
};


// Panels in one site: each runs as a driver instance of its own, numbered 0 to 99.
constexpr int kMostPanels = 100;

// The longest name a site or a panel may have. A name goes into every output: MQTT topics and
// client ids, Home Assistant's entity ids, the service's unit name (kelnf-serve@SITE), printed
// lines and journal rows, and building management systems' object names, which many of them
// cut or refuse past 64 characters. 64 fits them all with room for what each adds around it.
constexpr std::size_t kLongestName = 64;

// True for a name of letters, digits, '-' and '_', at least one and at most kLongestName.
bool IsSiteName(const std::string &name);

// A line about a panel: "NAME: text" in a site, the text alone for a panel served alone.
std::string PanelLine(const std::string &name, const std::string &text);

// Reads and checks the whole file at `path`. True with `config` filled when nothing is wrong;
// otherwise false with every mistake found in `errors`, in the file's order, each as
// "PATH:LINE: what is wrong" ("PATH: what is wrong" where no one line is at fault).
bool ReadSiteConfig(const std::string &path, SiteConfig &config, std::vector<std::string> &errors);

} // namespace kelhost
