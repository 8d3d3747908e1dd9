// Where the status image sits in Modbus's tables, zero-based, the same for every unit id.
//
//   input registers 0-999      point words 000-999
//   input registers 1000-1099  trouble words T00-T99
//   input register 1100        G (summary)
//   input register 1101        R (system reset seen)
//   input register 1102        C (activity)
//   input register 1103        link: 1 the panel is heard, 0 the watchdog calls it silent
//   input register 1104        restored: how many of the unit's words are served as serve last
//                              knew them before a restart, not yet confirmed by the panel
//   holding registers 1101, 1102  R and C; R is written as the tag address !R (1 is the
//                              reset command, 0 clears it), C is read only
//   coils 0, 1, 2              writing ON sends acknowledge, reset, silence; they read 0
//
// Which commands writes may send is the operator's choice (ModbusServerSettings).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "kelhost/model/image_snapshot.h"

namespace kelhost {

constexpr int kPointRegisters = 0;
constexpr int kTroubleRegisters = 1000;
constexpr int kSummaryRegister = 1100;
constexpr int kResetRegister = 1101;
constexpr int kActivityRegister = 1102;
constexpr int kLinkRegister = 1103;
constexpr int kRestoredRegister = 1104;
constexpr int kInputRegisterCount = 1105;

constexpr int kFirstHoldingRegister = kResetRegister;
constexpr int kHoldingRegisterCount = 2;

constexpr int kCoilCount = 3;

// What a write request (functions 5, 6, 15, 16) of `length` bytes asks for, for the operator
// ("coil 1 (reset) ON", "holding register 1101 = 1") and the tag address it would write ("!R",
// empty for none) with its value. False for any other request.
bool DescribeWrite(const uint8_t *adu, int length, std::string &what, std::string &address, uint16_t &value);

// The tag address a coil's ON or a holding register's write goes to.
const char *CoilCommandAddress(int coil);        // "!A", "!R", "!S"
const char *CoilCommandName(int coil);           // "acknowledge", "reset", "silence"
const char *HoldingRegisterAddress(int address); // "!R" (and "!C" for 1102, never written)

// What the server answers from: the image as the last poll saw it.
struct ServedImage {
    ImageSnapshot image;
    uint8_t activity = 0; // !C
    bool linkOk = true;
    uint16_t restored = 0; // words in `image` not yet confirmed since a restart
};

using InputRegisters = std::array<uint16_t, kInputRegisterCount>;

InputRegisters LayOutInputRegisters(const ServedImage &served);

} // namespace kelhost
