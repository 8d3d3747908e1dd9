// The four two-byte commands the driver sends to the panel.
#pragma once

#include <cstdint>

#include "serial/port_settings.h"

namespace kelnf {

enum class PanelCommand {
    PollReply,   // answers the panel's poll byte
    Acknowledge, // the host wrote 1 to !A
    Reset,       // the host wrote 1 to !R
    Silence,     // the host wrote 1 to !S
};

// The command's bytes on the line.
const uint8_t *PanelCommandBytes(PanelCommand command);

// Discards pending input, then writes the command. True only if both bytes went out; callers
// do not retry, since the panel repeats its poll and the host repeats its command write.
bool SendPanelCommand(PortHandle port, PanelCommand command);

} // namespace kelnf
