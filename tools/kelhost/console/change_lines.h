// monitor's output where there is no terminal, or with --lines: a stamped line per change.
#pragma once

#include <chrono>
#include <vector>

#include "kelhost/channel/monitor_session.h"

namespace kelhost {

// Prints stamped lines on stdout, whole and in order, from any thread: for monitor.
void PrintStampedLines(const std::vector<StampedLine> &lines);

// Runs until a stop is asked for or `seconds` pass (0: no limit), one line per change on
// stdout: for logs and pipes. Looks every `period`.
void RunChangeLines(MonitorSession &session, double seconds,
                    std::chrono::milliseconds period = std::chrono::milliseconds(100));

} // namespace kelhost
