/*
 * Maps the status image and write requests onto Modbus tables. LayOutInputRegisters places a
 * ServedImage at the offsets the header lists. DescribeWrite reads a raw write request to name it
 * for the operator and to give the tag address and value it targets, using the command table for
 * coils and holding registers.
 */
#include "kelhost/modbus/modbus_register_map.h"

#include "kelhost/model/panel_commands.h"

namespace kelhost {

// Compile-time checks that the coil count matches the command table and that the reset register's
// command writes tag R.
static_assert(kCoilCount == static_cast<int>(kPanelCommands.size()), "a coil for each command");
static_assert(CommandOnHoldingRegister(kResetRegister)->address[1] == KEL_TAG_REGISTER_R, "R written sends reset");

// CommandOnCoil's result is used unchecked, so `coil` must be below kCoilCount, as DescribeWrite
// ensures.
const char *CoilCommandAddress(int coil) { return CommandOnCoil(coil)->address; }

const char *CoilCommandName(int coil) { return CommandOnCoil(coil)->name; }

const char *HoldingRegisterAddress(int address) {
    const PanelCommand *command = CommandOnHoldingRegister(address);
    return command != nullptr ? command->address : "!C";
}

bool DescribeWrite(const uint8_t *adu, int length, std::string &what, std::string &address, uint16_t &value) {
    // MBAP header (7 bytes), function, address, then a value or a count.
    if (adu == nullptr || length < 12)
        return false;
    const int function = adu[7];
    const int first = (adu[8] << 8) | adu[9];
    const int word = (adu[10] << 8) | adu[11];
    address.clear();
    value = 0;
    switch (function) {
    case 5:
    case 15: {
        // For function 15 only the first coil's state is read, from bit 0 of the data byte at
        // offset 13. A 13-byte request has no such byte and reads as OFF.
        const bool on = function == 5 ? word == 0xFF00 : (length > 13 && (adu[13] & 1) != 0);
        what = "coil " + std::to_string(first) +
               (first < kCoilCount ? std::string(" (") + CoilCommandName(first) + ")" : "") + (on ? " ON" : " OFF") +
               (function == 15 ? " (" + std::to_string(word) + " coils)" : "");
        // A coil past the map still gets a description, but leaves `address` empty and `value` 0.
        if (first < kCoilCount) {
            address = CoilCommandAddress(first);
            value = on ? 1 : 0;
        }
        return true;
    }
    case 6:
    case 16: {
        const int written = function == 6 ? word : (length > 14 ? (adu[13] << 8) | adu[14] : 0);
        what = "holding register " + std::to_string(first) + " = " + std::to_string(written) +
               (function == 16 ? " (" + std::to_string(word) + " registers)" : "");
        if (first == kResetRegister || first == kActivityRegister) {
            address = HoldingRegisterAddress(first);
            value = static_cast<uint16_t>(written);
        }
        return true;
    }
    default:
        return false;
    }
}

InputRegisters LayOutInputRegisters(const ServedImage &served) {
    // Zero-filled, so any register not set below reads 0.
    InputRegisters registers{};
    for (std::size_t i = 0; i < served.image.points.size(); ++i)
        registers[kPointRegisters + i] = served.image.points[i];
    for (std::size_t i = 0; i < served.image.troubles.size(); ++i)
        registers[kTroubleRegisters + i] = served.image.troubles[i];
    registers[kSummaryRegister] = served.image.summary;
    registers[kResetRegister] = served.image.reset;
    registers[kActivityRegister] = served.activity;
    registers[kLinkRegister] = served.linkOk ? 1 : 0;
    registers[kRestoredRegister] = served.restored;
    return registers;
}

} // namespace kelhost
