/*
 * Loads a site's TOML file into a SiteConfig. It reads the text, parses it, and sends each
 * top-level key to its table reader. The [site], [[panel]], [mqtt], [web] and [bacnet] readers all
 * add their faults to one Mistakes. Once every table is read, the checks that span tables run: the
 * required tables, panels sharing no name, device or unit id, BACnet instances, and the panel
 * count. PanelLines records, panel by panel, which keys were read well and on which lines, so the
 * cross-panel checks skip bad values and point at the right line. The result is built in a local
 * SiteConfig and moved to the caller only when no mistake was found.
 */
#include "kelhost/config/site_config.h"

#include "kelhost/model/panel_commands.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <utility>

#include "common/line_names.h"
#include "kelhost/config/bacnet_table.h"
#include "kelhost/config/mqtt_table.h"
#include "kelhost/config/table_reader.h"
#include "kelhost/config/web_table.h"
#include "kelhost/journal/journal_path.h"
#include "kelhost/modbus/modbus_commands.h"
#include "kelhost/modbus/modbus_endpoint.h"

namespace kelhost {
namespace {

using namespace site_file;

// The device a port leads to, for telling two panels on one line apart from two lines: a name
// without "/" is a device under /dev, as the driver reads it, and a path that leads somewhere
// now is followed there.
std::string DeviceOf(const std::string &port) {
    // "ttyUSB0" becomes "/dev/ttyUSB0". realpath follows links, so a by-id link and the device it
    // points to compare equal. A path that does not exist makes realpath fail, and the text is
    // then compared as written.
    std::string path = port.find('/') == std::string::npos ? "/dev/" + port : port;
    if (char *real = realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    return path;
}

void ReadSite(const toml::node &node, SiteConfig &config, Mistakes &mistakes) {
    const toml::table *table = node.as_table();
    if (table == nullptr) {
        mistakes.Add(LineOf(node), "site must be a table, [site], not " + TypeName(node));
        return;
    }
    TableReader reader(mistakes, "site");
    reader.On("name", [&](const toml::node &value) { reader.Name(value, config.name); });
    reader.On("modbus", [&](const toml::node &value) {
        std::string text;
        if (!reader.String(value, "modbus", text))
            return;
        if (std::string why = CheckModbusEndpoint(text); !why.empty())
            reader.Wrong(value, "modbus " + why);
        else {
            config.modbus = text;
            // CheckModbusEndpoint has already accepted the text, so the parse result is not tested
            // here.
            ParseModbusEndpoint(text, config.modbusAddress, config.modbusPort);
        }
    });
    reader.On("journal", [&](const toml::node &value) {
        std::string path;
        if (!reader.String(value, "journal", path))
            return;
        std::string reason;
        if (path.empty())
            reader.Wrong(value, "journal is empty: leave the key out for no journal");
        else if (LookAtJournalPath(path, reason) == JournalPathState::Other)
            reader.Wrong(value, "journal " + Quoted(path) + " " + reason);
        else
            config.journal = path;
        // The line is kept even for a rejected path, so it can be pointed at later.
        config.journalLine = LineOf(value);
    });
    reader.On("keep_days", [&](const toml::node &value) {
        long long days = 0;
        // 0 keeps every row of the journal.
        if (reader.IntegerIn(value, "keep_days", 0, kMostKeepDays, days))
            config.keepDays = static_cast<unsigned>(days);
    });
    const std::map<std::string, int> lines = reader.Read(*table, "[site]");
    if (lines.count("name") == 0)
        reader.Wrong(node, "name is missing");
}

// What the checks across panels need of each: the lines of its name, port and unit id.
struct PanelLines {
    // The panel's table line. The other lines fall back to it when their key is missing.
    int table = 0;
    int name = 0;
    int port = 0;
    int unitId = 0;
    bool named = false, ported = false, numbered = false; // each read without a mistake
};

// The name is quoted in labels only if it is a valid site name. Otherwise the panel's number from
// 1 is used, so a bad name never appears in a message as a label.
std::string PanelLabel(const toml::table &table, std::size_t number) {
    const toml::node *name = table.get("name");
    if (name != nullptr && name->is_string() && IsSiteName(name->as_string()->get()))
        return "panel " + Quoted(name->as_string()->get());
    return "panel " + std::to_string(number);
}

void ReadPanel(const toml::table &table, std::size_t number, PanelConfig &panel, PanelLines &lines,
               Mistakes &mistakes) {
    const std::string label = PanelLabel(table, number);
    TableReader reader(mistakes, label);
    // These start true because a missing key means the default, and the default pairs with any.
    // They turn false only when a given value fails.
    bool dataBitsRead = true, stopBitsRead = true;
    uint16_t stopCode = 0;
    // The table's line serves both the panel and the cross-panel checks.
    panel.line = lines.table = LineOf(table);
    reader.On("name", [&](const toml::node &value) { lines.named = reader.Name(value, panel.name); });
    reader.On("port", [&](const toml::node &value) {
        if (!reader.String(value, "port", panel.port))
            return;
        if (panel.port.empty())
            reader.Wrong(value, "port is empty");
        else
            lines.ported = true;
    });
    reader.On("baud", [&](const toml::node &value) {
        long long baud = 0;
        if (!reader.Integer(value, "baud", baud))
            return;
        if (std::string why = tools::CheckDriverBaud(baud); !why.empty())
            reader.Wrong(value, "baud " + why);
        else
            panel.baud = static_cast<unsigned>(baud);
    });
    reader.On("data_bits", [&](const toml::node &value) {
        long long bits = 0;
        // A value of the wrong type also clears the flag, so the pair check below is skipped.
        dataBitsRead = reader.Integer(value, "data_bits", bits);
        if (!dataBitsRead)
            return;
        if (std::string why = tools::CheckDataBits(bits); !why.empty()) {
            reader.Wrong(value, "data_bits " + why);
            dataBitsRead = false;
        } else
            panel.dataBits = static_cast<unsigned>(bits);
    });
    reader.On("stop_bits", [&](const toml::node &value) {
        // "1.5" as the command line takes it, or the number itself: 1, 1.5, 2.
        std::string text;
        // TOML writes 1.5 as a float, and NumberText turns it into text. Every form then goes
        // through the same name check as a string would.
        if (value.is_string())
            text = value.as_string()->get();
        else if (value.is_integer())
            text = std::to_string(value.as_integer()->get());
        else if (value.is_floating_point())
            text = NumberText(value.as_floating_point()->get());
        else {
            reader.WrongType(value, "stop_bits", "1, 1.5 or 2");
            stopBitsRead = false;
            return;
        }
        if (std::string why = tools::CheckStopBitsName(text); !why.empty()) {
            reader.Wrong(value, "stop_bits " + why);
            stopBitsRead = false;
            return;
        }
        panel.stopBits = text;
        // The code is kept only for the pair check with data_bits after the table is read.
        tools::StopBitsCode(text, stopCode);
        stopBitsRead = true;
    });
    reader.On("parity", [&](const toml::node &value) {
        std::string name;
        if (!reader.String(value, "parity", name))
            return;
        if (std::string why = tools::CheckParityName(name); !why.empty())
            reader.Wrong(value, "parity " + why);
        else
            panel.parity = name;
    });
    reader.On("timeout", [&](const toml::node &value) {
        long long tens = 0;
        // Tens of milliseconds. The range keeps the value within what the cast to unsigned takes.
        if (reader.IntegerIn(value, "timeout", 0, UINT32_MAX, tens))
            panel.timeout = static_cast<unsigned>(tens);
    });
    reader.On("watchdog", [&](const toml::node &value) {
        reader.SecondsIn(value, "watchdog", 0, kLongestWatchdogSeconds, panel.watchdogSeconds);
    });
    reader.On("retry_max", [&](const toml::node &value) {
        reader.SecondsIn(value, "retry_max", kShortestRetryMaxSeconds, kLongestRetryMaxSeconds,
                         panel.retryMaxSeconds);
    });
    reader.On("unit_id", [&](const toml::node &value) {
        long long id = 0;
        // numbered is true only for an id within kFirstUnitId to kLastUnitId, so duplicates are
        // looked for only among good ids.
        lines.numbered = reader.IntegerIn(value, "unit_id", kFirstUnitId, kLastUnitId, id);
        if (lines.numbered)
            panel.unitId = static_cast<int>(id);
    });
    reader.On("commands", [&](const toml::node &value) {
        const toml::array *names = value.as_array();
        if (names == nullptr) {
            reader.WrongType(value, "commands",
                             std::string("an array of names, as [\"") + kPanelCommands[0].name + "\", \"" +
                                 kPanelCommands[1].name + "\"]");
            return;
        }
        std::string list;
        // A non-string element drops the whole key after one report. The names are joined into one
        // comma list for ParseCommandList.
        for (const toml::node &name : *names) {
            if (!name.is_string()) {
                reader.Wrong(name, "commands must hold names in quotes, not " + TypeName(name));
                return;
            }
            list += (list.empty() ? "" : ",") + std::string(name.as_string()->get());
        }
        // An empty array leaves panel.commands as it was.
        if (names->empty())
            return;
        std::string why;
        if (!ParseCommandList(list, panel.commands, why))
            reader.Wrong(value, "commands " + why);
    });
    reader.On("command_rate", [&](const toml::node &value) {
        long long rate = 0;
        if (reader.IntegerIn(value, "command_rate", 1, kMostCommandRate, rate))
            panel.commandRate = static_cast<int>(rate);
    });
    reader.On("bacnet_instance", [&](const toml::node &value) { ReadBacnetInstance(value, reader, panel.bacnet); });
    reader.On("bacnet_points", [&](const toml::node &value) { ReadBacnetPoints(value, reader, panel.bacnet); });

    const std::map<std::string, int> keys = reader.Read(table, label);
    // Each required key that is missing is reported against the table.
    for (const char *required : {"name", "port", "unit_id"})
        if (keys.count(required) == 0)
            reader.Wrong(table, std::string(required) + " is missing");
    // A missing key's line falls back to the table's, so cross-panel messages always have a line.
    lines.name = keys.count("name") ? keys.at("name") : lines.table;
    lines.port = keys.count("port") ? keys.at("port") : lines.table;
    lines.unitId = keys.count("unit_id") ? keys.at("unit_id") : lines.table;
    // The stop bits and the data bits as a pair, once each is right on its own; the default,
    // one stop bit, goes with any.
    if (dataBitsRead && stopBitsRead && keys.count("stop_bits") != 0) {
        if (std::string why = tools::CheckStopBitsWithDataBits(stopCode, panel.dataBits); !why.empty())
            mistakes.Add(keys.at("stop_bits"), label + ": " + why);
    }
}

// Two panels may share no name, no port and no unit id.
void CheckPanelsApart(const std::vector<PanelConfig> &panels, const std::vector<PanelLines> &lines,
                      Mistakes &mistakes) {
    // devices is keyed by the resolved device, not by the port text.
    std::map<std::string, std::size_t> names, devices;
    std::map<int, std::size_t> unitIds;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const PanelConfig &panel = panels[i];
        // A repeated name is reported at its own name line and points at the line of the first
        // panel's table.
        if (lines[i].named && !names.emplace(panel.name, i).second) {
            const std::size_t first = names[panel.name];
            mistakes.Add(lines[i].name, "name " + Quoted(panel.name) +
                                            " is already the name of the panel at line " +
                                            std::to_string(lines[first].table));
        }
        const std::string label =
            lines[i].named ? "panel " + Quoted(panel.name) : "panel " + std::to_string(i + 1);
        auto owner = [&](std::size_t first, int line) {
            const std::string whose = lines[first].named ? "panel " + Quoted(panels[first].name)
                                                         : "panel " + std::to_string(first + 1);
            return whose + "'s (line " + std::to_string(line) + ")";
        };
        if (lines[i].ported) {
            const std::string device = DeviceOf(panel.port);
            // The same text reads "is already", while different text that resolves to the same
            // device reads "is the same device as". For example, "ttyUSB0" and "/dev/ttyUSB0" give
            // the second.
            if (auto [found, added] = devices.emplace(device, i); !added) {
                const std::size_t first = found->second;
                const std::string same =
                    panels[first].port == panel.port ? " is already " : " is the same device as ";
                mistakes.Add(lines[i].port,
                             label + ": port " + Quoted(panel.port) + same + owner(first, lines[first].port));
            }
        }
        if (lines[i].numbered) {
            if (auto [found, added] = unitIds.emplace(panel.unitId, i); !added) {
                const std::size_t first = found->second;
                mistakes.Add(lines[i].unitId, label + ": unit_id " + std::to_string(panel.unitId) +
                                                  " is already " + owner(first, lines[first].unitId));
            }
        }
    }
}

// The file's text, or why it cannot be had.
bool ReadText(const std::string &path, std::string &text, std::string &why) {
    // stat comes first so a directory or other non-regular path gets its own reason and is never
    // opened and read as a stream.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        why = "cannot be read: a directory, not a file";
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        why = "cannot be read: not a regular file";
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    if (!file || !(content << file.rdbuf())) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    text = content.str();
    return true;
}

} // namespace

// A name that is empty gives the text alone; otherwise the result is "name: text".
std::string PanelLine(const std::string &name, const std::string &text) {
    return name.empty() ? text : name + ": " + text;
}

// 1 to kLongestName characters, each an ASCII letter, digit, "-" or "_".
bool IsSiteName(const std::string &name) {
    if (name.empty() || name.size() > kLongestName)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

bool ReadSiteConfig(const std::string &path, SiteConfig &config, std::vector<std::string> &errors) {
    Mistakes mistakes;
    std::string text, why;
    if (!ReadText(path, text, why)) {
        errors.push_back(path + ": " + why);
        return false;
    }
    toml::table document;
    // toml::parse throws parse_error on bad TOML, and the error's source gives the line for the
    // message.
    try {
        document = toml::parse(text, path);
    } catch (const toml::parse_error &error) {
        errors.push_back(path + ":" + std::to_string(error.source().begin.line) +
                         ": not TOML: " + std::string(error.description()));
        return false;
    }

    SiteConfig site;
    // The default modbus text is parsed up front, so modbusAddress and modbusPort agree with it
    // when [site] gives no modbus key.
    ParseModbusEndpoint(site.modbus, site.modbusAddress, site.modbusPort);
    std::vector<PanelLines> lines;
    bool sited = false, paneled = false;
    for (auto &&[key, node] : document) {
        const std::string name(key.str());
        // The key's own line is used when toml++ knows it, and the node's line otherwise.
        const int line =
            key.source().begin.line > 0 ? static_cast<int>(key.source().begin.line) : LineOf(node);
        if (name == "site") {
            sited = true;
            ReadSite(node, site, mistakes);
        } else if (name == "panel") {
            paneled = true;
            const toml::array *tables = node.as_array();
            if (tables == nullptr) {
                mistakes.Add(line, "panel must be an array of tables, [[panel]], not " + TypeName(node));
                continue;
            }
            for (const toml::node &element : *tables) {
                // Panels are numbered from 1 by how many have been accepted so far. A non-table
                // element is given the number of the next panel to be accepted.
                const std::size_t number = site.panels.size() + 1;
                const toml::table *table = element.as_table();
                if (table == nullptr) {
                    mistakes.Add(LineOf(element), "panel " + std::to_string(number) +
                                                      " must be a table, [[panel]], not " +
                                                      TypeName(element));
                    continue;
                }
                site.panels.emplace_back();
                // lines stays index for index with site.panels, which CheckPanelsApart and the
                // panel count check rely on.
                lines.emplace_back();
                ReadPanel(*table, number, site.panels.back(), lines.back(), mistakes);
            }
        } else if (name == "mqtt") {
            ReadMqttTable(node, site.mqtt, mistakes);
        } else if (name == "web") {
            ReadWebTable(node, site.web, mistakes);
        } else if (name == "bacnet") {
            site.bacnetLine = line;
            ReadBacnetTable(node, site.bacnet, mistakes);
        } else {
            mistakes.Add(line, "unknown key " + Quoted(name) +
                                   ": the file holds a [site] table, [[panel]] tables, and [mqtt], [web] and [bacnet] tables");
        }
    }
    if (!sited)
        mistakes.Add(0, "no [site] table: it names the site");
    const toml::array *panelTables = document["panel"].as_array();
    // "panel = []" sets paneled but holds no panel, so it is reported too.
    if (!paneled || (panelTables != nullptr && panelTables->empty()))
        mistakes.Add(0, "no [[panel]] table: the site has one for each panel");
    CheckPanelsApart(site.panels, lines, mistakes);
    CheckBacnetInstances(site.bacnet, site.panels, site.bacnetLine, mistakes);
    // Because size is greater than kMostPanels, lines[kMostPanels] exists and is the first panel
    // over the limit.
    if (site.panels.size() > static_cast<std::size_t>(kMostPanels))
        mistakes.Add(lines[kMostPanels].table, "panel " + std::to_string(kMostPanels + 1) + ": a site has at most " +
                                                   std::to_string(kMostPanels) +
                                                   " panels, one for each of the driver's instance numbers");

    // The MQTT defaults need the site's name, which may come anywhere in the file, so they are
    // filled only after the loop and only with a url.
    if (!site.mqtt.url.empty())
        FillMqttDefaults(site.name, site.mqtt);
    // Any mistake fails the whole read and leaves config untouched. Report turns the mistakes into
    // lines on errors, prefixed with path.
    if (mistakes.any()) {
        mistakes.Report(path, errors);
        return false;
    }
    config = std::move(site);
    return true;
}

} // namespace kelhost
