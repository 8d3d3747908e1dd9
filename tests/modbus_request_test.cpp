// What the Modbus server makes of a request's bytes before it does anything: the writes a
// request asks for, in order, and the standard exception for everything else; and what it
// makes of the operator's words: where to listen, which commands to let through, how fast.
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/modbus/modbus_commands.h"
#include "kelhost/modbus/modbus_endpoint.h"
#include "kelhost/modbus/modbus_request.h"
#include "kelhost/modbus/modbus_write_rate.h"

namespace kelnf::test {
namespace {

using kelhost::RequestPlan;
using Kind = RequestPlan::Kind;

// Every command ParseCommandList accepts, so by default Plan lets each write through and the tests
// see only the decoding.
const std::set<std::string> kEveryCommand = {"acknowledge", "silence", "reset"};

// A Modbus TCP request for unit 17 with a correct header around `pdu`.
std::vector<uint8_t> Request(std::vector<uint8_t> pdu) {
    // Prepends the seven-byte MBAP header: transaction 0x1234, protocol 0, a length that counts
    // the unit byte plus the PDU, and unit 17. pdu.size() is read before the insert happens, so a
    // five-byte coil write gets length 6. Only the low length byte is set, so a PDU here must stay
    // under 255 bytes.
    pdu.insert(pdu.begin(), {0x12, 0x34, 0x00, 0x00, 0x00, static_cast<uint8_t>(pdu.size() + 1), 17});
    return pdu;
}

RequestPlan Plan(const std::vector<uint8_t> &pdu, const std::set<std::string> &allowed = kEveryCommand) {
    std::vector<uint8_t> adu = Request(pdu);
    // PlanRequest takes a raw pointer and an int length, so the frame is built into a named vector
    // that outlives the call.
    return kelhost::PlanRequest(adu.data(), static_cast<int>(adu.size()), allowed);
}

// "!A=1 !S=1" for a write, "exception 3" for a refusal, "read", "drop".
std::string Outcome(const RequestPlan &plan) {
    // Read, Refuse and Drop return at once. Only Write falls through to list its writes, so a
    // write plan that asks for nothing, such as coil 0 OFF, gives the empty string.
    switch (plan.kind) {
    case Kind::Read:
        return "read";
    case Kind::Refuse:
        return "exception " + std::to_string(plan.exception);
    case Kind::Drop:
        return "drop";
    case Kind::Write:
        break;
    }
    // Writes are joined by single spaces in the order the plan holds them, so the expected strings
    // also check that order.
    std::string text;
    for (const kelhost::TagWrite &write : plan.writes)
        text += (text.empty() ? "" : " ") + write.address + "=" + std::to_string(write.value);
    return text;
}

// Coil addresses 0, 1 and 2 become the writes !A, !R and !S. Function 15 packs coils low bit first
// from its start address, so 0x05 over coils 0-2 reads ON, OFF, ON, and only the two ON coils
// become writes. An OFF coil asks for nothing. Register 1101 is 0x044D.
TEST(ModbusRequest, WritesBecomeTagWritesInOrder) {
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        const char *outcome;
    };
    const Case cases[] = {
        {"coil 0 ON", {0x05, 0x00, 0x00, 0xFF, 0x00}, "!A=1"},
        {"coil 1 ON", {0x05, 0x00, 0x01, 0xFF, 0x00}, "!R=1"},
        {"coil 2 ON", {0x05, 0x00, 0x02, 0xFF, 0x00}, "!S=1"},
        {"coil 0 OFF asks for nothing", {0x05, 0x00, 0x00, 0x00, 0x00}, ""},
        {"coils 0-2 ON, OFF, ON", {0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x05}, "!A=1 !S=1"},
        {"coil 2 alone of many", {0x0F, 0x00, 0x02, 0x00, 0x01, 0x01, 0x01}, "!S=1"},
        {"register 1101 (R) by function 16", {0x10, 0x04, 0x4D, 0x00, 0x01, 0x02, 0x00, 0x01}, "!R=1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Outcome(Plan(c.pdu)), c.outcome) << c.what;
}

// R (register 1101) accepts only 0 and 1, through either write function. C (1102, 0x044E) is
// refused as an illegal data address.
TEST(ModbusRequest, ROnlyTakesZeroAndOneAndCIsReadOnly) {
    struct Case {
        uint16_t value;
        const char *outcome;
    };
    // The driver keeps R in a byte: 256 would be stored as 0 and 257 as 1 with no reset sent.
    const Case cases[] = {
        {0, "!R=0"}, {1, "!R=1"}, {2, "exception 3"}, {256, "exception 3"}, {257, "exception 3"}};
    for (const Case &c : cases) {
        // The value is split big-endian as Modbus carries it. 256 becomes high 0x01 and low 0x00,
        // so 256 and 257 differ from 0 and 1 only in the high byte, and they must still be
        // refused.
        const uint8_t high = static_cast<uint8_t>(c.value >> 8), low = static_cast<uint8_t>(c.value);
        EXPECT_EQ(Outcome(Plan({0x06, 0x04, 0x4D, high, low})), c.outcome) << "function 6, " << c.value;
        // The same value sent by function 16: one register, byte count 2.
        EXPECT_EQ(Outcome(Plan({0x10, 0x04, 0x4D, 0x00, 0x01, 0x02, high, low})), c.outcome)
            << "function 16, " << c.value;
    }
    EXPECT_EQ(Outcome(Plan({0x06, 0x04, 0x4E, 0x00, 0x00})), "exception 2") << "C by function 6";
    EXPECT_EQ(Outcome(Plan({0x10, 0x04, 0x4E, 0x00, 0x01, 0x02, 0x00, 0x01})), "exception 2") << "C by 16";
    // Two registers from 1101 carry R=1 and C=0. The whole request gets exception 2, so R=1 is not
    // written on its own either.
    EXPECT_EQ(Outcome(Plan({0x10, 0x04, 0x4D, 0x00, 0x02, 0x04, 0x00, 0x01, 0x00, 0x00})), "exception 2")
        << "R and C together: nothing is written";
}

TEST(ModbusRequest, CountsRangesAndFunctionsTheMapLacksAreRefusedWithTheStandardException) {
    struct Case {
        const char *what;
        std::vector<uint8_t> pdu;
        const char *outcome;
    };
    // Reads inside the map plan as Read. Exception 3 goes to counts of zero or beyond the standard
    // limits (2000 coils, 125 registers), to byte counts or lengths that disagree with the frame,
    // and to coil values other than FF00 or 0000. Addresses outside the map get exception 2.
    // Function codes the map lacks get exception 1, including 0x83. Input registers run from 979
    // for 125 registers (0x03D3, 0x7D), ending at 1103. 126 holding registers from 1101 get 3, not
    // 2, so the count is judged before the range.
    const Case cases[] = {
        {"read coils 0-2", {0x01, 0x00, 0x00, 0x00, 0x03}, "read"},
        {"read holding registers 1101-1102", {0x03, 0x04, 0x4D, 0x00, 0x02}, "read"},
        {"read input registers 979-1103", {0x04, 0x03, 0xD3, 0x00, 0x7D}, "read"},
        {"read no coils", {0x01, 0x00, 0x00, 0x00, 0x00}, "exception 3"},
        {"read 2001 coils", {0x01, 0x00, 0x00, 0x07, 0xD1}, "exception 3"},
        {"read no registers", {0x04, 0x00, 0x00, 0x00, 0x00}, "exception 3"},
        {"read 126 input registers", {0x04, 0x00, 0x00, 0x00, 0x7E}, "exception 3"},
        {"read 126 holding registers", {0x03, 0x04, 0x4D, 0x00, 0x7E}, "exception 3"},
        {"a read two bytes long", {0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, "exception 3"},
        {"read coils 0-3", {0x01, 0x00, 0x00, 0x00, 0x04}, "exception 2"},
        {"read holding register 1100", {0x03, 0x04, 0x4C, 0x00, 0x01}, "exception 2"},
        {"read input registers 1101-1105", {0x04, 0x04, 0x4D, 0x00, 0x05}, "exception 2"},
        {"write coil 3", {0x05, 0x00, 0x03, 0xFF, 0x00}, "exception 2"},
        {"coil value neither ON nor OFF", {0x05, 0x00, 0x00, 0x12, 0x34}, "exception 3"},
        {"write coils 1-3", {0x0F, 0x00, 0x01, 0x00, 0x03, 0x01, 0x07}, "exception 2"},
        {"write no coils", {0x0F, 0x00, 0x00, 0x00, 0x00, 0x00}, "exception 3"},
        {"9 coils in one byte", {0x0F, 0x00, 0x00, 0x00, 0x09, 0x01, 0x07}, "exception 3"},
        {"1 coil in two bytes", {0x0F, 0x00, 0x00, 0x00, 0x01, 0x02, 0x01, 0x00}, "exception 3"},
        {"byte count right, a byte more sent",
         {0x0F, 0x00, 0x00, 0x00, 0x01, 0x01, 0x01, 0x00},
         "exception 3"},
        {"write register 1100 (G is input only)", {0x06, 0x04, 0x4C, 0x00, 0x00}, "exception 2"},
        {"write register 1103", {0x06, 0x04, 0x4F, 0x00, 0x00}, "exception 2"},
        {"1 register in four bytes",
         {0x10, 0x04, 0x4D, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00},
         "exception 3"},
        {"2 registers in two bytes", {0x10, 0x04, 0x4D, 0x00, 0x02, 0x02, 0x00, 0x00}, "exception 3"},
        {"write register cut short", {0x06, 0x04, 0x4D, 0x00}, "exception 3"},
        {"read discrete inputs", {0x02, 0x00, 0x00, 0x00, 0x01}, "exception 1"},
        {"diagnostics", {0x08, 0x00, 0x00, 0x12, 0x34}, "exception 1"},
        {"report server id", {0x11}, "exception 1"},
        {"read file record", {0x14, 0x07, 0x06, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02}, "exception 1"},
        {"mask write register", {0x16, 0x04, 0x4D, 0x00, 0xFF, 0x00, 0x01}, "exception 1"},
        {"read device identification", {0x2B, 0x0E, 0x01, 0x00}, "exception 1"},
        {"function 0", {0x00}, "exception 1"},
        {"function 0x83", {0x83, 0x00, 0x00, 0x00, 0x01}, "exception 1"},
        {"function 0xFF", {0xFF}, "exception 1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Outcome(Plan(c.pdu)), c.outcome) << c.what;
}

// Coil 0 is acknowledge, coil 1 and register R are reset, and coil 2 is silence. A write whose
// command is not allowed gets exception 1. This holds even for acknowledge OFF or R=0, which write
// nothing or clear.
TEST(ModbusRequest, AWriteIsRefusedAsAnIllegalFunctionUnlessItsCommandIsAllowed) {
    const std::vector<std::vector<uint8_t>> writes = {
        {0x05, 0x00, 0x00, 0xFF, 0x00},             // acknowledge ON
        {0x05, 0x00, 0x00, 0x00, 0x00},             // acknowledge OFF
        {0x05, 0x00, 0x01, 0xFF, 0x00},             // reset ON
        {0x05, 0x00, 0x02, 0xFF, 0x00},             // silence ON
        {0x0F, 0x00, 0x00, 0x00, 0x03, 0x01, 0x05}, // all three coils
        {0x0F, 0x00, 0x02, 0x00, 0x01, 0x01, 0x01}, // silence alone
        {0x06, 0x04, 0x4D, 0x00, 0x01},             // R = 1, the reset command
        {0x06, 0x04, 0x4D, 0x00, 0x00},             // R = 0
        {0x10, 0x04, 0x4D, 0x00, 0x01, 0x02, 0x00, 0x01},
    };
    struct Case {
        const char *commands;
        // Each character of outcomes stands for one entry of writes, in the same order.
        const char *outcomes; // per write: + served, 1 illegal function
    };
    // The three-coil write is refused when any single command is allowed and served only when all
    // three are. The one-coil function 15 write of silence follows silence alone.
    const Case cases[] = {
        {"none", "111111111"},
        {"acknowledge", "++1111111"},
        {"silence", "111+1+111"},
        {"reset", "11+111+++"},
        {"acknowledge,silence,reset", "+++++++++"},
    };
    for (const Case &c : cases) {
        std::set<std::string> allowed;
        std::string error;
        // "none" parses to an empty set, so every write in the first case is refused.
        ASSERT_TRUE(kelhost::ParseCommandList(c.commands, allowed, error)) << error;
        std::string outcomes;
        for (const auto &pdu : writes) {
            const RequestPlan plan = Plan(pdu, allowed);
            // A served write shows as '+' and a refused one as the digit of its exception code.
            outcomes += plan.kind == Kind::Write ? '+' : static_cast<char>('0' + plan.exception);
        }
        EXPECT_EQ(outcomes, c.outcomes) << c.commands;
        // Reads are served whatever the allowed set holds.
        EXPECT_EQ(Outcome(Plan({0x04, 0x00, 0x00, 0x00, 0x01}, allowed)), "read") << c.commands;
    }
    // With nothing allowed, a write to unmapped coil 3 is refused as an illegal function before
    // its address is considered. Once some command is allowed, that request, and a write to C, get
    // exception 2 for the address instead.
    EXPECT_EQ(Outcome(Plan({0x05, 0x00, 0x03, 0xFF, 0x00}, {})), "exception 1")
        << "no write is served at all";
    EXPECT_EQ(Outcome(Plan({0x05, 0x00, 0x03, 0xFF, 0x00}, {"acknowledge"})), "exception 2");
    EXPECT_EQ(Outcome(Plan({0x06, 0x04, 0x4E, 0x00, 0x00}, {"reset"})), "exception 2");
}

// Only the MBAP header is judged here. A non-zero protocol identifier (byte 3 is its low byte), a
// length field one more than the bytes that follow, or a frame that is not Modbus at all, such as
// HTTP text, ends the connection. None of these gets an exception response.
TEST(ModbusRequest, AHeaderOutOfStepWithTheFrameDropsTheConnection) {
    std::vector<uint8_t> coil = Request({0x05, 0x00, 0x00, 0xFF, 0x00});
    std::vector<uint8_t> otherProtocol = coil;
    otherProtocol[3] = 0x01;
    std::vector<uint8_t> longerThanSent = coil;
    longerThanSent[5] += 1;
    std::vector<uint8_t> text = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'};
    // These frames go to PlanRequest directly, not through Request, so the edited headers reach it
    // unchanged.
    for (const auto &adu : {otherProtocol, longerThanSent, text})
        EXPECT_EQ(kelhost::PlanRequest(adu.data(), static_cast<int>(adu.size()), kEveryCommand).kind,
                  Kind::Drop);
}

TEST(ModbusEndpoint, OnlyAnAddressThatServesAndAPortOfDigitsAreTaken) {
    struct Case {
        const char *text;
        bool taken;
    };
    const Case cases[] = {
        {"127.0.0.1:1502", true},
        {"127.0.0.1:0", true},
        {"0.0.0.0:502", true},
        {"192.168.10.20:65535", true},
        {"0.1.2.3:15041", false},  // read as "any" by the socket layer
        {"224.0.0.1:1502", false}, // multicast
        {"239.255.255.250:1502", false},
        {"240.0.0.1:1502", false}, // reserved
        {"255.255.255.255:1502", false},
        {"127.0.0.1:-0", false},
        {"127.0.0.1:+80", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:1502 ", false},
        {"127.0.0.1:", false},
        {"127.0.0.1", false},
        {"127.1:1502", false},
        {"127.000.0.1:1502", false},
        {"localhost:1502", false},
        {"::1:1502", false},
    };
    for (const Case &c : cases) {
        // A rejected text must leave both outputs untouched. An accepted one must print back as
        // the input exactly, so the address is not reformatted.
        std::string address = "unchanged";
        int port = -1;
        EXPECT_EQ(kelhost::ParseModbusEndpoint(c.text, address, port), c.taken) << c.text;
        if (c.taken)
            EXPECT_EQ(address + ":" + std::to_string(port), c.text);
        else
            EXPECT_EQ(address + ":" + std::to_string(port), "unchanged:-1") << c.text;
    }
}

TEST(ModbusCommands, AnyOfTheThreeCommandsEachOnceAndNothingElse) {
    struct Case {
        const char *text;
        bool taken;
        const char *commands; // as CommandListText gives them back
    };
    // CommandListText lists the set in sorted order and prints an empty set as "none". Empty text
    // parses like "none". Duplicates, empty items, spaces, other letter case, abbreviations, and
    // "none" beside a command are refused.
    const Case cases[] = {
        {"acknowledge,silence,reset", true, "acknowledge,reset,silence"},
        {"silence,acknowledge", true, "acknowledge,silence"},
        {"reset", true, "reset"},
        {"none", true, "none"},
        {"", true, "none"},
        {"acknowledge,acknowledge", false, ""},
        {"acknowledge,", false, ""},
        {"acknowledge, reset", false, ""},
        {"Reset", false, ""},
        {"ack", false, ""},
        {"acknowledge,none", false, ""},
    };
    for (const Case &c : cases) {
        // Starting from {"kept"} shows two things. A failed parse leaves the set alone and fills
        // error. A successful one replaces the set, since "kept" never shows in CommandListText.
        std::set<std::string> commands = {"kept"};
        std::string error;
        EXPECT_EQ(kelhost::ParseCommandList(c.text, commands, error), c.taken) << c.text;
        if (c.taken)
            EXPECT_EQ(kelhost::CommandListText(commands), c.commands) << c.text;
        else
            EXPECT_TRUE(commands.count("kept") == 1 && !error.empty()) << c.text;
    }
}

TEST(ModbusWriteRate, ABurstPassesThenOneWriteForEachShareOfASecond) {
    using std::chrono::milliseconds;
    const auto start = kelhost::WriteRate::Clock::time_point{} + std::chrono::hours(1);
    // Both limits are 5 here: five writes at one instant, then one write per 200 ms.
    kelhost::WriteRate rate(5, 5, start);
    std::string taken;
    for (int i = 0; i < 7; ++i)
        taken += rate.Take(start) ? "+" : "-";
    EXPECT_EQ(taken, "+++++--") << "the burst of 5, then nothing at the same instant";
    // At 100 ms only half a write's worth has built up, so Take refuses. At 200 ms a whole one has
    // built up and is used at once, which leaves none for a second Take at the same instant.
    EXPECT_FALSE(rate.Take(start + milliseconds(100))) << "a fifth of a second makes one write";
    EXPECT_TRUE(rate.Take(start + milliseconds(200)));
    EXPECT_FALSE(rate.Take(start + milliseconds(200)));
    taken.clear();
    for (int i = 0; i < 7; ++i)
        taken += rate.Take(start + std::chrono::seconds(60)) ? "+" : "-";
    EXPECT_EQ(taken, "+++++--") << "a long pause gives back the burst, no more";

    // A first argument of 0 means no limit, so a hundred writes at one instant all pass.
    kelhost::WriteRate unlimited(0, 1, start);
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(unlimited.Take(start));
}

} // namespace
} // namespace kelnf::test
