// How fast commands may reach one panel's line, from every client together (Modbus writes of
// the command coils and register, MQTT commands): `perSecond` commands a second in the long
// run and as many at once. A command over the pace is refused before it is sent, and counted
// instead of printed and journaled one by one; the count is taken at most once a second, so a
// flood from any client costs one line and one journal row a second, not one per command.
// Modbus client threads and the MQTT command thread take from one pace at the same time: a
// command holds its lock for a few sums, never while it waits for the driver.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "kelhost/model/panel_commands.h"
#include "kelhost/modbus/modbus_write_rate.h"

namespace kelhost {

// The refusals counted between two reports, and some of the clients they came from.
struct CommandRefusals {
    uint64_t count = 0;
    std::string sources; // "mqtt, modbus 127.0.0.1:40112 and others"
};

class CommandPace {
  public:
    using Clock = std::chrono::steady_clock;

    // `perSecond` (1 or more) commands a second, and a burst of as many.
    CommandPace(int perSecond, Clock::time_point now);
    CommandPace(const CommandPace &) = delete;
    CommandPace &operator=(const CommandPace &) = delete;

    // True if a command from `source` may go at `now`; otherwise it is counted as refused.
    bool Take(const std::string &source, Clock::time_point now);

    // The refusals counted since the last report, once the first of them is a second old (or
    // whatever their age, with `now` at the end of serve). False, `refusals` untouched, if none
    // is due.
    bool TakeRefusals(Clock::time_point now, bool whateverTheirAge, CommandRefusals &refusals);

    // A new pace from `now`, as a reload of the site's file sets it; refusals counted stay.
    void SetPerSecond(int perSecond, Clock::time_point now);

    int perSecond() const { return perSecond_.load(); }

  private:
    // Sources named in a report; the others are only counted.
    static constexpr std::size_t kNamedSources = 3;

    std::atomic<int> perSecond_;
    std::mutex lock_;
    WriteRate rate_;
    uint64_t refused_ = 0;
    Clock::time_point firstRefused_;
    std::array<std::string, kNamedSources> sources_;
    std::size_t namedSources_ = 0;
    bool otherSources_ = false; // a refusal came from a source past the named ones
};

// "over the pace of 5 commands a second": why one command was refused.
std::string OverPaceText(int perSecond);

// "1834 commands refused in the last second: over the pace of 5 a second".
std::string RefusalsText(const CommandRefusals &refusals, int perSecond);

} // namespace kelhost
