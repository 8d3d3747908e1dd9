// The records a request carries, as a handler sees them. Only for operations whose instance
// and argument record the entry point has checked (see the operation table).
#pragma once

#include "instance/driver_instance.h"
#include "kelnf.h"

namespace kelnf {

inline DriverInstance &InstanceOf(const DriverRequest &request) {
    return *static_cast<DriverInstance *>(request.instance);
}

template <typename Args> Args &ArgsOf(const DriverRequest &request) { return *static_cast<Args *>(request.args); }

} // namespace kelnf
