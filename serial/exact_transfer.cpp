/*
 * Gives yes-or-no answers on top of the port calls: a receive or send counts only if every byte
 * moved.
 */
#include "serial/exact_transfer.h"

#include "platform/comm.h"
#include "serial/port_access.h"

namespace kelnf {

bool ReceiveExact(PortHandle port, uint8_t *buffer, uint32_t count, uint32_t *received) {
    uint32_t got = 0;
    // got holds the running total even when PortRead fails, so received reports a partial read.
    const bool whole = PortRead(port, buffer, count, &got) == kPortOk && got == count;
    if (received != nullptr)
        *received = got;
    return whole;
}

uint32_t BytesWaiting(PortHandle port) {
    platform::CommStatus status{};
    // A failed query reads as nothing waiting.
    return platform::CommClearError(port, &status) ? status.bytesWaiting : 0;
}

bool SendBytes(PortHandle port, const uint8_t *bytes, uint32_t count) {
    uint32_t written = 0;
    return PortWrite(port, bytes, count, &written) == kPortOk && written == count;
}

} // namespace kelnf
