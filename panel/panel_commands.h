// The four two-byte commands the driver sends to the panel, on the line.
#pragma once

#include <cstdint>

#include "image/panel_command.h"
#include "serial/port_settings.h"

namespace kelnf {

// The command's bytes on the line; null for None.
const uint8_t *PanelCommandBytes(PanelCommand command);

// Writes the command, and nothing else (None writes nothing and is false): pending input stays for the receive thread. True only
// if both bytes went out. Nobody retries: the panel repeats its poll, and a host whose command
// write failed is told so.
bool SendPanelCommand(PortHandle port, PanelCommand command);

} // namespace kelnf
