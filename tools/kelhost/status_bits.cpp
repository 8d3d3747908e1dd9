/*
 * Turns status words into readable text. PointBitNames and TroubleBitNames pass a 16-bit word and
 * their own table to Names, which scans the word from the lowest bit up. SummaryNames reads only
 * the two lowest bits of the summary byte.
 */
#include "kelhost/status_bits.h"

#include <cstdio>

namespace kelhost {
namespace {

struct BitName {
    uint16_t bit;
    const char *name;
};

constexpr BitName kPointBits[] = {
    {0x0001, "alarm"},           {0x0002, "monitor alarm"},       {0x0004, "trouble"},
    {0x0008, "monitor trouble"}, {0x0010, "control trouble"},     {0x0020, "alarm ack"},
    {0x0040, "monitor alarm ack"}, {0x0080, "trouble ack"},       {0x0100, "monitor trouble ack"},
    {0x0200, "control trouble ack"}, {0x0400, "pre-alarm"},
};

constexpr BitName kTroubleBits[] = {{0x0001, "trouble"}, {0x0002, "acknowledged"}};

template <std::size_t N> std::string Names(uint16_t word, const BitName (&names)[N]) {
    std::string text;
    // The shift wraps to zero after bit 0x8000, which ends the loop after sixteen bits. Set bits
    // are listed lowest first, so 0x0021 gives "alarm, alarm ack".
    for (uint16_t bit = 1; bit != 0; bit = static_cast<uint16_t>(bit << 1)) {
        if (!(word & bit))
            continue;
        std::string name;
        for (const BitName &known : names)
            if (known.bit == bit)
                name = known.name;
        if (name.empty()) {
            char hex[8];
            // A set bit missing from the table prints as four hex digits, and a word with no bits
            // set returns "clear".
            std::snprintf(hex, sizeof hex, "0x%04x", bit);
            name = hex;
        }
        text += (text.empty() ? "" : ", ") + name;
    }
    return text.empty() ? "clear" : text;
}

} // namespace

std::string PointBitNames(uint16_t word) { return Names(word, kPointBits); }

std::string TroubleBitNames(uint16_t word) { return Names(word, kTroubleBits); }

std::string SummaryNames(uint8_t summary) {
    if ((summary & 0x03) == 0x03)
        return "alarm, trouble";
    if (summary & 0x01)
        return "alarm";
    if (summary & 0x02)
        return "trouble";
    return "normal";
}

} // namespace kelhost
