// Ctrl-C and termination requests, turned into a flag the host's loops look at.
#pragma once

namespace kelhost {

void CatchStopSignals();
bool StopRequested();
void RequestStop();

} // namespace kelhost
