// What a Modbus TCP request asks of the server, read from its bytes before anything is done: a
// read that the register mapping answers, tag writes to make in order, a standard exception,
// or a frame whose header is out of step with the stream, after which nothing that follows on
// the connection can be trusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelhost {

// The MBAP header: transaction, protocol, length, unit id; then the function code.
constexpr int kModbusTcpHeaderLength = 7;

struct TagWrite {
    std::string address; // "!A", "!R", "!S", "!C"
    uint16_t value = 0;
};

struct RequestPlan {
    enum class Kind { Read, Write, Refuse, Drop };
    Kind kind = Kind::Drop;
    int exception = 0;           // Refuse: the exception code
    std::vector<TagWrite> writes; // Write: in coil or register order; a coil set OFF adds none
};

// `adu` is one whole request as libmodbus framed it, `length` bytes. Reads of coils, holding
// and input registers are left to the mapping; writes of coils 0-2 and holding registers
// 1101-1102 are planned here, with the checks the standard asks (a count out of range or a
// coil value other than ON and OFF: illegal data value; an address outside the map: illegal
// data address); with `readOnly` every write function is an illegal function, and so is every
// function the map does not serve.
RequestPlan PlanRequest(const uint8_t *adu, int length, bool readOnly);

} // namespace kelhost
