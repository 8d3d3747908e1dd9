// serve's one loop: it looks at the panel every period and hands each look to every output.
// An output only queues what it is given (its own I/O runs on its own thread), so no output's
// lock, I/O or failure can delay the next look or another output.
#pragma once

#include <chrono>
#include <vector>

#include "kelhost/gateway/look_output.h"
#include "kelhost/monitor_session.h"

namespace kelhost {

// Looks until a stop is asked for or `seconds` pass (0: no limit). Looks keep their pace; one
// that ran late is followed at once, not made up for.
void RunLookLoop(MonitorSession &session, const std::vector<LookOutput *> &outputs, std::chrono::milliseconds period,
                 double seconds);

} // namespace kelhost
