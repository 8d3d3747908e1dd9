/*
 * Reads the [bacnet] table and each panel's BACnet keys from a parsed TOML site file, then checks
 * the panels' device instances against one another and against the gateway's. Each key gets a
 * handler registered on a TableReader with On. Read goes through the table and returns a map from
 * each key found to its line, which is used here only to see which keys were given. Every fault is
 * added to the shared Mistakes and reading goes on, so one pass reports them all.
 * CheckBacnetInstances runs once every panel is read, because it needs the enabled flag and all
 * the panels' instances together.
 */
#include "kelhost/config/bacnet_table.h"

#include <arpa/inet.h>

#include <cctype>
#include <map>

#include "kelhost/modbus/modbus_endpoint.h"

namespace kelhost::site_file {
namespace {

// inet_pton with AF_INET returns 1 only for a dotted-quad IPv4 text, so a host name, "192.168.1"
// or an IPv6 address gives false.
bool IsIpv4(const std::string &text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// "045" to 45, "T05" to 5 with `trouble`; false for anything else.
bool WordIndex(const std::string &text, int &index, bool &trouble) {
    // A leading T or t marks a trouble word with two digits; a plain word has three. For example,
    // "T05" gives trouble true, digits "05" and index 5, and "T005" fails on width, as does the
    // plain "45".
    trouble = !text.empty() && (text[0] == 'T' || text[0] == 't');
    const std::string digits = trouble ? text.substr(1) : text;
    const std::size_t width = trouble ? 2 : 3;
    if (digits.size() != width)
        return false;
    for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    // The digits are checked and there are at most three of them, so stoi cannot throw here and
    // the index is at most 999.
    index = std::stoi(digits);
    return true;
}

} // namespace

void ReadBacnetTable(const toml::node &node, BacnetSettings &settings, Mistakes &mistakes) {
    const toml::table *table = node.as_table();
    if (table == nullptr) {
        mistakes.Add(LineOf(node), "bacnet must be a table, [bacnet], not " + TypeName(node));
        return;
    }
    // This is set as soon as the node is a table, even if its keys turn out wrong, because
    // CheckBacnetInstances uses it to require a bacnet_instance on every panel.
    settings.enabled = true;
    TableReader reader(mistakes, "bacnet");
    reader.On("listen", [&](const toml::node &value) {
        reader.Endpoint(value, "listen", settings.listen, settings.address, settings.port);
    });
    reader.On("device_instance", [&](const toml::node &value) {
        long long instance = 0;
        // The setting is written only when IntegerIn accepts the value, so an out-of-range value
        // leaves the earlier setting in place and is reported.
        if (reader.IntegerIn(value, "device_instance", 0, kBacnetMostInstance, instance))
            settings.deviceInstance = static_cast<int>(instance);
    });
    reader.On("network", [&](const toml::node &value) {
        long long network = 0;
        if (reader.IntegerIn(value, "network", 1, 65534, network))
            settings.network = static_cast<int>(network);
    });
    reader.On("broadcast", [&](const toml::node &value) {
        std::string text;
        if (!reader.String(value, "broadcast", text))
            return;
        if (!IsIpv4(text))
            reader.Wrong(value, "broadcast " + Quoted(text) + " is not an IPv4 address, as 192.168.1.255");
        else
            settings.broadcast = text;
    });
    reader.On("bbmd", [&](const toml::node &value) {
        std::string text;
        if (!reader.String(value, "bbmd", text))
            return;
        std::string address;
        int port = 0;
        if (!ParseModbusEndpoint(text, address, port) || address == "0.0.0.0" || port == 0)
            reader.Wrong(value, "bbmd " + Quoted(text) + " is not a BBMD's IPv4 address and port, as 10.1.0.1:47808");
        else {
            // The text and its two parts are stored together, and only when every test passes, so
            // they always agree.
            settings.bbmd = text;
            settings.bbmdAddress = address;
            settings.bbmdPort = port;
        }
    });
    reader.On("bbmd_ttl", [&](const toml::node &value) {
        long long seconds = 0;
        if (reader.IntegerIn(value, "bbmd_ttl", 30, 65535, seconds))
            settings.bbmdTtlSeconds = static_cast<int>(seconds);
    });
    // Read runs the handlers above for the keys present. Missing or unpaired keys can only be
    // judged after it returns, and they are reported against the table's own node.
    const std::map<std::string, int> lines = reader.Read(*table, "[bacnet]");
    if (lines.count("device_instance") == 0)
        reader.Wrong(node, "device_instance is missing: the gateway's own device, 0 to " +
                               std::to_string(kBacnetMostInstance) + ", unique on the BACnet internetwork");
    if (lines.count("network") == 0)
        reader.Wrong(node, "network is missing: the panels' virtual network, 1 to 65534, unique on the internetwork");
    // bbmd_ttl only makes sense with a BBMD to register with, so giving it alone is a mistake.
    if (lines.count("bbmd_ttl") != 0 && lines.count("bbmd") == 0)
        reader.Wrong(node, "bbmd_ttl without a bbmd: give the BBMD to register with");
}

void ReadBacnetInstance(const toml::node &node, TableReader &reader, BacnetPanel &panel) {
    long long instance = 0;
    if (reader.IntegerIn(node, "bacnet_instance", 0, kBacnetMostInstance, instance)) {
        // The line is kept only with a good instance, so later messages about a taken instance
        // point at this key.
        panel.instance = static_cast<int>(instance);
        panel.line = LineOf(node);
    }
}

void ReadBacnetPoints(const toml::node &node, TableReader &reader, BacnetPanel &panel) {
    const toml::array *ranges = node.as_array();
    if (ranges == nullptr) {
        reader.WrongType(node, "bacnet_points", "an array of addresses and ranges, as [\"000-199\", \"T00-T99\"]");
        return;
    }
    // A given key starts from empty sets, so the panel shows only the words listed. A bad element
    // is reported and skipped, and the rest are still read.
    panel.points.reset();
    panel.troubles.reset();
    for (const toml::node &element : *ranges) {
        if (!element.is_string()) {
            reader.Wrong(element, "bacnet_points must hold addresses in quotes, not " + TypeName(element));
            continue;
        }
        const std::string text = element.as_string()->get();
        // For "000-199", first is "000" and last is "199". "045" has no dash, so substr(0, npos)
        // is the whole text and last equals first, a range of one. "T00-T99" is trouble words 0 to
        // 99. "000-T99" fails on kind, "199-000" fails on to < from, and a second dash stays in
        // last and fails WordIndex.
        const std::size_t dash = text.find('-');
        const std::string first = text.substr(0, dash);
        const std::string last = dash == std::string::npos ? first : text.substr(dash + 1);
        int from = 0, to = 0;
        bool troubleFrom = false, troubleTo = false;
        if (!WordIndex(first, from, troubleFrom) || !WordIndex(last, to, troubleTo) || troubleFrom != troubleTo ||
            to < from) {
            reader.Wrong(element, "bacnet_points " + Quoted(text) +
                                      " is not an address or a range of one kind, as \"045\", \"000-199\" or \"T00-T99\"");
            continue;
        }
        for (int index = from; index <= to; ++index) {
            if (troubleFrom)
                panel.troubles.set(static_cast<std::size_t>(index));
            else
                panel.points.set(static_cast<std::size_t>(index));
        }
    }
}

// Runs after every panel is read. bacnetLine is the line of the [bacnet] key, used to point at the
// table when a panel lacks its instance.
void CheckBacnetInstances(const BacnetSettings &settings, const std::vector<PanelConfig> &panels, int bacnetLine,
                          Mistakes &mistakes) {
    std::map<int, const PanelConfig *> taken;
    for (const PanelConfig &panel : panels) {
        const std::string label = "panel " + Quoted(panel.name);
        if (!settings.enabled) {
            // Without [bacnet], an instance of 0 or more can only have come from a bacnet_instance
            // key that was read well.
            if (panel.bacnet.instance >= 0)
                mistakes.Add(panel.bacnet.line, label + ": bacnet_instance without a [bacnet] table");
            continue;
        }
        if (panel.bacnet.instance < 0) {
            mistakes.Add(panel.line, label + ": bacnet_instance is missing: with [bacnet] (line " +
                                         std::to_string(bacnetLine) + ") each panel is a BACnet device of its own");
            continue;
        }
        // The gateway's own instance is tested first, so a panel that collides with it is never
        // entered in taken. A later panel with a repeated instance is reported against the name of
        // the first panel, which holds the entry.
        if (panel.bacnet.instance == settings.deviceInstance)
            mistakes.Add(panel.bacnet.line, label + ": bacnet_instance " + std::to_string(panel.bacnet.instance) +
                                                " is the gateway's own device_instance");
        else if (auto [found, added] = taken.emplace(panel.bacnet.instance, &panel); !added)
            mistakes.Add(panel.bacnet.line, label + ": bacnet_instance " + std::to_string(panel.bacnet.instance) +
                                                " is already panel " + Quoted(found->second->name) + "'s");
    }
}

} // namespace kelhost::site_file
