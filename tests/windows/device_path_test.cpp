// Which device a port name opens on Windows.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows_device_path.h"

namespace kelnf::platform {
namespace {

struct NameCase {
    const char *name;
    const char *path; // null: refused
};

TEST(WindowsDevicePath, ComPortsGetTheDevicePrefixAndOtherNamesStayAsGiven) {
    const NameCase cases[] = {
        {"COM1", "\\\\.\\COM1"},
        {"COM10", "\\\\.\\COM10"}, // only reachable under the prefix
        {"COM256", "\\\\.\\COM256"},
        {"com7", "\\\\.\\com7"},               // Windows device names have no case
        {"COM12345678", "\\\\.\\COM12345678"}, // the longest name a host can give still fits
        {"NUL", "NUL"},
        {"COM0", "COM0"},   // no port 0: an ordinary name
        {"COM01", "COM01"}, // leading zero: an ordinary name
        {"COMx", "COMx"},
        {"COM", "COM"},
        {"COM1:", "COM1:"},
        {"\\\\.\\COM3", "\\\\.\\COM3"}, // already a device path
        {"LPT1", "LPT1"},
        {"", nullptr},
        {"ABCDEFGHIJKLMNOP", nullptr}, // longer than any path the record can hold
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.name);
        char path[kWindowsDevicePathBytes];
        const bool mapped = WindowsDevicePathOf(c.name, path);
        if (c.path == nullptr) {
            EXPECT_FALSE(mapped);
            EXPECT_STREQ(path, "");
        } else {
            ASSERT_TRUE(mapped);
            EXPECT_STREQ(path, c.path);
        }
    }
}

TEST(WindowsDevicePath, NullNameIsRefused) {
    char path[kWindowsDevicePathBytes];
    EXPECT_FALSE(WindowsDevicePathOf(nullptr, path));
}

} // namespace
} // namespace kelnf::platform
