/*
 * Maps each PanelCommand to its fixed bytes on the line and writes them to the port.
 */
#include "panel/panel_commands.h"

#include "kelnf_line.h"
#include "serial/exact_transfer.h"

namespace kelnf {

const uint8_t *PanelCommandBytes(PanelCommand command) {
    const char *bytes = nullptr;
    // With no default, a value outside the listed cases also leaves bytes null, as None does.
    switch (command) {
    case PanelCommand::None:
        break;
    case PanelCommand::PollReply:
        bytes = KEL_COMMAND_POLL_REPLY;
        break;
    case PanelCommand::Acknowledge:
        bytes = KEL_COMMAND_ACKNOWLEDGE;
        break;
    case PanelCommand::Reset:
        bytes = KEL_COMMAND_RESET;
        break;
    case PanelCommand::Silence:
        bytes = KEL_COMMAND_SILENCE;
        break;
    }
    return reinterpret_cast<const uint8_t *>(bytes);
}

bool SendPanelCommand(PortHandle port, PanelCommand command) {
    const uint8_t *bytes = PanelCommandBytes(command);
    // The && short-circuits, so nothing reaches the port when there are no bytes.
    return bytes != nullptr && SendBytes(port, bytes, KEL_COMMAND_BYTES);
}

} // namespace kelnf
