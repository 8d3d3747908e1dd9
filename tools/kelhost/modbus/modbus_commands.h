// Which panel commands Modbus clients may send, as the operator lists them: "--commands
// acknowledge,silence,reset" or any of them. A write addressing a command not listed is
// refused with illegal function; with none listed, every write is.
#pragma once

#include <set>
#include <string>

namespace kelhost {

// "acknowledge,silence,reset", any of them in any order, comma-separated without spaces, each
// once; "none" or an empty text for no command. False with `error` set for an unknown or
// repeated word; `commands` is left as it was then.
bool ParseCommandList(const std::string &text, std::set<std::string> &commands, std::string &error);

// "acknowledge,reset", or "none": for the serving line.
std::string CommandListText(const std::set<std::string> &commands);

} // namespace kelhost
