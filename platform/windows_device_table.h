// The open comm devices of this process on Windows: the system's HANDLE of each. Closing
// cancels the transfers in progress on it; the HANDLE is closed when the last holder leaves.
#pragma once

#include <windows.h>

#include "platform/device_table.h"

namespace kelnf::platform {

struct WindowsDevice {
    HANDLE handle;

    // A read waits for its timeout otherwise, holding the device from its next user. Where the
    // system cannot cancel a synchronous transfer (wine), it still ends at its timeout.
    void Wake() const { CancelIoEx(handle, nullptr); }
    bool Release() const { return CloseHandle(handle) != 0; }
};

// A slim reader/writer lock taken exclusively: constant-initialised and allocating nothing. The
// C++ runtime's std::mutex (winpthreads) allocates on its first use.
class SrwMutex {
  public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};

using WindowsDeviceTable = DeviceTable<WindowsDevice, SrwMutex>;
extern template class DeviceTable<WindowsDevice, SrwMutex>;

WindowsDeviceTable &WindowsDevices();

} // namespace kelnf::platform
