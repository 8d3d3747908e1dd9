/*
 * Prints each timestamped line that the session's Refresh returns, polling every 100 ms, until a
 * stop is requested or `seconds` have passed; a `seconds` of zero or less runs until stop.
 */
#include <cstdio>
#include <thread>

#include "kelhost/monitor_session.h"
#include "kelhost/stop_signal.h"

namespace kelhost {

void RunChangeLines(MonitorSession &session, double seconds) {
    auto started = std::chrono::steady_clock::now();
    auto limit = std::chrono::duration<double>(seconds);
    while (!StopRequested() && (seconds <= 0 || std::chrono::steady_clock::now() - started < limit)) {
        for (const StampedLine &line : session.Refresh())
            std::printf("%s %s\n", line.time.c_str(), line.text.c_str());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace kelhost
