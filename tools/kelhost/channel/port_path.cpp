/*
 * Turns a user's port argument into a name that fits the driver's 11-character field. A bare name
 * is tried as /dev/<name> or as one of the driver's own names. Failing that, it is tried as a file
 * in the current folder, resolved again as "./name", and otherwise accepted with a note. A path is
 * resolved with realpath and must be a character device. It becomes its name under /dev, or else
 * its full path, whichever fits first.
 */
#include "kelhost/channel/port_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace kelhost {
namespace {

PortName Refuse(std::string error) {
    PortName result;
    result.error = std::move(error);
    return result;
}

PortName Accept(std::string name) {
    PortName result;
    result.ok = true;
    result.name = std::move(name);
    return result;
}

// Names the driver reads as something other than "/dev/" and the name.
bool DriverReadsSpecially(const std::string &name) {
    if (name == "NUL")
        return true;
    // Matches COM followed by one or more digits only: "COM1" and "COM12" match, while "COM" and
    // "COM1a" do not.
    return name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
           name.find_first_not_of("0123456789", 3) == std::string::npos;
}

bool Exists(const std::string &path) {
    struct stat status {};
    // Uses lstat, so a dangling link still counts as present.
    return lstat(path.c_str(), &status) == 0;
}

} // namespace

PortName ResolvePortPath(const std::string &argument) {
    if (argument.empty())
        return Refuse("no port given");
    if (argument.find('/') == std::string::npos) {
        const std::string device = "/dev/" + argument;
        const bool driverName = DriverReadsSpecially(argument) || Exists(device);
        // Retrying with "./" takes the path branch, so the link is followed to its device.
        if (!driverName && Exists(argument))
            return ResolvePortPath("./" + argument); // a link or device in the current folder
        // The length is checked after the local-file fallback, so a long name that is a local file
        // is still followed.
        if (argument.size() > kLongestPortName)
            return Refuse("port name \"" + argument + "\" is longer than the driver's " +
                          std::to_string(kLongestPortName) + " characters" +
                          (driverName ? "" : ", and there is no file ./" + argument));
        PortName port = Accept(argument);
        if (!driverName)
            port.note = "neither " + device + " nor ./" + argument + " exists";
        return port;
    }

    char real[PATH_MAX];
    // realpath follows every link, so a /dev/serial/by-id path ends at the device it leads to now.
    if (realpath(argument.c_str(), real) == nullptr)
        return Refuse(argument + ": " + std::strerror(errno));
    struct stat status {};
    // stat runs on the resolved path; anything but a character device is refused, naming where the
    // path led.
    if (stat(real, &status) != 0 || !S_ISCHR(status.st_mode))
        return Refuse(argument + " is not a serial device (it is " + real + ")");

    std::string device = real;
    const std::string devFolder = "/dev/";
    if (device.compare(0, devFolder.size(), devFolder) == 0) {
        std::string name = device.substr(devFolder.size());
        // A /dev name the driver would read as its own (such as /dev/COM1) keeps its full path
        // instead, since a leading "/" is not read specially.
        if (name.size() <= kLongestPortName && !DriverReadsSpecially(name))
            return Accept(name);
    }
    // Full paths of up to 11 characters, such as /tmp/tty0, are given as they are.
    if (device.size() <= kLongestPortName)
        return Accept(device);
    return Refuse(argument + " is the device " + device + ", whose name is longer than the " +
                  std::to_string(kLongestPortName) +
                  " characters the driver holds; link it from a shorter path, such as /dev/ttyKEL0");
}

} // namespace kelhost
