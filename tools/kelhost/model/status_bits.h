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

// What a word asks of the person watching, read from its bits: an alarm (an alarm bit, whether
// acknowledged or not), a trouble (a trouble bit, or the pre-alarm status), or nothing beyond
// acknowledgements of events that have cleared.
enum class Attention { None, Trouble, Alarm };
Attention PointAttention(uint16_t word);
Attention TroubleAttention(uint16_t word);
Attention SummaryAttention(uint8_t summary);

} // namespace kelhost
