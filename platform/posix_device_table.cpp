#include "platform/posix_device_table.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kelnf::platform {

void PosixDevice::Wake() const {
    const char wake = 1;
    ssize_t ignored = write(wakeWrite, &wake, 1);
    (void)ignored; // the pipe is empty until now, so one byte always fits
}

bool PosixDevice::Release() const {
    if (isTerminal)
        ioctl(fd, TIOCNXCL); // others may open the line again
    close(fd);
    close(wakeRead);
    close(wakeWrite);
    return true;
}

template class DeviceTable<PosixDevice, PthreadMonitor, PosixKeptState>;

namespace {

constinit PosixDeviceTable gDevices;

} // namespace

PosixDeviceTable &PosixDevices() { return gDevices; }

} // namespace kelnf::platform
