// Operation 16: the host attaches its event ring to a started instance, or detaches it.
#pragma once

#include <cstdint>

#include "kelnf.h"

namespace kelnf {

// args is the ring, or null to detach. A ring is refused, and nothing changes, unless its
// layout is usable and the instance's receive thread runs; a detach is always done.
int32_t AttachEvents(const DriverRequest &request);

} // namespace kelnf
