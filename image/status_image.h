// The status image: one word per panel point, one per numbered trouble entry, and the G
// (summary), R (system reset) and C (activity) registers.
//
// The host's threads and the instance's receive thread change the image at the same time
// without a lock. Every access is a single relaxed atomic operation on one word or byte, so a
// host write and a panel change to the same word never lose each other's bits.
#pragma once

#include <atomic>
#include <cstddef>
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

// Bounded accessors: an index outside the table reads 0 and changes nothing. The reads are
// inline because a host's read of one word is the call it makes most often.
namespace image_word {

template <typename Word> Word Load(const Word &word) {
    return std::atomic_ref<Word>(const_cast<Word &>(word)).load(std::memory_order_relaxed);
}

template <typename Word> void Store(Word &word, Word value) {
    std::atomic_ref<Word>(word).store(value, std::memory_order_relaxed);
}

template <std::size_t Words> bool InTable(const uint16_t (&)[Words], int32_t index) {
    return static_cast<uint32_t>(index) < Words; // a negative index wraps to a large one
}

template <std::size_t Words> uint16_t Read(const uint16_t (&table)[Words], int32_t index) {
    return InTable(table, index) ? Load(table[index]) : 0;
}

} // namespace image_word

inline uint16_t PointRead(const StatusImage &image, int32_t index) { return image_word::Read(image.points, index); }
inline uint16_t TroubleRead(const StatusImage &image, int32_t index) {
    return image_word::Read(image.troubles, index);
}

// Each gives back the word as it was just before its own change, in the same atomic step, so
// a host write to the word at the same moment is never mistaken for the panel's change.
uint16_t PointSet(StatusImage &image, int32_t index, uint16_t bits);
uint16_t PointClear(StatusImage &image, int32_t index, uint16_t bits);
uint16_t TroubleSet(StatusImage &image, int32_t index, uint16_t bits);
uint16_t TroubleClear(StatusImage &image, int32_t index, uint16_t bits);

inline uint8_t RegisterRead(const uint8_t &reg) { return image_word::Load(reg); }
inline void RegisterWrite(uint8_t &reg, uint8_t value) { image_word::Store(reg, value); }

// Zeroes point words 0 to 999, every trouble word and G; R, C and point word 1000 are kept.
void ImageClear(StatusImage &image);

// Recomputes G from point words 0 to 999 and every trouble word, stores it and returns it.
uint8_t ImageSummary(StatusImage &image);

} // namespace kelnf
