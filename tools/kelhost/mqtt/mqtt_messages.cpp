/*
 * Builds the MQTT topic strings and the small JSON objects published on them, by plain string
 * concatenation, with every free text passed through JsonString. An address is sorted the same way
 * throughout: "G", "R" and "C" are registers, any address starting with 'T' is a trouble entry,
 * and anything else is a point. WordTopic, BitsOf, AttentionOf and DiscoveryPayload each repeat
 * that sorting, so they must be changed together. The discovery payload names WordTopic,
 * AvailabilityTopic and LinkTopic, so Home Assistant listens exactly where the word, status and
 * link messages go. No function keeps state.
 */
#include "kelhost/mqtt/mqtt_messages.h"

#include <cstdio>
#include <vector>

#include "kelhost/feed/entry_lines.h"
#include "kelhost/model/status_bits.h"

namespace kelhost {
namespace {

// The return after the switch gives "record" for a value outside the four listed kinds.
std::string Kind(FeedEntry::Kind kind) {
    switch (kind) {
    case FeedEntry::Kind::Record:
        return "record";
    case FeedEntry::Kind::Variant:
        return "variant";
    case FeedEntry::Kind::Cut:
        return "cut";
    case FeedEntry::Kind::Lost:
        return "lost";
    }
    return "record";
}

// "monitor alarm, monitor alarm ack" as ["monitor alarm","monitor alarm ack"].
std::string NamesArray(const std::string &names) {
    std::string array = "[";
    std::size_t from = 0;
    while (from < names.size()) {
        std::size_t comma = names.find(", ", from);
        if (comma == std::string::npos)
            comma = names.size();
        array += (array.size() > 1 ? "," : "") + JsonString(names.substr(from, comma - from));
        from = comma + 2;
    }
    return array + "]";
}

// A zero word has no names whatever its address. "G" keeps only the low 8 bits. Any nonzero "R" is
// the single name "reset seen". "C" never has names. The register checks come before the 'T'
// prefix test.
std::string BitsOf(const std::string &address, uint16_t word) {
    if (word == 0)
        return "[]";
    if (address == "G")
        return NamesArray(SummaryNames(static_cast<uint8_t>(word)));
    if (address == "R")
        return "[\"reset seen\"]";
    if (address == "C")
        return "[]";
    if (!address.empty() && address[0] == 'T')
        return NamesArray(TroubleBitNames(word));
    return NamesArray(PointBitNames(word));
}

// "R" and "C" are always "none". "G" is judged on its low 8 bits only.
std::string AttentionOf(const std::string &address, uint16_t word) {
    Attention attention = Attention::None;
    if (address == "G")
        attention = SummaryAttention(static_cast<uint8_t>(word));
    else if (!address.empty() && address[0] == 'T')
        attention = TroubleAttention(word);
    else if (address != "R" && address != "C")
        attention = PointAttention(word);
    return attention == Attention::Alarm ? "alarm" : attention == Attention::Trouble ? "trouble" : "none";
}

// Home Assistant's device for one panel, shared by its sensors.
std::string DiscoveryDevice(const std::string &site, const std::string &panel) {
    // The identifier kelnf_SITE_PANEL is the same for every sensor of a panel, so they share one
    // device.
    return "{\"identifiers\":[" + JsonString("kelnf_" + site + "_" + panel) + "],\"name\":" +
           JsonString(site + " " + panel) + ",\"manufacturer\":\"KelNF\",\"model\":\"fire alarm panel\"}";
}

} // namespace

std::string DiscoveryTopic(const std::string &prefix, const std::string &site, const std::string &panel,
                           const std::string &address) {
    // For example, prefix "ha", site "s", panel "east" and address "045" give
    // ha/binary_sensor/kelnf_s/east_045/config.
    return prefix + "/binary_sensor/kelnf_" + site + "/" + panel + "_" + address + "/config";
}

std::string DiscoveryPayload(const std::string &root, const std::string &site, const std::string &panel,
                             const std::string &address, const std::string &label) {
    // A 'T' address is a problem sensor that is on for attention "trouble"; every other address is
    // a smoke sensor that is on for "alarm". With an empty label the sensor is named by its
    // address alone.
    const bool trouble = !address.empty() && address[0] == 'T';
    const std::string wanted = trouble ? "trouble" : "alarm";
    return "{\"name\":" + JsonString(label.empty() ? address : label + " " + address) +
           ",\"unique_id\":" + JsonString("kelnf_" + site + "_" + panel + "_" + address) +
           ",\"state_topic\":" + JsonString(WordTopic(root, panel, address)) +
           // A word back to zero is an empty message: no JSON, so off.
           ",\"value_template\":" +
           JsonString("{{ 'ON' if (value_json is defined and value_json.attention == '" + wanted +
                      "') else 'OFF' }}") +
           ",\"device_class\":" + JsonString(trouble ? "problem" : "smoke") +
           // Available while serve is and the panel's link is up: both, so a panel whose line is
           // down shows its sensors unavailable, not their last state as if it were current.
           ",\"availability\":[{\"topic\":" + JsonString(AvailabilityTopic(root)) +
           ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"},{\"topic\":" +
           JsonString(LinkTopic(root, panel)) + ",\"value_template\":" +
           JsonString("{{ 'online' if (value_json is defined and value_json.up) else 'offline' }}") +
           ",\"payload_available\":\"online\",\"payload_not_available\":\"offline\"}]"
           ",\"availability_mode\":\"all\",\"device\":" +
           DiscoveryDevice(site, panel) + "}";
}

// For example, an empty name with port "/dev/ttyUSB0" finds the last slash at 4 and gives
// "ttyUSB0". A port with no slash is used whole.
std::string PanelTopicLevel(const std::string &name, const std::string &port) {
    if (!name.empty())
        return name;
    const std::size_t slash = port.rfind('/');
    return slash == std::string::npos ? port : port.substr(slash + 1);
}

// The exact register names are tested before the 'T' prefix, so the topic branch matches BitsOf
// and AttentionOf.
std::string WordTopic(const std::string &root, const std::string &panel, const std::string &address) {
    if (address == "G" || address == "R" || address == "C")
        return root + "/" + panel + "/register/" + address;
    if (!address.empty() && address[0] == 'T')
        return root + "/" + panel + "/trouble/" + address;
    return root + "/" + panel + "/point/" + address;
}

std::string EventTopic(const std::string &root, const std::string &panel) { return root + "/" + panel + "/event"; }
std::string LinkTopic(const std::string &root, const std::string &panel) { return root + "/" + panel + "/link"; }
std::string AvailabilityTopic(const std::string &root) { return root + "/status"; }
// Each '+' matches one level, so any panel and any command name arrive. The "result" level is
// passed over by the reader.
std::string CommandFilter(const std::string &root) { return root + "/+/command/+"; }
std::string CommandResultTopic(const std::string &root, const std::string &panel) {
    return root + "/" + panel + "/command/result";
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c; // UTF-8 passes as it is
        }
    }
    return out + "\"";
}

