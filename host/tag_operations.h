// Operations 3, 5 and 7: checking a tag address, and reading and writing the status image
// through one, with the panel command that a command write asks for.
#pragma once

#include <cstdint>

#include "kelnf.h"

namespace kelnf {

// 3: the instance is not used.
int32_t CheckTagAddress(const DriverRequest &request);

// 5 and 7: a null value pointer is refused. A write is always done, whether or not the
// command it asks for went out: the panel repeats nothing, but the host may write again.
int32_t ReadTag(const DriverRequest &request);
int32_t WriteTag(const DriverRequest &request);

} // namespace kelnf
