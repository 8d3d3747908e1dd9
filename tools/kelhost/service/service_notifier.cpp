#include "kelhost/service/service_notifier.h"

#include <cstdlib>
#include <systemd/sd-daemon.h>

namespace kelhost {

ServiceNotifier::ServiceNotifier() {
    const char *socket = std::getenv("NOTIFY_SOCKET");
    managed_ = socket != nullptr && *socket != '\0';
    uint64_t microseconds = 0;
    // Checks WATCHDOG_PID against this process, so a watchdog meant for a parent is not taken.
    if (managed_ && sd_watchdog_enabled(0, &microseconds) > 0)
        watchdogPeriod_ = std::chrono::microseconds(microseconds);
}

void ServiceNotifier::Send(const std::string &message) {
    if (managed_)
        sd_notify(0, message.c_str());
}

void ServiceNotifier::Ready(const std::string &status) {
    // STATUS= is one line: systemctl status shows it.
    std::string line = status;
    for (char &c : line)
        if (c == '\n')
            c = ' ';
    Send("READY=1\nSTATUS=" + line);
}

void ServiceNotifier::Reloading() { Send("RELOADING=1"); }

void ServiceNotifier::Stopping() { Send("STOPPING=1"); }

void ServiceNotifier::PingIfDue(Clock::time_point now, bool everythingMoves) {
    if (!managed_ || watchdogPeriod_.count() == 0 || !everythingMoves)
        return;
    if (lastPing_ != Clock::time_point{} && now - lastPing_ < watchdogPeriod_ / 2)
        return;
    lastPing_ = now;
    Send("WATCHDOG=1");
}

} // namespace kelhost
