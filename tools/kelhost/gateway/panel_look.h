// One look at a panel, as every output of serve receives it: the panel model, never the
// driver. The look loop makes one per period and hands it to each output's own queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelhost/image_snapshot.h"

namespace kelhost {

struct PanelLook {
    std::string panel; // the panel's port as the user named it
    ImageSnapshot before; // the last look, with a host's own write of !R already in it
    ImageSnapshot after;
    uint8_t activity = 0; // !C as this look read it
    bool linkOk = true;   // the watchdog's view of the link
    std::vector<std::string> changes;     // a line per word or register that changed
    std::vector<std::string> linkNotices; // the watchdog's lines: silent, restored, reopened
    std::vector<std::string> logLines;    // the driver's log lines since the last look
};

} // namespace kelhost