std::string WordPayload(const std::string &address, uint16_t word, const std::string &text, const std::string &time,
                        bool restored) {
    // The same time fills both "time" and "confirmed". The word is written as its unsigned decimal
    // value.
    return "{\"address\":" + JsonString(address) + ",\"word\":" + std::to_string(word) +
           ",\"bits\":" + BitsOf(address, word) + ",\"attention\":" + JsonString(AttentionOf(address, word)) +
           ",\"text\":" + JsonString(text) + ",\"time\":" + JsonString(time) +
           ",\"restored\":" + (restored ? "true" : "false") + ",\"confirmed\":" + JsonString(time) + "}";
}

// A lost entry ends after "lost", with no address or record. Other entries add address, before and
// after only when they name an address, and always end with the record.
std::string EventPayload(const FeedEntry &entry) {
    std::string payload = "{\"sequence\":" + std::to_string(entry.sequence) + ",\"time\":" + JsonString(entry.time) +
                          ",\"kind\":" + JsonString(Kind(entry.kind)) + ",\"text\":" + JsonString(entry.text) +
                          ",\"effect\":" + JsonString(EntryEffect(entry));
    if (entry.kind == FeedEntry::Kind::Lost)
        return payload + ",\"lost\":" + std::to_string(entry.lost) + "}";
    if (!entry.address.empty())
        payload += ",\"address\":" + JsonString(entry.address) + ",\"before\":" + std::to_string(entry.before) +
                   ",\"after\":" + std::to_string(entry.after);
    return payload + ",\"record\":" + JsonString(entry.record) + "}";
}

std::string GapPayload(uint64_t first, uint64_t last, const std::string &why, const std::string &time) {
    // The range is inclusive: first 5 and last 7 give a count of 3 and the text "3 events not
    // sent: WHY". A count of 1 says "event". Last must not be below first, or the unsigned count
    // wraps.
    const uint64_t count = last - first + 1;
    return "{\"sequence\":" + std::to_string(first) + ",\"time\":" + JsonString(time) +
           ",\"kind\":\"gap\",\"first\":" + std::to_string(first) + ",\"last\":" + std::to_string(last) +
           ",\"count\":" + std::to_string(count) + ",\"text\":" +
           JsonString(std::to_string(count) + (count == 1 ? " event" : " events") + " not sent: " + why) + "}";
}

std::string LinkPayload(bool up, const std::string &text, const std::string &time) {
    return std::string("{\"up\":") + (up ? "true" : "false") + ",\"time\":" + JsonString(time) +
           ",\"text\":" + JsonString(text) + "}";
}

std::string CommandResultPayload(const std::string &panel, const std::string &command, const std::string &status,
                                 int32_t result, const std::string &text) {
    // The result is the signed decimal returned by the runner; status and text come from its
    // answer unchanged.
    return "{\"panel\":" + JsonString(panel) + ",\"command\":" + JsonString(command) +
           ",\"status\":" + JsonString(status) + ",\"result\":" + std::to_string(result) +
           ",\"text\":" + JsonString(text) + "}";
}

} // namespace kelhost
