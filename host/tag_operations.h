// Operations 3, 5 and 7: checking a tag address, and reading and writing the status image
// through one, with the panel command that a command write asks for.
#pragma once

#include <cstdint>

#include "kelnf.h"

namespace kelnf {

// 3: the instance is not used.
int32_t CheckTagAddress(const DriverRequest &request);

// 5 and 7: a null value pointer is refused. A write that asks for a panel command fails, with
// a log line, when the command does not go out whole; whatever the write stores (!R) is
// stored all the same.
int32_t ReadTag(const DriverRequest &request);
int32_t WriteTag(const DriverRequest &request);

} // namespace kelnf
