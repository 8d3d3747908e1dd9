// The topics and payloads serve publishes a site on: a word's state (retained), a panel's feed
// entries as events, its link, the gateway's availability and a command's answer. Small JSON
// objects, their keys the same on every message of a kind.
#pragma once

#include <cstdint>
#include <string>

#include "kelhost/feed/feed_entry.h"

namespace kelhost {

// ROOT/PANEL/point/045, ROOT/PANEL/trouble/T05, ROOT/PANEL/register/G (G, R and C).
// The panel's part of its topics: its name in the site; a panel served alone (no name) by its
// port's last part ("ttyUSB0").
std::string PanelTopicLevel(const std::string &name, const std::string &port);
std::string WordTopic(const std::string &root, const std::string &panel, const std::string &address);
std::string EventTopic(const std::string &root, const std::string &panel);       // ROOT/PANEL/event
std::string LinkTopic(const std::string &root, const std::string &panel);        // ROOT/PANEL/link
std::string AvailabilityTopic(const std::string &root);                          // ROOT/status
std::string CommandFilter(const std::string &root);                              // ROOT/+/command/+
std::string CommandResultTopic(const std::string &root, const std::string &panel); // ROOT/PANEL/command/result

// {"address":"045","word":2,"bits":["monitor alarm"],"attention":"alarm","text":"alarm 045 Stair 2",
// "time":"...","restored":false,"confirmed":"..."}: the word, its bits by name, what it asks of the
// person watching (alarm, trouble or none), the text of the last record that named it ("" if none
// has) and when the panel last set or confirmed it (UTC, in time and confirmed alike). `restored`:
// the word is served as serve knew it before it (or the panel's line) started again, and the
// panel has not confirmed it since.
std::string WordPayload(const std::string &address, uint16_t word, const std::string &text, const std::string &time,
                        bool restored = false);

// {"sequence":12,"time":"...","kind":"record","text":"alarm 045 Stair 2","effect":"045 set: monitor
// alarm","address":"045","before":0,"after":2,"record":"..."}; kind is record, variant, cut or lost
// (then "lost": how many, numbered from sequence).
std::string EventPayload(const FeedEntry &entry);

// An event of its own for events not sent: {"sequence":FIRST,"kind":"gap","first":..,"last":..,
// "count":..,"time":"...","text":"..."}.
std::string GapPayload(uint64_t first, uint64_t last, const std::string &why, const std::string &time);

// {"up":true,"time":"...","text":"..."}.
std::string LinkPayload(bool up, const std::string &text, const std::string &time);

// {"panel":"east","command":"acknowledge","status":"done","result":0,"text":"..."}; status is
// done, failed (the driver's result not 0), refused (not allowed, or no such panel or command).
std::string CommandResultPayload(const std::string &panel, const std::string &command, const std::string &status,
                                 int32_t result, const std::string &text);

// Home Assistant discovery: a point as a binary_sensor of class smoke (on while it is in alarm), a
// trouble entry as one of class problem, each available while the gateway is online and the
// panel's link up, under PREFIX/binary_sensor/kelnf_SITE/PANEL_ADDRESS/config, named "LABEL ADDRESS".
std::string DiscoveryTopic(const std::string &prefix, const std::string &site, const std::string &panel,
                           const std::string &address);
std::string DiscoveryPayload(const std::string &root, const std::string &site, const std::string &panel,
                             const std::string &address, const std::string &label);

// JSON's string escaping, with the quotes.
std::string JsonString(const std::string &text);

} // namespace kelhost
