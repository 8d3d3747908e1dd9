// Ctrl-C, termination and reload requests, turned into flags the host's loops look at.
#pragma once

namespace kelhost {

void CatchStopSignals();
// For a service whose file is read again on a hang-up (SIGHUP), after CatchStopSignals: the
// signal then asks for a reload instead of a stop.
void CatchReloadSignal();
// True once for each reload asked for since the last call.
bool TakeReloadRequest();
bool StopRequested();
void RequestStop();

} // namespace kelhost
