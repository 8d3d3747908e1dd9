/*
 * Turns a port name into the path CreateFileA is given: "COM" with a number gets the device
 * prefix, any other name passes unchanged, and a result that would not fit the fixed buffer is
 * refused.
 */
#include "platform/windows_device_path.h"

#include <cstdio>
#include <cstring>

namespace kelnf::platform {
namespace {

// Compares against the upper-case letter and its lower-case form: for 'C', 'C' - 'A' + 'a' gives
// 'c'.
bool IsLetter(char c, char upper) { return c == upper || c == upper - 'A' + 'a'; }

// "COM" in any case, then decimal digits without a leading zero.
bool IsComPortName(const char *name) {
    // The checks stop at the first mismatch, so a short name is never read past its terminator:
    // for "C", name[1] is '\0' and fails the 'O' test.
    if (!IsLetter(name[0], 'C') || !IsLetter(name[1], 'O') || !IsLetter(name[2], 'M'))
        return false;
    const char *digits = name + 3;
    // "COM", "COM0" and "COM01" fail here and pass through without the prefix.
    if (digits[0] < '1' || digits[0] > '9')
        return false;
    for (const char *at = digits; *at != '\0'; ++at)
        if (*at < '0' || *at > '9')
            return false;
    return true;
}

} // namespace

bool WindowsDevicePathOf(const char *name, char (&path)[kWindowsDevicePathBytes]) {
    path[0] = '\0';
    if (name == nullptr || name[0] == '\0')
        return false;
    const char *prefix = IsComPortName(name) ? "\\\\.\\" : "";
    // snprintf returns the length it would have written: "COM12345678" gives 15 and fits, while
    // "COM123456789" gives 16, is truncated, and is refused.
    int written = std::snprintf(path, kWindowsDevicePathBytes, "%s%s", prefix, name);
    if (written <= 0 || static_cast<std::size_t>(written) >= kWindowsDevicePathBytes) {
        path[0] = '\0';
        return false;
    }
    return true;
}

} // namespace kelnf::platform
