/*
 * Looks up kPanelCommands by operator name or by tag address with linear scans, and joins the
 * names into a phrase.
 */
#include "kelhost/model/panel_commands.h"

namespace kelhost {

const PanelCommand *CommandNamed(const std::string &name) {
    for (const PanelCommand &command : kPanelCommands)
        if (name == command.name)
            return &command;
    return nullptr;
}

const PanelCommand *CommandAt(const std::string &address) {
    for (const PanelCommand &command : kPanelCommands)
        if (address == command.address)
            return &command;
    return nullptr;
}

std::string CommandNamesText(const std::string &last) {
    std::string text;
    for (std::size_t i = 0; i < kPanelCommands.size(); ++i)
        text += (i == 0 ? "" : i + 1 == kPanelCommands.size() ? " " + last + " " : ", ") + kPanelCommands[i].name;
    return text;
}

} // namespace kelhost
