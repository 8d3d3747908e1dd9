// The open comm devices of this process on a POSIX system: a terminal (or other file) descriptor
// with a wake pipe that closing writes to, so a poll in progress ends at once.
#pragma once

#include <pthread.h>

#include "platform/comm.h"
#include "platform/device_table.h"

namespace kelnf::platform {

struct PosixDevice {
    int fd;
    int wakeRead;  // readable once the device is closing
    int wakeWrite; // the end that closing writes to
    bool isTerminal;
    bool hasErrorCounters; // the kernel counts line errors for it: serial ports, not pseudo-terminals

    // Ends the polls of the calls in progress. The pipe stays readable, so a call that polls
    // only after the wake ends as well: one wake is enough.
    void Wake() const;
    static constexpr uint32_t kWakeAgainMilliseconds = 0;
    // Gives the line back for others to open, and closes the descriptors.
    bool Release() const;
};

// The line's error counters as the kernel last reported them, so a status query can tell
// which errors are new.
struct LineErrorCounts {
    int queueOverflow, overrun, parity, framing, breaks;
};

// What the device keeps beside the terminal's attributes: the timeouts, the state fields the
// terminal has no place for, and the last error counts.
struct PosixKeptState {
    CommTimeouts timeouts;
    CommState state;
    LineErrorCounts errorCounts;
};

// The table's lock and the condition its closes and turn waiters wait on: a plain pthread mutex
// and condition, constant-initialised, nothing allocated.
class PthreadMonitor {
  public:
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    void wait() { pthread_cond_wait(&condition_, &mutex_); }
    void notify_all() { pthread_cond_broadcast(&condition_); }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
};

using PosixDeviceTable = DeviceTable<PosixDevice, PthreadMonitor, PosixKeptState>;
extern template class DeviceTable<PosixDevice, PthreadMonitor, PosixKeptState>;

PosixDeviceTable &PosixDevices();

} // namespace kelnf::platform
