/*
 * Turns the operator's comma-separated list of permitted panel commands into a set and back.
 * ParseCommandList rejects unknown or repeated words and changes `commands` only on success.
 * CommandListText writes the set in its sorted order.
 */
#include "kelhost/modbus/modbus_commands.h"

#include "kelhost/model/panel_commands.h"

namespace kelhost {

bool ParseCommandList(const std::string &text, std::set<std::string> &commands, std::string &error) {
    std::set<std::string> listed;
    if (text.empty() || text == "none") {
        commands = listed;
        return true;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string word =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (CommandNamed(word) == nullptr) {
            error = "\"" + word + "\" is not a command: " + CommandNamesText("or");
            return false;
        }
        if (!listed.insert(word).second) {
            error = "\"" + word + "\" is listed twice";
            return false;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    commands = listed;
    return true;
}

// A set iterates sorted, so {"reset","acknowledge"} prints "acknowledge,reset". An empty set
// prints "none", which ParseCommandList reads back as empty.
std::string CommandListText(const std::set<std::string> &commands) {
    std::string text;
    for (const std::string &command : commands)
        text += (text.empty() ? "" : ",") + command;
    return text.empty() ? "none" : text;
}

} // namespace kelhost
