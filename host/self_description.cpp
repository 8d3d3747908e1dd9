/*
 * Answers operation 14 by filling the host's DriverInfo record from the driver's constants; it
 * cannot fail.
 */
#include "host/self_description.h"

#include "host/banner.h"
#include "host/request.h"
#include "instance/driver_instance.h"

namespace kelnf {

void DescribeDriver(DriverInfo &info) {
    info.driverType = kDriverType;
    info.name = kDriverName;
    info.banner = kBanner.data();
    // Taken from DriverInstance's own layout, so the block size a host allocates follows any
    // change to it.
    info.instanceSize = sizeof(DriverInstance);
    info.defaultReadTimeout = kDefaultReadTimeout;
    info.defaultLine = kDefaultLine;
    info.controlFlags = kControlFlagsLinesOff;
}

int32_t Describe(const DriverRequest &request) {
    DescribeDriver(ArgsOf<DriverInfo>(request));
    return KEL_RESULT_DONE;
}

} // namespace kelnf
