// Transfers that either happen whole or count as not done, answering yes or no: the receive
// thread's frame reads and status query, and the commands sent to the panel. They take the
// handle as the caller read it; a closed port (null) makes every one of them answer no.
#pragma once

#include <cstdint>

#include "serial/port_settings.h"

namespace kelnf {

// True if exactly `count` bytes were read. `received`, if given, tells how many came, also
// when fewer than `count` did.
bool ReceiveExact(PortHandle port, uint8_t *buffer, uint32_t count, uint32_t *received = nullptr);

// The bytes waiting to be read, as the status query shows them; 0 when the query fails.
uint32_t BytesWaiting(PortHandle port);

// Writes `count` bytes in one write. True if all of them went out. Nothing that waits to be
// read is touched: a record right behind a poll, or one that arrives while the host sends a
// command, is still there for the receive thread.
bool SendBytes(PortHandle port, const uint8_t *bytes, uint32_t count);

} // namespace kelnf
