// The [web] table of a site's file: the operators' page.
#pragma once

#include <toml++/toml.h>

#include "kelhost/config/table_reader.h"
#include "kelhost/web/web_settings.h"

namespace kelhost::site_file {

// Reads [web] into `settings`; users_file is required there, and must name a users file that
// reads now.
void ReadWebTable(const toml::node &node, WebSettings &settings, Mistakes &mistakes);

} // namespace kelhost::site_file
