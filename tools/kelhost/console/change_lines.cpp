/*
 * Prints the monitor's stamped lines and runs the loop used where there is no full screen. Each
 * pass refreshes the session, prints what changed and sleeps until the next look is due. The loop
 * stops on a stop request or when its time limit runs out.
 */
#include "kelhost/console/change_lines.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "kelhost/service/stop_signal.h"

namespace kelhost {

void PrintStampedLines(const std::vector<StampedLine> &lines) {
    // One lock shared by every caller, so that batches printed from different threads never
    // interleave.
    static std::mutex printing;
    std::lock_guard<std::mutex> hold(printing);
    for (const StampedLine &line : lines)
        std::printf("%s %s\n", line.time.c_str(), line.text.c_str());
    // Flushed after each batch, so a pipe or log reader gets the lines right away and not when a
    // buffer fills.
    std::fflush(stdout);
}

void RunChangeLines(MonitorSession &session, double seconds, std::chrono::milliseconds period) {
    auto started = std::chrono::steady_clock::now();
    auto limit = std::chrono::duration<double>(seconds);
    auto nextLook = started;
    // seconds of 0 or less means the loop has no time limit.
    while (!StopRequested() && (seconds <= 0 || std::chrono::steady_clock::now() - started < limit)) {
        PrintStampedLines(session.Refresh());
        // Looks keep their pace; one that ran late is followed at once, not made up for.
        nextLook = std::max(nextLook + period, std::chrono::steady_clock::now());
        // With a period of 100 ms and a look that took 250 ms, the max picks now, so the next look
        // starts at once.
        std::this_thread::sleep_until(nextLook);
    }
}

} // namespace kelhost
