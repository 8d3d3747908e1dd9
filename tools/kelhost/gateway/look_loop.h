// serve's one loop: it looks at the panels every period and hands each round of looks to every
// output. An output only queues what it is given (its own I/O runs on its own thread), so no
// output's lock, I/O or failure can delay the next look or another output.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "kelhost/gateway/look_output.h"

namespace kelhost {

// A look at every panel, one each, in a fixed order.
using LookAtPanels = std::function<std::vector<PanelLook>()>;

// Looks until a stop is asked for or `seconds` pass (0: no limit); `afterRound`, if given, runs
// after each round has been handed over (a site's reload, the service manager's ping). Looks
// keep their pace; one that ran late is followed at once, not made up for.
void RunLookLoop(const LookAtPanels &lookAtPanels, const std::vector<LookOutput *> &outputs,
                 std::chrono::milliseconds period, double seconds, const std::function<void()> &afterRound = {});

} // namespace kelhost
