/*
 * Collects log lines under one mutex into two stores. recent_ is a rolling window of the last 200
 * lines, for Recent and WaitFor; fresh_ holds lines not yet handed out by TakeNew, capped at 200.
 * The constructor installs Sink with this object as its context, and the destructor removes it, so
 * the sink is registered only for the object's lifetime.
 */
#include "kelhost/channel/log_feed.h"

#include "kelhost/model/clock_text.h"

#include <cstdio>

namespace kelhost {
namespace {
constexpr std::size_t kKeptLines = 200;
}

LogFeed::LogFeed(const DriverLibraries &libraries, bool echo) : libraries_(libraries), echo_(echo) {
    libraries_.setLogSink(&LogFeed::Sink, this);
}

LogFeed::~LogFeed() { libraries_.setLogSink(nullptr, nullptr); }

// The level is ignored; the context is the LogFeed given when the sink was registered.
void LogFeed::Sink(int, const char *line, void *context) { static_cast<LogFeed *>(context)->Add(line); }

void LogFeed::Add(const std::string &text) {
    // The time stamp is taken before the lock, as the line comes in.
    StampedLine line{ClockText(), text};
    std::lock_guard<std::mutex> hold(lock_);
    if (echo_)
        std::fprintf(stderr, "%s %s\n", line.time.c_str(), line.text.c_str());
    recent_.push_back(line);
    // Once more than 200 lines are kept, the oldest one is dropped.
    if (recent_.size() > kKeptLines)
        recent_.pop_front();
    if (fresh_.size() < kKeptLines) // a host that never takes them keeps only the first
        fresh_.push_back(std::move(line));
    added_.notify_all();
}

void LogFeed::Keep(const std::string &text) {
    std::lock_guard<std::mutex> hold(lock_);
    recent_.push_back({ClockText(), text});
    if (recent_.size() > kKeptLines)
        recent_.pop_front();
    added_.notify_all();
}

bool LogFeed::WaitFor(const std::string &text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is checked under the lock before any wait, so a line already kept returns at
    // once. Each Add or Keep wakes the wait to scan again.
    return added_.wait_for(hold, limit, [&] {
        for (const StampedLine &line : recent_)
            if (line.text == text)
                return true;
        return false;
    });
}

std::vector<StampedLine> LogFeed::TakeNew() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<StampedLine> lines;
    lines.swap(fresh_);
    return lines;
}

std::vector<StampedLine> LogFeed::Recent(std::size_t count) const {
    std::lock_guard<std::mutex> hold(lock_);
    // A count above the number kept returns every kept line.
    std::size_t first = recent_.size() > count ? recent_.size() - count : 0;
    return std::vector<StampedLine>(recent_.begin() + static_cast<std::ptrdiff_t>(first), recent_.end());
}

} // namespace kelhost

