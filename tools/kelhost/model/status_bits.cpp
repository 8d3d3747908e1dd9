/*
 * Turns status words into readable names and into an Attention level. Point and trouble words are
 * walked bit by bit against a small table of names. Summary bytes are tested directly for their
 * alarm and trouble flags.
 */
#include "kelhost/model/status_bits.h"

#include <cstdio>

#include "kelnf.h"

namespace kelhost {
namespace {

struct BitName {
    uint16_t bit;
    const char *name;
};

constexpr BitName kPointBits[] = {
    {KEL_POINT_ALARM, "alarm"},
    {KEL_POINT_MONITOR_ALARM, "monitor alarm"},
    {KEL_POINT_TROUBLE, "trouble"},
    {KEL_POINT_MONITOR_TROUBLE, "monitor trouble"},
    {KEL_POINT_CONTROL_TROUBLE, "control trouble"},
    {KEL_POINT_ALARM_ACKED, "alarm ack"},
    {KEL_POINT_MONITOR_ALARM_ACKED, "monitor alarm ack"},
    {KEL_POINT_TROUBLE_ACKED, "trouble ack"},
    {KEL_POINT_MONITOR_TROUBLE_ACKED, "monitor trouble ack"},
    {KEL_POINT_CONTROL_TROUBLE_ACKED, "control trouble ack"},
    {KEL_POINT_PRE_ALARM, "pre-alarm"},
};

constexpr BitName kTroubleBits[] = {{KEL_TROUBLE_ACTIVE, "trouble"}, {KEL_TROUBLE_ACKED, "acknowledged"}};

// Walks the 16 bits from lowest to highest, so names appear in bit order, not table order. A set
// bit missing from the table shows as its hex value. The loop ends when the shift pushes the bit
// out of 16 bits and it becomes zero.
template <std::size_t N> std::string Names(uint16_t word, const BitName (&names)[N]) {
    std::string text;
    for (uint16_t bit = 1; bit != 0; bit = static_cast<uint16_t>(bit << 1)) {
        if (!(word & bit))
            continue;
        std::string name;
        for (const BitName &known : names)
            if (known.bit == bit)
                name = known.name;
        if (name.empty()) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%04x", bit);
            name = hex;
        }
        text += (text.empty() ? "" : ", ") + name;
    }
    // A word with no bits set reads "clear" rather than an empty string.
    return text.empty() ? "clear" : text;
}

} // namespace

std::string PointBitNames(uint16_t word) { return Names(word, kPointBits); }

std::string TroubleBitNames(uint16_t word) { return Names(word, kTroubleBits); }

// Only the alarm and trouble flags are named; other bits in the byte do not change the text.
std::string SummaryNames(uint8_t summary) {
    const bool alarm = (summary & KEL_SUMMARY_ALARM) != 0;
    const bool trouble = (summary & KEL_SUMMARY_TROUBLE) != 0;
    if (alarm && trouble)
        return "alarm, trouble";
    if (alarm)
        return "alarm";
    if (trouble)
        return "trouble";
    return "normal";
}

Attention PointAttention(uint16_t word) {
    // Alarm outranks trouble, so a word with both an alarm bit and a trouble bit is Alarm.
    // Acknowledgement bits alone give None.
    if (word & (KEL_POINT_ALARM | KEL_POINT_MONITOR_ALARM))
        return Attention::Alarm;
    if (word & (KEL_POINT_TROUBLE | KEL_POINT_MONITOR_TROUBLE | KEL_POINT_CONTROL_TROUBLE | KEL_POINT_PRE_ALARM))
        return Attention::Trouble;
    return Attention::None;
}

Attention TroubleAttention(uint16_t word) { return word & KEL_TROUBLE_ACTIVE ? Attention::Trouble : Attention::None; }

Attention SummaryAttention(uint8_t summary) {
    if (summary & KEL_SUMMARY_ALARM)
        return Attention::Alarm;
    return summary & KEL_SUMMARY_TROUBLE ? Attention::Trouble : Attention::None;
}

} // namespace kelhost
