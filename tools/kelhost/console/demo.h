// The demo: the panel simulator's built-in scenario on a fresh pseudo-terminal, monitored.
#pragma once

#include <string>
#include <thread>

#include "kelhost/channel/log_feed.h"

namespace kelhost {

class SimulatedPanel {
  public:
    // Starts panelsim (beside this program) looping its built-in scenario on a new line linked
    // from a temporary folder; what it reports goes to `log`. Throws if it does not come up.
    explicit SimulatedPanel(LogFeed &log);
    ~SimulatedPanel(); // stops it and removes the folder
    SimulatedPanel(const SimulatedPanel &) = delete;
    SimulatedPanel &operator=(const SimulatedPanel &) = delete;

    // The link to the line, for the host to open.
    const std::string &linkPath() const { return linkPath_; }

  private:
    void Report(int fd, bool commands);

    LogFeed &log_;
    std::string folder_;
    std::string linkPath_;
    int pid_ = -1;
    std::thread commandReader_;
    std::thread stepReader_;
};

} // namespace kelhost
