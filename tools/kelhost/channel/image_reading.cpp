/*
 * Fills an ImageSnapshot by reading through the channel one word at a time: each point and trouble
 * word, sized by the snapshot's own vectors, then !G and !R.
 */
#include "kelhost/channel/image_reading.h"

namespace kelhost {

bool TakeSnapshot(DriverChannel &channel, ImageSnapshot &snapshot) {
    bool clean = true;
    for (std::size_t i = 0; i < snapshot.points.size(); ++i)
        clean = channel.Read(KEL_TAG_POINT, static_cast<int32_t>(i), snapshot.points[i]) == KEL_RESULT_DONE && clean;
    for (std::size_t i = 0; i < snapshot.troubles.size(); ++i)
        clean = channel.Read(KEL_TAG_TROUBLE, static_cast<int32_t>(i), snapshot.troubles[i]) == KEL_RESULT_DONE && clean;
    uint16_t value = 0;
    clean = channel.Read(KEL_TAG_REGISTER_G, 0, value) == KEL_RESULT_DONE && clean;
    // Only the low byte of !G and !R is kept.
    snapshot.summary = static_cast<uint8_t>(value);
    clean = channel.Read(KEL_TAG_REGISTER_R, 0, value) == KEL_RESULT_DONE && clean;
    snapshot.reset = static_cast<uint8_t>(value);
    return clean;
}

} // namespace kelhost
