// monitor's full-screen view on a terminal: the image, the link, the log, and keys for the
// panel's commands.
#pragma once

#include <string>

#include "kelhost/channel/monitor_session.h"

namespace kelhost {

// Runs until a stop is asked for (q, Ctrl-C) or `seconds` pass (0: no limit). `portArgument`
// is the port as the user named it.
void RunScreenView(MonitorSession &session, const std::string &portArgument, double seconds);

} // namespace kelhost
