// What the Modbus server makes of a request's bytes before it does anything: the writes a
// request asks for, in order, and the standard exception for everything the map lacks.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/modbus/modbus_request.h"

namespace kelnf::test {
namespace {

using kelhost::RequestPlan;
using Kind = RequestPlan::Kind;

// A Modbus TCP request for unit 17 with a correct header around `pdu`.
std::vector<uint8_t> Request(std::vector<uint8_t> pdu) {
    pdu.insert(pdu.begin(), {0x12, 0x34, 0x00, 0x00, 0x00, static_cast<uint8_t>(pdu.size() + 1), 17});
    return pdu;
}

RequestPlan Plan(const std::vector<uint8_t> &adu, bool readOnly = false) {
    return kelhost::PlanRequest(adu.data(), static_cast<int>(adu.size()), readOnly);
}

std::string Writes(const RequestPlan &plan) {
    std::string text;
    for (const kelhost::TagWrite &write : plan.writes)
        text += (text.empty() ? "" : " ") + write.address + "=" + std::to_string(write.value);
    return text;
}

TEST(ModbusRequest, WritesBecomeTagWritesInOrder) {
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        const char *writes;
    };
    const Case cases[] = {
        {"coil 0 ON", {0x05, 0x00, 0x00, 0xFF, 0x00}, "!A=1"},
        {"coil 1 ON", {0x05, 0x00, 0x01, 0xFF, 0x00}, "!R=1"},
        {"coil 2 ON", {0x05, 0x00, 0x02, 0xFF, 0x00}, "!S=1"},
        {"coil 0 OFF asks for nothing", {0x05, 0x00, 0x00, 0x00, 0x00}, ""},
        {"coils 0-2 ON, OFF, ON", {0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x05}, "!A=1 !S=1"},
        {"coil 2 alone of many", {0x0F, 0x00, 0x02, 0x00, 0x01, 0x01, 0x01}, "!S=1"},
        {"register 1101 (R)", {0x06, 0x04, 0x4D, 0x00, 0x01}, "!R=1"},
        {"register 1102 (C)", {0x06, 0x04, 0x4E, 0x12, 0x34}, "!C=4660"},
        {"registers 1101-1102", {0x10, 0x04, 0x4D, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x01}, "!R=0 !C=1"},
    };
    for (const Case &c : cases) {
        RequestPlan plan = Plan(Request(c.pdu));
        EXPECT_EQ(plan.kind, Kind::Write) << c.what;
        EXPECT_EQ(Writes(plan), c.writes) << c.what;
    }
}

TEST(ModbusRequest, ReadsAreLeftToTheMappingAndTheRestIsRefusedWithTheStandardException) {
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        Kind kind;
        int exception;
    };
    const Case cases[] = {
        {"read coils", {0x01, 0x00, 0x00, 0x00, 0x03}, Kind::Read, 0},
        {"read holding registers", {0x03, 0x04, 0x4D, 0x00, 0x02}, Kind::Read, 0},
        {"read input registers", {0x04, 0x00, 0x00, 0x00, 0x7D}, Kind::Read, 0},
        {"read discrete inputs", {0x02, 0x00, 0x00, 0x00, 0x01}, Kind::Refuse, 1},
        {"read/write registers", {0x17, 0x04, 0x4D, 0x00, 0x01, 0x04, 0x4D, 0x00, 0x01, 0x02, 0x00, 0x01},
         Kind::Refuse, 1},
        {"mask write register", {0x16, 0x04, 0x4D, 0x00, 0xFF, 0x00, 0x01}, Kind::Refuse, 1},
        {"report server id", {0x11}, Kind::Refuse, 1},
        {"coil 3", {0x05, 0x00, 0x03, 0xFF, 0x00}, Kind::Refuse, 2},
        {"coil value neither ON nor OFF", {0x05, 0x00, 0x00, 0x12, 0x34}, Kind::Refuse, 3},
        {"coils 1-3", {0x0F, 0x00, 0x01, 0x00, 0x03, 0x01, 0x07}, Kind::Refuse, 2},
        {"no coils", {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}, Kind::Refuse, 3},
        {"more coils than the byte count holds", {0x0F, 0x00, 0x00, 0x00, 0x09, 0x01, 0x07}, Kind::Refuse, 3},
        {"register 1100 (G is input only)", {0x06, 0x04, 0x4C, 0x00, 0x00}, Kind::Refuse, 2},
        {"register 1103", {0x06, 0x04, 0x4F, 0x00, 0x00}, Kind::Refuse, 2},
        {"registers 1102-1103", {0x10, 0x04, 0x4E, 0x00, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00}, Kind::Refuse, 2},
        {"register count and byte count disagree", {0x10, 0x04, 0x4D, 0x00, 0x02, 0x02, 0x00, 0x00}, Kind::Refuse,
         3},
    };
    for (const Case &c : cases) {
        RequestPlan plan = Plan(Request(c.pdu));
        EXPECT_EQ(plan.kind, c.kind) << c.what;
        EXPECT_EQ(plan.exception, c.exception) << c.what;
        EXPECT_TRUE(plan.writes.empty()) << c.what;
    }
}

TEST(ModbusRequest, ReadOnlyRefusesEveryWriteAndStillReads) {
    for (std::vector<uint8_t> pdu : std::vector<std::vector<uint8_t>>{
             {0x05, 0x00, 0x00, 0xFF, 0x00},
             {0x05, 0x00, 0x00, 0x00, 0x00},
             {0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x07},
             {0x06, 0x04, 0x4D, 0x00, 0x01},
             {0x10, 0x04, 0x4D, 0x00, 0x01, 0x02, 0x00, 0x01},
         }) {
        RequestPlan plan = Plan(Request(pdu), true);
        EXPECT_EQ(plan.kind, Kind::Refuse) << int(pdu[0]);
        EXPECT_EQ(plan.exception, 1) << int(pdu[0]);
    }
    EXPECT_EQ(Plan(Request({0x04, 0x00, 0x2D, 0x00, 0x01}), true).kind, Kind::Read);
}

TEST(ModbusRequest, AHeaderOutOfStepWithTheFrameDropsTheConnection) {
    std::vector<uint8_t> coil = Request({0x05, 0x00, 0x00, 0xFF, 0x00});
    std::vector<uint8_t> otherProtocol = coil;
    otherProtocol[3] = 0x01;
    std::vector<uint8_t> longerThanSent = coil;
    longerThanSent[5] += 1;
    std::vector<uint8_t> text = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'};
    for (const auto &adu : {otherProtocol, longerThanSent, text})
        EXPECT_EQ(Plan(adu).kind, Kind::Drop);
}

} // namespace
} // namespace kelnf::test
