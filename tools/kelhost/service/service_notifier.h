// serve under a service manager (systemd's Type=notify): it says READY once every panel's
// channel is started or retrying, RELOADING while a hang-up's file is applied, STOPPING at the
// end, and pings the watchdog only while the look loop turns and every output moves. Outside a
// service manager (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <chrono>
#include <string>

namespace kelhost {

class ServiceNotifier {
  public:
    using Clock = std::chrono::steady_clock;

    // Reads NOTIFY_SOCKET and WATCHDOG_USEC (for this process) through libsystemd.
    ServiceNotifier();

    bool managed() const { return managed_; }
    // The service manager's watchdog period; zero when it has none.
    std::chrono::microseconds watchdogPeriod() const { return watchdogPeriod_; }

    void Ready(const std::string &status);
    void Reloading();
    void Stopping();
    // Pings at half the watchdog period, and only when `everythingMoves`: a hung output stops the
    // pings and the service manager restarts serve.
    void PingIfDue(Clock::time_point now, bool everythingMoves);

  private:
    void Send(const std::string &message);

    bool managed_ = false;
    std::chrono::microseconds watchdogPeriod_{0};
    Clock::time_point lastPing_{};
};

} // namespace kelhost
