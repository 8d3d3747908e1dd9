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

// Writes the command, and nothing else: pending input stays for the receive thread. True only
// if both bytes went out. Nobody retries: the panel repeats its poll, and a host whose command
// write failed is told so.
bool SendPanelCommand(PortHandle port, PanelCommand command);

} // namespace kelnf
