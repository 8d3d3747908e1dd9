// The open comm devices of this process on a POSIX system: a terminal (or other file) descriptor
// with a wake pipe that closing writes to, so a poll in progress ends at once.
#pragma once

#include <mutex>

#include "platform/comm.h"
#include "platform/device_table.h"

namespace kelnf::platform {

struct PosixDevice {
    int fd;
    int wakeRead;  // readable once the device is closing
    int wakeWrite; // the end that closing writes to
    bool isTerminal;

    // Ends the polls of the calls in progress.
    void Wake() const;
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

// std::mutex here is a plain pthread mutex: constant-initialised, nothing allocated.
using PosixDeviceTable = DeviceTable<PosixDevice, std::mutex, PosixKeptState>;
extern template class DeviceTable<PosixDevice, std::mutex, PosixKeptState>;

PosixDeviceTable &PosixDevices();

} // namespace kelnf::platform
