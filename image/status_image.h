// The status image: one word per panel point, one per numbered trouble entry, and the G
// (summary), R (system reset) and C (activity) registers.
//
// The host's threads and the instance's receive thread change the image at the same time
// without a lock. Every access is a single relaxed atomic operation on one word or byte, so a
// host write and a panel change to the same word never lose each other's bits.
#pragma once

#include <cstdint>

#include "kelnf.h"

namespace kelnf {

// Point word 1000 is reached only by a read or write that names index 1000 itself: no address
// or record produces it, and clear and summary leave it alone.
constexpr int32_t kPointWords = KEL_POINT_COUNT + 1;
constexpr int32_t kTroubleWords = KEL_TROUBLE_COUNT;

struct StatusImage {
    uint16_t points[kPointWords];
    uint16_t troubles[kTroubleWords];
    uint8_t G;
    uint8_t R;
    uint8_t C;
};

// Bounded accessors: an index outside the table reads 0 and changes nothing.
uint16_t PointRead(const StatusImage &image, int32_t index);
void PointSet(StatusImage &image, int32_t index, uint16_t bits);
void PointClear(StatusImage &image, int32_t index, uint16_t bits);
uint16_t TroubleRead(const StatusImage &image, int32_t index);
void TroubleSet(StatusImage &image, int32_t index, uint16_t bits);
void TroubleClear(StatusImage &image, int32_t index, uint16_t bits);

uint8_t RegisterRead(const uint8_t &reg);
void RegisterWrite(uint8_t &reg, uint8_t value);

// Zeroes point words 0 to 999, every trouble word and G; R, C and point word 1000 are kept.
void ImageClear(StatusImage &image);

// Recomputes G from point words 0 to 999 and every trouble word, stores it and returns it.
uint8_t ImageSummary(StatusImage &image);

} // namespace kelnf
