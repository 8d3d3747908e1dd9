// Transfers that either happen whole or count as not done, answering yes or no: the receive
// thread's frame reads and status query, and the commands sent to the panel. They take the
// handle as the caller read it; a closed port (null) makes every one of them answer no.
#pragma once

#include <cstdint>

#include "serial/port_settings.h"

namespace kelnf {

// True if exactly `count` bytes were read.
bool ReceiveExact(PortHandle port, uint8_t *buffer, uint32_t count);

// True if the status query succeeds and shows at least one byte waiting.
bool InputWaiting(PortHandle port);

// Writes `count` bytes in one write. True if all of them went out. Nothing that waits to be
// read is touched: a record right behind a poll, or one that arrives while the host sends a
// command, is still there for the receive thread.
bool SendBytes(PortHandle port, const uint8_t *bytes, uint32_t count);

} // namespace kelnf
