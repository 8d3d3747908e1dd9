// The status image as a host sees it through reads, and what changed between two looks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kelnf.h"

namespace kelhost {

struct ImageSnapshot {
    std::array<uint16_t, KEL_POINT_COUNT> points{};    // addresses 000 to 999
    std::array<uint16_t, KEL_TROUBLE_COUNT> troubles{}; // addresses T00 to T99
    uint8_t summary = 0;                   // !G, recomputed by the driver on the read
    uint8_t reset = 0;                     // !R
};

// One line per point, trouble entry or register that differs ("point 123 0x0002 monitor
// alarm (was 0x0000)").
std::vector<std::string> DescribeChanges(const ImageSnapshot &before, const ImageSnapshot &after);

// The word at "045" or "T05" in `image`; null for any other address.
uint16_t *WordIn(ImageSnapshot &image, const std::string &address);

// "123" and "T05", as the host addresses them.
std::string PointAddress(std::size_t index);
std::string TroubleAddress(std::size_t index);

} // namespace kelhost
