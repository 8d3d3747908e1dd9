// The [mqtt] table of a site's file: the broker serve publishes the site on.
#pragma once

#include <toml++/toml.h>

#include "kelhost/config/table_reader.h"
#include "kelhost/mqtt/mqtt_settings.h"

namespace kelhost::site_file {

// Reads [mqtt] into `settings`; url is required there. The defaults that name the site
// (client_id, topic_root) are filled in once the whole file is read: FillMqttDefaults.
void ReadMqttTable(const toml::node &node, MqttSettings &settings, Mistakes &mistakes);

// client_id "kelnf-SITE" and topic_root "kelnf/SITE" where the table left them out.
void FillMqttDefaults(const std::string &siteName, MqttSettings &settings);

} // namespace kelhost::site_file
