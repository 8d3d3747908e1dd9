// What a Modbus TCP request asks of the server, read from its bytes before anything is done: a
// read that the register mapping answers, tag writes to make in order, a standard exception,
// or a frame whose header is out of step with the stream, after which nothing that follows on
// the connection can be trusted.
//
// Every check libmodbus would make is made here first, so libmodbus only ever answers a request
// that is sound: on a bad count libmodbus waits and empties the socket, losing the requests a
// client sent after it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kelhost {

// The MBAP header: transaction, protocol, length, unit id; then the function code.
constexpr int kModbusTcpHeaderLength = 7;

struct TagWrite {
    std::string address; // "!A", "!R", "!S"
    uint16_t value = 0;
};

struct RequestPlan {
    enum class Kind { Read, Write, Refuse, Drop };
    Kind kind = Kind::Drop;
    int exception = 0;            // Refuse: the exception code
    std::vector<TagWrite> writes; // Write: in coil order; a coil set OFF adds none
};

// `adu` is one whole request as its MBAP header frames it, `length` bytes.
//
// Reads (functions 1, 3, 4) are left to the mapping once their count (1-2000 coils, 1-125
// registers: else illegal data value) and range (else illegal data address) are checked.
// Writes (5, 6, 15, 16) are checked in this order: the PDU's length, count and byte count
// (illegal data value); the address (illegal data address; holding register 1102, C, is read
// only); the command addressed — coil 0 acknowledge, 1 reset, 2 silence, register 1101 reset —
// must be in `allowedCommands` (illegal function; with none allowed every write is); then the
// value (a coil ON or OFF, R 0 or 1: illegal data value). Every other function is illegal.
RequestPlan PlanRequest(const uint8_t *adu, int length, const std::set<std::string> &allowedCommands);

} // namespace kelhost
