/*
 * Implements the status image's changing operations: bounded atomic set and clear of point and
 * trouble words, clearing the whole image, and recomputing G. Set and clear for both tables share
 * one template each, which checks the index and then makes a single relaxed read-modify-write.
 * Clearing and summarising walk point words 0 to 999 and every trouble word.
 */
#include "image/status_image.h"

#include <atomic>
#include <cstddef>

namespace kelnf {

using image_word::InTable;
using image_word::Load;
using image_word::Store;

namespace {

template <std::size_t Words> uint16_t WordSet(uint16_t (&table)[Words], int32_t index, uint16_t bits) {
    if (!InTable(table, index))
        return 0;
    // fetch_or returns the word before the OR, so a caller can compare it with the bits it set
    // without a second read.
    return std::atomic_ref<uint16_t>(table[index]).fetch_or(bits, std::memory_order_relaxed);
}

template <std::size_t Words> uint16_t WordClear(uint16_t (&table)[Words], int32_t index, uint16_t bits) {
    if (!InTable(table, index))
        return 0;
    // ~bits is computed as int, so the cast brings it back to 16 bits: clearing 0x0005 ANDs the
    // word with 0xFFFA.
    return std::atomic_ref<uint16_t>(table[index]).fetch_and(static_cast<uint16_t>(~bits), std::memory_order_relaxed);
}

} // namespace

uint16_t PointSet(StatusImage &image, int32_t index, uint16_t bits) { return WordSet(image.points, index, bits); }
uint16_t PointClear(StatusImage &image, int32_t index, uint16_t bits) { return WordClear(image.points, index, bits); }
uint16_t TroubleSet(StatusImage &image, int32_t index, uint16_t bits) { return WordSet(image.troubles, index, bits); }
uint16_t TroubleClear(StatusImage &image, int32_t index, uint16_t bits) {
    return WordClear(image.troubles, index, bits);
}

void ImageClear(StatusImage &image) {
    // Stops at KEL_POINT_COUNT, so the extra word at index 1000 keeps its value.
    for (int32_t index = 0; index < KEL_POINT_COUNT; ++index)
        Store<uint16_t>(image.points[index], 0);
    for (int32_t index = 0; index < kTroubleWords; ++index)
        Store<uint16_t>(image.troubles[index], 0);
    // R and C are not touched here.
    Store<uint8_t>(image.G, 0);
}

uint8_t ImageSummary(StatusImage &image) {
    // Each summary bit depends only on which bits are set in any word, so one OR over the
    // words tells it all: no branch per word.
    unsigned pointBits = 0;
    // Point word 1000 is outside this loop and never affects G.
    for (int32_t index = 0; index < KEL_POINT_COUNT; ++index)
        pointBits |= Load(image.points[index]);
    unsigned troubleBits = 0;
    for (int32_t index = 0; index < kTroubleWords; ++index)
        troubleBits |= Load(image.troubles[index]);

    uint8_t summary = 0;
    if (pointBits & (KEL_POINT_ALARM | KEL_POINT_MONITOR_ALARM))
        summary |= KEL_SUMMARY_ALARM;
    // Example: words 0x0001 and 0x0200 OR to 0x0201; bit 0x0001 gives ALARM and 0x0200 adds ALARM
    // and TROUBLE, so G becomes 0x03.
    if (pointBits & (KEL_POINT_TROUBLE | KEL_POINT_MONITOR_TROUBLE | KEL_POINT_CONTROL_TROUBLE))
        summary |= KEL_SUMMARY_TROUBLE;
    // An acknowledged control trouble counts as both: hosts read it as alarm and trouble.
    if (pointBits & KEL_POINT_CONTROL_TROUBLE_ACKED)
        summary |= KEL_SUMMARY_ALARM | KEL_SUMMARY_TROUBLE;
    if (troubleBits & KEL_TROUBLE_ACTIVE)
        summary |= KEL_SUMMARY_TROUBLE;
    // G is stored as well as returned, so each read of !G both recomputes and refreshes the
    // register.
    Store(image.G, summary);
    return summary;
}

} // namespace kelnf
