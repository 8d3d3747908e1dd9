// A site's file as serve and serve --check say it back: its panels in a line, the check itself,
// and --mqtt taking the place of the file's [mqtt] url.
#pragma once

#include <set>
#include <string>

#include "kelhost/config/site_config.h"

namespace kelhost {

// "acknowledge, reset", with `separator` between; "no commands" for none.
std::string CommandsText(const std::set<std::string> &commands, const std::string &separator = ", ");

// "east unit 1 (no commands); west unit 2 (reset, at most 5 a second)".
std::string PanelsText(const SiteConfig &site);

// --mqtt in place of the file's [mqtt] url, the rest of the table as the file has it. "" when
// there is none, or what is wrong with it.
std::string TakeMqttUrl(const std::string &url, SiteConfig &site);

// Reads and checks the site's file; every mistake goes to stderr as "FILE:LINE: what is wrong".
// Returns 0 when the file is right, else kExitConfig.
int CheckSiteFile(const std::string &path, bool sayWhenRight);

} // namespace kelhost
