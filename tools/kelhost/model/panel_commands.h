// The panel's three commands, as every part of kelhost names them: the name an operator types,
// a site's file lists and MQTT's command topics carry; the tag address a host writes 1 to; the
// bytes the driver then sends the panel; where Modbus clients write them; and the live view's
// key. Each is spelled here and nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kelnf_line.h"

namespace kelhost {

struct PanelCommand {
    const char *name;      // "acknowledge"
    const char *address;   // "!A"
    const char *lineBytes; // "~L"
    int coil;              // the Modbus coil whose ON sends it
    int holdingRegister;   // the Modbus holding register whose 1 sends it; -1 for none
    char key;              // the live view's key
};

// In the order operators list them.
inline constexpr std::array<PanelCommand, 3> kPanelCommands = {{
    {"acknowledge", "!A", KEL_COMMAND_ACKNOWLEDGE, 0, -1, 'a'},
    {"silence", "!S", KEL_COMMAND_SILENCE, 2, -1, 's'},
    {"reset", "!R", KEL_COMMAND_RESET, 1, 1101, 'r'},
}};

// A command writer's result for a command refused over its panel's pace: not one of the
// driver's results, which are 0 and up. Nothing was sent.
constexpr int32_t kCommandOverPace = -1;

// The command of that name or at that tag address; null for none.
const PanelCommand *CommandNamed(const std::string &name);
const PanelCommand *CommandAt(const std::string &address);

// The command a Modbus coil's ON, or a holding register's 1, sends; null for none.
constexpr const PanelCommand *CommandOnCoil(int coil) {
    for (const PanelCommand &command : kPanelCommands)
        if (coil == command.coil)
            return &command;
    return nullptr;
}
constexpr const PanelCommand *CommandOnHoldingRegister(int address) {
    for (const PanelCommand &command : kPanelCommands)
        if (address == command.holdingRegister)
            return &command;
    return nullptr;
}

// "acknowledge, silence or reset", with `last` ("or", "and") before the last name.
std::string CommandNamesText(const std::string &last);

} // namespace kelhost
