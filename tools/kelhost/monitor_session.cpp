/*
 * Joins the driver channel, log feed, link watchdog and an optional journal into one session for
 * looking and writing. Refresh takes a snapshot, the !C activity word and the watchdog's notices
 * under channelLock_. Outside the lock it compares against the kept image, journals the result and
 * stamps the lines. WriteTag, and SendCommand through it, take the same lock, so reads and writes
 * never overlap on the channel.
 */
#include "kelhost/monitor_session.h"

#include "kelhost/clock_text.h"

namespace kelhost {

MonitorSession::MonitorSession(DriverChannel &channel, LogFeed &log, LinkWatchdog &watchdog)
    : channel_(channel), log_(log), watchdog_(watchdog) {}

void MonitorSession::RecordInto(EventJournal &journal, const std::string &port) {
    journal_ = &journal;
    journalPort_ = port;
}

std::vector<StampedLine> MonitorSession::TakeLogLines() {
    std::vector<StampedLine> lines;
    // Driver log lines get the prefix "log " to set them apart from change and notice lines.
    for (StampedLine &line : log_.TakeNew())
        lines.push_back({line.time, "log " + line.text});
    return lines;
}

std::vector<StampedLine> MonitorSession::Refresh() {
    std::vector<StampedLine> lines = TakeLogLines();
    ImageSnapshot now;
    std::vector<std::string> notices;
    {
        std::lock_guard<std::mutex> hold(channelLock_);
        TakeSnapshot(channel_, now);
        notices = watchdog_.Tick(LinkWatchdog::Clock::now());
        uint16_t activity = 0;
        channel_.ReadAddress("!C", activity);
        // activity_ keeps only the low byte of the word read.
        activity_ = static_cast<uint8_t>(activity);
    }
    std::string time = ClockText();
    std::vector<std::string> changes = DescribeChanges(image_, now);
    // The journal is written before the change lines are added, and only when something changed. A
    // failure line goes ahead of the changes it concerns.
    if (journal_ != nullptr && !changes.empty() && !journal_->RecordChanges(journalPort_, image_, now))
        lines.push_back({time, "journal: could not record the changes below: " + journal_->LastError()});
    for (std::string &change : changes)
        lines.push_back({time, std::move(change)});
    // The next Refresh compares against this look.
    image_ = now;
    for (std::string &notice : notices) {
        if (journal_ != nullptr && !journal_->RecordLink(journalPort_, !watchdog_.silent(), notice))
            lines.push_back({ClockText(), "journal: could not record the link notice below: " + journal_->LastError()});
        // Notices also go into the log feed, so they appear among the driver's own lines.
        log_.Keep("kelhost: " + notice);
        lines.push_back({ClockText(), notice});
    }
    return lines;
}

int32_t MonitorSession::WriteTag(const std::string &address, uint16_t value, const std::string &source,
                                 std::string &text) {
    int32_t result;
    {
        std::lock_guard<std::mutex> hold(channelLock_);
        result = channel_.WriteAddress(address, value);
    }
    text = source + ": write " + std::to_string(value) + " to " + address + ", result " + std::to_string(result);
    if (journal_ != nullptr && !journal_->RecordCommand(journalPort_, address, value, source, result))
        text += " (journal: could not record it: " + journal_->LastError() + ")";
    return result;
}

std::string MonitorSession::SendCommand(const char *address, const char *name) {
    std::string written;
    int32_t result = WriteTag(address, 1, "kelhost", written);
    std::string text = std::string("sent ") + name + " (write 1 to " + address + ", result " +
                       std::to_string(result) + ")";
    log_.Add("kelhost: " + text);
    return text;
}

} // namespace kelhost
