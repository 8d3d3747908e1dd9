// The driver's log lines, stamped with the time they came, kept for the views. The host
// kernel library calls the sink on the driver's threads, the receive thread's small stack
// included: it only stamps and stores the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kelhost/channel/driver_libraries.h"

namespace kelhost {

struct StampedLine {
    std::string time;
    std::string text;
};

class LogFeed {
  public:
    // With `echo`, each line also goes to stderr with its time stamp as it comes.
    explicit LogFeed(const DriverLibraries &libraries, bool echo = false);
    ~LogFeed(); // gives the default sink back
    LogFeed(const LogFeed &) = delete;
    LogFeed &operator=(const LogFeed &) = delete;

    // A line of the host's own, kept with the driver's.
    void Add(const std::string &text);
    // A line for the recent list only: it is not handed out as new.
    void Keep(const std::string &text);
    // Lines added since the last call.
    std::vector<StampedLine> TakeNew();
    // The last `count` lines.
    std::vector<StampedLine> Recent(std::size_t count) const;
    // Waits until a kept line is `text`; false if none came within `limit`.
    bool WaitFor(const std::string &text, std::chrono::milliseconds limit);

  private:
    static void Sink(int level, const char *line, void *context);

    const DriverLibraries &libraries_;
    bool echo_;
    mutable std::mutex lock_;
    std::condition_variable added_;
    std::deque<StampedLine> recent_;
    std::vector<StampedLine> fresh_;
};

} // namespace kelhost

