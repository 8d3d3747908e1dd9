#include "kelhost/service/stop_signal.h"

#include <atomic>
#include <csignal>

namespace kelhost {
namespace {

std::atomic<bool> stopRequested{false};
std::atomic<bool> reloadRequested{false};

extern "C" void OnStopSignal(int) { stopRequested = true; }
extern "C" void OnReloadSignal(int) { reloadRequested = true; }

} // namespace

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a blocked read of stdin returns so the stop is seen
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A hang-up stops it, unless it was started to ignore one (nohup): that stays as it is.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void CatchReloadSignal() {
    struct sigaction action {};
    action.sa_handler = OnReloadSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
}

bool TakeReloadRequest() { return reloadRequested.exchange(false); }

bool StopRequested() { return stopRequested; }

void RequestStop() { stopRequested = true; }

} // namespace kelhost
