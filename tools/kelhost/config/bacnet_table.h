// The [bacnet] table of a site's file, and each panel's keys for BACnet/IP.
#pragma once

#include <toml++/toml.h>

#include <vector>

#include "kelhost/bacnet/bacnet_settings.h"
#include "kelhost/config/table_reader.h"

namespace kelhost::site_file {

// Reads [bacnet] into `settings`; device_instance and network are required there.
void ReadBacnetTable(const toml::node &node, BacnetSettings &settings, Mistakes &mistakes);

// A panel's bacnet_instance and bacnet_points, each read when its key is found.
void ReadBacnetInstance(const toml::node &node, TableReader &reader, BacnetPanel &panel);
// bacnet_points: the words the panel shows, as ["000-199", "500", "T00-T99"]; none: every one.
void ReadBacnetPoints(const toml::node &node, TableReader &reader, BacnetPanel &panel);

// With [bacnet], every panel is a device of its own: each has a bacnet_instance, none another's
// or the gateway's. Without it, no panel names one.
void CheckBacnetInstances(const BacnetSettings &settings, const std::vector<PanelConfig> &panels, int bacnetLine,
                          Mistakes &mistakes);

} // namespace kelhost::site_file
