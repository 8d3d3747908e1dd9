#include "kelhost/monitor_session.h"

#include "kelhost/clock_text.h"

namespace kelhost {

MonitorSession::MonitorSession(DriverChannel &channel, LogFeed &log, LinkWatchdog &watchdog)
    : channel_(channel), log_(log), watchdog_(watchdog) {}

std::vector<StampedLine> MonitorSession::TakeLogLines() {
    std::vector<StampedLine> lines;
    for (StampedLine &line : log_.TakeNew())
        lines.push_back({line.time, "log " + line.text});
    return lines;
}

std::vector<StampedLine> MonitorSession::Refresh() {
    std::vector<StampedLine> lines = TakeLogLines();
    ImageSnapshot now;
    TakeSnapshot(channel_, now);
    std::string time = ClockText();
    for (std::string &change : DescribeChanges(image_, now))
        lines.push_back({time, std::move(change)});
    image_ = now;
    for (std::string &notice : watchdog_.Tick(LinkWatchdog::Clock::now())) {
        log_.Keep("kelhost: " + notice);
        lines.push_back({ClockText(), notice});
    }
    return lines;
}

std::string MonitorSession::SendCommand(const char *address, const char *name) {
    int32_t result = channel_.WriteAddress(address, 1);
    std::string text = std::string("sent ") + name + " (write 1 to " + address + ", result " +
                       std::to_string(result) + ")";
    log_.Add("kelhost: " + text);
    return text;
}

} // namespace kelhost
