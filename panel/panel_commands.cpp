#include "panel/panel_commands.h"

#include "kelnf_line.h"
#include "serial/exact_transfer.h"

namespace kelnf {

const uint8_t *PanelCommandBytes(PanelCommand command) {
    static constexpr char kBytes[][KEL_COMMAND_BYTES + 1] = {
        KEL_COMMAND_POLL_REPLY,  // PollReply
        KEL_COMMAND_ACKNOWLEDGE, // Acknowledge
        KEL_COMMAND_RESET,       // Reset
        KEL_COMMAND_SILENCE,     // Silence
    };
    return reinterpret_cast<const uint8_t *>(kBytes[static_cast<int>(command)]);
}

bool SendPanelCommand(PortHandle port, PanelCommand command) {
    return SendBytes(port, PanelCommandBytes(command), KEL_COMMAND_BYTES);
}

} // namespace kelnf
