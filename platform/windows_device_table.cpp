/*
 * Instantiates the Windows device table and holds the process's one table, constant-initialised.
 */
#include "platform/windows_device_table.h"

namespace kelnf::platform {

template class DeviceTable<WindowsDevice, SrwMonitor>;

namespace {

constinit WindowsDeviceTable gDevices;

} // namespace

WindowsDeviceTable &WindowsDevices() { return gDevices; }

} // namespace kelnf::platform
