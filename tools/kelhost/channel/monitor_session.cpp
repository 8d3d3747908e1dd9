/*
 * Ties a channel, its log feed and its watchdog into looks. Each Look takes the feed's entries,
 * reads the image, ticks the watchdog and reads !C, and diffs against the previous image when no
 * feed is attached. lookLock_ serializes looks and the feed's detach, and commandLock_ serializes
 * tag writes. Only resetLock_ is shared, and only to pass the !R value a write hands to the next
 * look, so a write and a look hold no common lock for long.
 */
#include "kelhost/channel/monitor_session.h"

#include "kelhost/feed/entry_lines.h"
#include "kelhost/gateway/look_lines.h"
#include "kelhost/model/clock_text.h"
#include "kelhost/channel/image_reading.h"

namespace kelhost {

MonitorSession::MonitorSession(DriverChannel &channel, LogFeed &log, LinkWatchdog &watchdog, std::string panel,
                               bool fed, bool takesLog)
    : channel_(channel), log_(log), watchdog_(watchdog), panel_(std::move(panel)), fed_(fed), takesLog_(takesLog) {}

void MonitorSession::DetachFeed() {
    if (!fed_)
        return;
    // Takes the look lock, so a detach never runs in the middle of a look.
    std::lock_guard<std::mutex> hold(lookLock_);
    channel_.DetachEventFeed();
}

std::vector<StampedLine> MonitorSession::TakeLogLines() {
    std::vector<StampedLine> lines;
    // TakeNew empties the fresh lines, so these lines no longer come with the next look.
    for (StampedLine &line : log_.TakeNew())
        lines.push_back({line.time, "log " + line.text});
    return lines;
}

PanelLook MonitorSession::Look() {
    PanelLook look;
    look.port = panel_;
    // Log lines are taken before the look lock, so lines logged during the look reach the next
    // one.
    if (takesLog_)
        for (StampedLine &line : log_.TakeNew())
            look.logLines.push_back("log " + line.text);
    std::lock_guard<std::mutex> hold(lookLock_);
    look.fed = fed_;
    if (fed_)
        channel_.TakeEvents(look.records);
    TakeSnapshot(channel_, look.after);
    // Tick may itself read and clear !C, so the read that follows shows what is left after its
    // look.
    look.linkNotices = watchdog_.Tick(LinkWatchdog::Clock::now());
    uint16_t activity = 0;
    channel_.ReadAddress("!C", activity);
    activity_ = static_cast<uint8_t>(activity);
    look.activity = activity_;
    look.linkOk = !watchdog_.silent();
    look.before = image_;
    {
        // A host's write of !R is journaled as its command; only what the panel did after it
        // is a change.
        std::lock_guard<std::mutex> written(resetLock_);
        if (resetWritten_) {
            look.before.reset = *resetWritten_;
            // The value is cleared once used, so a later look compares the two images as usual.
            resetWritten_.reset();
        }
    }
    // With the feed, the changes come from its records, and look.changes stays empty.
    if (!fed_)
        look.changes = DescribeChanges(look.before, look.after);
    image_ = look.after;
    if (takesLog_) {
        // These lines are kept rather than added, so they reach the recent list but never come
        // back out through TakeNew.
        for (const FeedEntry &entry : look.records)
            log_.Keep(RecordLine(entry));
        for (const std::string &notice : look.linkNotices)
            log_.Keep("kelhost: " + notice);
    }
    return look;
}

std::vector<StampedLine> MonitorSession::Refresh() {
    PanelLook look = Look();
    std::vector<StampedLine> lines;
    std::string time = ClockText();
    for (std::string &line : look.logLines)
        lines.push_back({time, std::move(line)});
    // Every line of one refresh carries the same stamp, taken after the look.
    for (std::string &change : ChangeLines(look))
        lines.push_back({time, std::move(change)});
    for (std::string &notice : look.linkNotices)
        lines.push_back({time, std::move(notice)});
    return lines;
}

int32_t MonitorSession::WriteTag(const std::string &address, uint16_t value, const std::string &source,
                                 std::string &text) {
    int32_t result;
    {
        std::lock_guard<std::mutex> hold(commandLock_);
        result = channel_.WriteAddress(address, value);
        // Any result other than refused marks !R as the host's. Only the low byte is kept, as the
        // image holds it.
        if (address == "!R" && result != KEL_RESULT_REFUSED) {
            std::lock_guard<std::mutex> written(resetLock_);
            resetWritten_ = static_cast<uint8_t>(value & 0xFF);
        }
    }
    // The line is built after the command lock is released.
    text = source + ": write " + std::to_string(value) + " to " + address + ", result " + std::to_string(result);
    return result;
}

std::string MonitorSession::SendCommand(const std::string &address, const std::string &name) {
    std::string written;
    // The line WriteTag builds is dropped; the returned text and the log use their own wording.
    int32_t result = WriteTag(address, 1, "kelhost", written);
    std::string text = "sent " + name + " (write 1 to " + address + ", result " +
                       std::to_string(result) + ")";
    log_.Add("kelhost: " + text);
    return text;
}

} // namespace kelhost
