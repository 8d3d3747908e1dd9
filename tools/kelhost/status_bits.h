// Names of the status image's bits, as a person reads them.
#pragma once

#include <cstdint>
#include <string>

namespace kelhost {

// "monitor alarm, monitor alarm ack"; bits with no meaning show as hex ("0x8000").
std::string PointBitNames(uint16_t word);
// "trouble, acknowledged".
std::string TroubleBitNames(uint16_t word);
// The G register: "alarm", "trouble", "alarm, trouble" or "normal".
std::string SummaryNames(uint8_t summary);

} // namespace kelhost
