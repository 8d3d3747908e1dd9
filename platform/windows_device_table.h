// The open comm devices of this process on Windows: the system's HANDLE of each. Closing
// cancels the transfers in progress on it and closes the HANDLE once they have ended.
#pragma once

#include <windows.h>

#include "platform/device_table.h"

namespace kelnf::platform {

struct WindowsDevice {
    HANDLE handle;

    // A read waits for its timeout otherwise, and its close with it. A transfer that had not
    // yet reached the system when the cancel came is not cancelled, so closing cancels again
    // at this period until every holder has left. Where the system cannot cancel a
    // synchronous transfer at all (wine), it still ends at its timeout.
    void Wake() const { CancelIoEx(handle, nullptr); }
    static constexpr uint32_t kWakeAgainMilliseconds = 20;
    bool Release() const { return CloseHandle(handle) != 0; }
};

// A slim reader/writer lock taken exclusively, with a condition variable under it: constant-
// initialised and allocating nothing. The C++ runtime's std::mutex (winpthreads) allocates on
// its first use.
class SrwMonitor {
  public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    void wait() { SleepConditionVariableSRW(&condition_, &lock_, INFINITE, 0); }
    void wait_for(uint32_t milliseconds) { SleepConditionVariableSRW(&condition_, &lock_, milliseconds, 0); }
    void notify_all() { WakeAllConditionVariable(&condition_); }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

using WindowsDeviceTable = DeviceTable<WindowsDevice, SrwMonitor>;
extern template class DeviceTable<WindowsDevice, SrwMonitor>;

WindowsDeviceTable &WindowsDevices();

} // namespace kelnf::platform
