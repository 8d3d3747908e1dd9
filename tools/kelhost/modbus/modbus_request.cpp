#include "kelhost/modbus/modbus_request.h"

#include <modbus/modbus.h>

#include "kelhost/modbus/modbus_register_map.h"
#include "kelhost/model/panel_commands.h"

namespace kelhost {
namespace {

int Word(const uint8_t *bytes) { return (bytes[0] << 8) | bytes[1]; }

RequestPlan Refuse(int exception) {
    RequestPlan plan;
    plan.kind = RequestPlan::Kind::Refuse;
    plan.exception = exception;
    return plan;
}

RequestPlan Writes(std::vector<TagWrite> writes) {
    RequestPlan plan;
    plan.kind = RequestPlan::Kind::Write;
    plan.writes = std::move(writes);
    return plan;
}

// `pdu` starts at the function code and holds `length` bytes.
RequestPlan PlanRead(const uint8_t *pdu, int length) {
    if (length != 5)
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const int address = Word(pdu + 1), count = Word(pdu + 3);
    int most = MODBUS_MAX_READ_REGISTERS, first = 0, size = 0;
    switch (pdu[0]) {
    case MODBUS_FC_READ_COILS:
        most = MODBUS_MAX_READ_BITS;
        size = kCoilCount;
        break;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
        first = kFirstHoldingRegister;
        size = kHoldingRegisterCount;
        break;
    default: // MODBUS_FC_READ_INPUT_REGISTERS
        size = kInputRegisterCount;
        break;
    }
    if (count < 1 || count > most)
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    if (address < first || address + count > first + size)
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    RequestPlan plan;
    plan.kind = RequestPlan::Kind::Read;
    return plan;
}

// Coils `address` to `address + count - 1`, all of which are in the map.
bool CoilCommandsAllowed(int address, int count, const std::set<std::string> &allowed) {
    for (int coil = address; coil < address + count; ++coil)
        if (allowed.count(CoilCommandName(coil)) == 0)
            return false;
    return true;
}

RequestPlan PlanWrite(const uint8_t *pdu, int length, const std::set<std::string> &allowed) {
    if (allowed.empty())
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    const int function = pdu[0];
    const bool single =
        function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_SINGLE_REGISTER;
    if (single ? length != 5 : length < 6)
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const int address = Word(pdu + 1);
    const int count = single ? 1 : Word(pdu + 3);
    const bool coils = function == MODBUS_FC_WRITE_SINGLE_COIL || function == MODBUS_FC_WRITE_MULTIPLE_COILS;
    if (!single) {
        // The byte count must be exactly what the count needs, and the PDU exactly that long.
        const int most = coils ? MODBUS_MAX_WRITE_BITS : MODBUS_MAX_WRITE_REGISTERS;
        const int bytes = coils ? (count + 7) / 8 : count * 2;
        if (count < 1 || count > most || pdu[5] != bytes || length != 6 + bytes)
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    }
    if (coils) {
        if (address + count > kCoilCount)
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        if (!CoilCommandsAllowed(address, count, allowed))
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
        std::vector<TagWrite> writes;
        if (single) {
            const int value = Word(pdu + 3);
            if (value != 0xFF00 && value != 0x0000)
                return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            if (value == 0xFF00) // OFF asks for nothing
                writes.push_back({CoilCommandAddress(address), 1});
            return Writes(std::move(writes));
        }
        for (int i = 0; i < count; ++i)
            if ((pdu[6 + i / 8] >> (i % 8)) & 1)
                writes.push_back({CoilCommandAddress(address + i), 1});
        return Writes(std::move(writes));
    }
    // Of the holding registers only R is written: C is the activity flag a SCADA may only read.
    if (address != kResetRegister || count != 1)
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
    if (allowed.count(CommandOnHoldingRegister(address)->name) == 0)
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    // R is a flag: 1 is the reset command, 0 clears it. The driver keeps a byte, so anything
    // else would be stored cut short (256 as 0) or as a value R never has.
    const int value = Word(pdu + (single ? 3 : 6));
    if (value > 1)
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    return Writes({{HoldingRegisterAddress(address), static_cast<uint16_t>(value)}});
}

} // namespace

RequestPlan PlanRequest(const uint8_t *adu, int length, const std::set<std::string> &allowedCommands) {
    // The frame was read by its header; a header that disagrees with the bytes given is a caller's
    // mix-up, and nothing after it can be trusted either.
    if (length < kModbusTcpHeaderLength + 1 || Word(adu + 2) != 0 || Word(adu + 4) != length - 6)
        return RequestPlan{};
    const uint8_t *pdu = adu + kModbusTcpHeaderLength;
    const int pduLength = length - kModbusTcpHeaderLength;
    switch (pdu[0]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
        return PlanRead(pdu, pduLength);
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return PlanWrite(pdu, pduLength, allowedCommands);
    default:
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
}

} // namespace kelhost
