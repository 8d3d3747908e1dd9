// Port names for the driver, from any path a user gives. The driver holds at most 11
// characters and reads a name without a leading "/" as a device under /dev; users name
// adapters by long stable paths (/dev/serial/by-id/...) or links that a simulator remakes.
#pragma once

#include <string>

namespace kelhost {

constexpr std::size_t kLongestPortName = 11;

struct PortName {
    bool ok = false;
    std::string name;  // what the driver is given: "ttyUSB0", "pts/4", "COM1", "/tmp/tty0"
    std::string error; // why not, naming the path
    std::string note;  // with ok: why the driver may not find it ("neither /dev/panel1 nor ./panel1 exists")
};

// A name without "/" is the device under /dev of that name (ttyUSB0) where it exists, or the
// driver's own (COM1, NUL); else a file of that name in the current folder (panelsim's link
// "panel1"), followed as a path; else it is still given to the driver as it is, as an adapter
// may be plugged in later, with a note saying both places were looked at. A path is followed to
// the device it names now; a device under /dev becomes its name there, any other device its
// full path.
PortName ResolvePortPath(const std::string &argument);

} // namespace kelhost
