// Where a port name points on Windows.
#pragma once

#include <cstddef>

namespace kelnf::platform {

// Longest path a port name can turn into, terminator included: the 11 characters a port name
// may have and the four of the device prefix.
constexpr std::size_t kWindowsDevicePathBytes = 16;

// "COMn" (n from 1, any letter case) becomes "\\.\COMn": Windows finds COM1 to COM9 by their
// bare names but COM10 and above only under that prefix. Every other name, "NUL" and paths
// among them, is used as given. False, and nothing usable in path, for an empty name or one
// that does not fit.
bool WindowsDevicePathOf(const char *name, char (&path)[kWindowsDevicePathBytes]);

} // namespace kelnf::platform
