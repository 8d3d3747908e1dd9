/*
 * Runs serve's look loop on the calling thread: each round looks at every panel, hands the looks
 * to the outputs in order, runs the after-round hook, then sleeps to the next period.
 */
#include "kelhost/gateway/look_loop.h"

#include <algorithm>
#include <thread>

#include "kelhost/service/stop_signal.h"

namespace kelhost {

void RunLookLoop(const LookAtPanels &lookAtPanels, const std::vector<LookOutput *> &outputs,
                 std::chrono::milliseconds period, double seconds, const std::function<void()> &afterRound) {
    const auto started = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(seconds);
    auto nextLook = started;
    // The limit is checked only before a round, so the last round and its sleep may overrun it.
    while (!StopRequested() && (seconds <= 0 || std::chrono::steady_clock::now() - started < limit)) {
        const std::vector<PanelLook> looks = lookAtPanels();
        for (LookOutput *output : outputs)
            output->TakeRound(looks);
        if (afterRound)
            afterRound();
        // Example: period 1 s, a round planned at 1.0 s ends at 2.3 s; max(2.0, 2.3) gives 2.3, so
        // the next look starts at once.
        nextLook = std::max(nextLook + period, std::chrono::steady_clock::now());
        // Short sleeps, so a stop is seen within a few milliseconds whatever the period.
        while (!StopRequested() && std::chrono::steady_clock::now() < nextLook)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                nextLook - std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    }
}

} // namespace kelhost
