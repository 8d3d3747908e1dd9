// The open comm devices of this process. A handle names a slot and the slot's generation, so
// a handle that was closed never reaches a device that a later open got, even when the system
// hands out the same HANDLE value again. A call holds its slot for as long as it runs; closing
// cancels the transfers in progress and the system handle is closed when the last holder leaves.
#pragma once

#include <windows.h>

#include "platform/comm.h"

namespace kelnf::platform {

// Enters an open device. Null if every slot is taken; the caller then still owns `device`.
CommHandle InsertWindowsDevice(HANDLE device);

// Holds the device for one call: false for a handle that is unknown, stale or closing.
bool HoldWindowsDevice(CommHandle handle, HANDLE *device);
void ReleaseWindowsDevice(CommHandle handle);

// A device's lock for callers that must not overlap. Holds the device as HoldWindowsDevice
// does, then waits for the lock; the unlock gives both back.
bool LockWindowsDevice(CommHandle handle);
void UnlockWindowsDevice(CommHandle handle);

// Whether the device a caller holds has been closed under it.
bool WindowsDeviceClosing(CommHandle handle);

// Marks the device closing, cancels every transfer in progress on it, and closes the system
// handle now or when the last call leaves. False for a handle that is unknown, stale or
// already closing, and when the system refuses to close its handle.
bool CloseWindowsDevice(CommHandle handle);

} // namespace kelnf::platform
