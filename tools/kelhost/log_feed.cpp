/*
 * Collects the driver's log lines, which the driver libraries deliver through Sink with this
 * object as context. The lines are kept two ways under one mutex: a rolling window of the last 200
 * for Recent, and an unbounded queue of lines not yet taken for TakeNew. Keep adds to the window
 * only. LogToStderr instead sends the driver's log straight to standard error.
 */
#include "kelhost/log_feed.h"

#include "kelhost/clock_text.h"

#include <cstdio>

namespace kelhost {
namespace {
constexpr std::size_t kKeptLines = 200;
}

LogFeed::LogFeed(const DriverLibraries &libraries) : libraries_(libraries) {
    libraries_.setLogSink(&LogFeed::Sink, this);
}

// Unhooks the sink first, because the driver holds `this` as its context and a later line would
// otherwise reach a destroyed object.
LogFeed::~LogFeed() { libraries_.setLogSink(nullptr, nullptr); }

void LogFeed::Sink(int, const char *line, void *context) { static_cast<LogFeed *>(context)->Add(line); }

void LogFeed::Add(const std::string &text) {
    StampedLine line{ClockText(), text};
    std::lock_guard<std::mutex> hold(lock_);
    recent_.push_back(line);
    if (recent_.size() > kKeptLines)
        recent_.pop_front();
    fresh_.push_back(std::move(line));
}

void LogFeed::Keep(const std::string &text) {
    std::lock_guard<std::mutex> hold(lock_);
    recent_.push_back({ClockText(), text});
    if (recent_.size() > kKeptLines)
        recent_.pop_front();
}

std::vector<StampedLine> LogFeed::TakeNew() {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<StampedLine> lines;
    lines.swap(fresh_);
    return lines;
}

std::vector<StampedLine> LogFeed::Recent(std::size_t count) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t first = recent_.size() > count ? recent_.size() - count : 0;
    return std::vector<StampedLine>(recent_.begin() + static_cast<std::ptrdiff_t>(first), recent_.end());
}

} // namespace kelhost

namespace kelhost {
namespace {

void StderrSink(int, const char *line, void *) {
    std::fprintf(stderr, "%s %s\n", ClockText().c_str(), line);
}

} // namespace

void LogToStderr(const DriverLibraries &libraries) { libraries.setLogSink(&StderrSink, nullptr); }

} // namespace kelhost
