#include "kelhost/modbus/modbus_request.h"

#include <modbus/modbus.h>

#include "kelhost/modbus/modbus_register_map.h"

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

bool IsHoldingRange(int address, int count) {
    return address >= kFirstHoldingRegister && address + count <= kFirstHoldingRegister + kHoldingRegisterCount;
}

// `pdu` starts at the function code and holds `length` bytes.
RequestPlan PlanWrite(const uint8_t *pdu, int length) {
    const int function = pdu[0];
    if (length < 5)
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    const int address = Word(pdu + 1);
    switch (function) {
    case MODBUS_FC_WRITE_SINGLE_COIL: {
        if (address >= kCoilCount)
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        const int value = Word(pdu + 3);
        if (value != 0xFF00 && value != 0x0000)
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        if (value == 0x0000) // OFF asks for nothing
            return Writes({});
        return Writes({{CoilCommandAddress(address), 1}});
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        if (!IsHoldingRange(address, 1))
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        return Writes({{HoldingRegisterAddress(address), static_cast<uint16_t>(Word(pdu + 3))}});
    case MODBUS_FC_WRITE_MULTIPLE_COILS: {
        const int count = Word(pdu + 3);
        const int bytes = length > 5 ? pdu[5] : 0;
        if (count < 1 || count > MODBUS_MAX_WRITE_BITS || bytes * 8 < count || length < 6 + bytes)
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        if (address + count > kCoilCount)
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        std::vector<TagWrite> writes;
        for (int i = 0; i < count; ++i)
            if ((pdu[6 + i / 8] >> (i % 8)) & 1)
                writes.push_back({CoilCommandAddress(address + i), 1});
        return Writes(std::move(writes));
    }
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        const int count = Word(pdu + 3);
        const int bytes = length > 5 ? pdu[5] : 0;
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || bytes != count * 2 || length < 6 + bytes)
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        if (!IsHoldingRange(address, count))
            return Refuse(MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);
        std::vector<TagWrite> writes;
        for (int i = 0; i < count; ++i)
            writes.push_back({HoldingRegisterAddress(address + i), static_cast<uint16_t>(Word(pdu + 6 + 2 * i))});
        return Writes(std::move(writes));
    }
    default:
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
}

} // namespace

RequestPlan PlanRequest(const uint8_t *adu, int length, bool readOnly) {
    // libmodbus frames a request by its function code alone; the header's protocol id (0 for
    // Modbus) and length must agree with that, or the stream is out of step.
    if (length < kModbusTcpHeaderLength + 1 || Word(adu + 2) != 0 || Word(adu + 4) != length - 6)
        return RequestPlan{};
    const uint8_t *pdu = adu + kModbusTcpHeaderLength;
    const int pduLength = length - kModbusTcpHeaderLength;
    switch (pdu[0]) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS: {
        RequestPlan plan;
        plan.kind = RequestPlan::Kind::Read;
        return plan;
    }
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        return readOnly ? Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION) : PlanWrite(pdu, pduLength);
    default:
        return Refuse(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
}

} // namespace kelhost
