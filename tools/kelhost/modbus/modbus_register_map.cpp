#include "kelhost/modbus/modbus_register_map.h"

namespace kelhost {

const char *CoilCommandAddress(int coil) {
    static const char *const addresses[kCoilCount] = {"!A", "!R", "!S"};
    return addresses[coil];
}

const char *CoilCommandName(int coil) {
    static const char *const names[kCoilCount] = {"acknowledge", "reset", "silence"};
    return names[coil];
}

const char *HoldingRegisterAddress(int address) { return address == kResetRegister ? "!R" : "!C"; }

InputRegisters LayOutInputRegisters(const ServedImage &served) {
    InputRegisters registers{};
    for (std::size_t i = 0; i < served.image.points.size(); ++i)
        registers[kPointRegisters + i] = served.image.points[i];
    for (std::size_t i = 0; i < served.image.troubles.size(); ++i)
        registers[kTroubleRegisters + i] = served.image.troubles[i];
    registers[kSummaryRegister] = served.image.summary;
    registers[kResetRegister] = served.image.reset;
    registers[kActivityRegister] = served.activity;
    registers[kLinkRegister] = served.linkOk ? 1 : 0;
    return registers;
}

} // namespace kelhost
