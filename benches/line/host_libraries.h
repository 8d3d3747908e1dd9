// The driver and the host kernel library loaded as a host loads them (kelhost's loader), and
// the kernel library's calls the benchmarks use beside the driver: the tick, and the messaging
// client calls the floor's bare timed-wait threads make.
#pragma once

#include <cstdint>
#include <string>

#include "kelhost/channel/driver_libraries.h"

namespace linebench {

struct KernelCalls {
    void (*setTick)(unsigned milliseconds) = nullptr;
    uint16_t (*makeClient)(const char *name, int32_t mode, int32_t flags, uint8_t *clientId) = nullptr;
    uint16_t (*waitMessage)(uint8_t clientId, void *message, int32_t mode) = nullptr;
    uint16_t (*removeClient)(uint8_t clientId) = nullptr;
};

// Loads the driver at `driverPath` (empty: the build's, beside this program) and the kernel
// library beside it, and silences the driver's log. False with `error` set on failure.
bool LoadHostLibraries(const std::string &driverPath, kelhost::DriverLibraries &libraries, KernelCalls &kernel,
                       std::string &error);

// Raises this process's limit of open descriptors to the hard limit; gives the limit now.
long RaiseDescriptorLimit();

} // namespace linebench
