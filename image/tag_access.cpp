/*
 * Maps a host's write onto the status image: which panel command the value asks for, and how the
 * value is stored for each tag type.
 */
#include "image/tag_access.h"

#include "kelnf.h"

namespace kelnf {

PanelCommand TagWriteCommand(int32_t type, uint16_t value) {
    // Only exactly 1 asks for a command: writing 2 to !A sends nothing.
    if (value != 1)
        return PanelCommand::None;
    switch (type) {
    case KEL_TAG_REGISTER_R:
        return PanelCommand::Reset;
    case KEL_TAG_COMMAND_ACK:
        return PanelCommand::Acknowledge;
    case KEL_TAG_COMMAND_SILENCE:
        return PanelCommand::Silence;
    default:
        return PanelCommand::None;
    }
}

void StoreTagValue(StatusImage &image, int32_t type, int32_t index, uint16_t value) {
    // Only the low byte is stored: writing 0x1234 to a point ORs 0x34 into its word.
    const auto lowByte = static_cast<uint8_t>(value & 0xFF);
    switch (type) {
    case KEL_TAG_POINT:
        PointSet(image, index, lowByte);
        break;
    case KEL_TAG_TROUBLE:
        TroubleSet(image, index, lowByte);
        break;
    case KEL_TAG_REGISTER_G:
        RegisterWrite(image.G, lowByte);
        break;
    case KEL_TAG_REGISTER_C:
        RegisterWrite(image.C, lowByte);
        break;
    case KEL_TAG_REGISTER_R:
        RegisterWrite(image.R, lowByte);
        break;
    default: // the command letters hold nothing
        break;
    }
}

} // namespace kelnf
