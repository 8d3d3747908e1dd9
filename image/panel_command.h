// The commands the driver sends the panel: the reply to its poll byte, and the three a host
// asks for by writing 1 to a command address (tag_access.h). Their bytes are the line's
// (panel/panel_commands.h).
#pragma once

namespace kelnf {

enum class PanelCommand {
    None,        // a write that asks for no command
    PollReply,   // answers the panel's poll byte
    Acknowledge, // the host wrote 1 to !A
    Reset,       // the host wrote 1 to !R
    Silence,     // the host wrote 1 to !S
};

} // namespace kelnf
