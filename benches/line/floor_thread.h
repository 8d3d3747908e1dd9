// One thread doing nothing but the kernel library's timed wait, as a receive thread does before
// it asks its line anything: run beside a channel, its CPU over the same window is the part of
// the receive thread's CPU that belongs to the wait, not to the driver.
#pragma once

#include <atomic>
#include <string>
#include <sys/types.h>
#include <thread>

#include "kelhost/channel/driver_libraries.h"
#include "line/host_libraries.h"

namespace linebench {

class FloorThread {
  public:
    FloorThread(const kelhost::DriverLibraries &libraries, const KernelCalls &kernel, std::string clientName);
    ~FloorThread();
    FloorThread(const FloorThread &) = delete;
    FloorThread &operator=(const FloorThread &) = delete;

    // False if the kernel library gave it no client.
    bool started() const { return started_; }
    // The thread's CPU so far, in seconds.
    double CpuSeconds() const;

  private:
    const kelhost::DriverLibraries &libraries_;
    std::string clientName_;
    bool started_ = false;
    std::atomic<pid_t> threadId_{0};
    std::thread thread_;
};

} // namespace linebench
