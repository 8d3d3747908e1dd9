// A look as the lines monitor and the full-screen view's log show of it.
#pragma once

#include <string>
#include <vector>

#include "kelhost/gateway/panel_look.h"

namespace kelhost {

// A look's change lines: a line per feed entry where the feed is attached, else a line per word
// or register that differs between the two images.
std::vector<std::string> ChangeLines(const PanelLook &look);

} // namespace kelhost
