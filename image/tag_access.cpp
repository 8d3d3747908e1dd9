#include "image/tag_access.h"

#include "kelnf.h"

namespace kelnf {

TagCommand WriteTagValue(StatusImage &image, int32_t type, int32_t index, uint16_t value) {
    const auto lowByte = static_cast<uint8_t>(value & 0xFF);
    const bool commandValue = value == 1;
    switch (type) {
    case KEL_TAG_POINT:
        PointSet(image, index, lowByte);
        return TagCommand::None;
    case KEL_TAG_TROUBLE:
        TroubleSet(image, index, lowByte);
        return TagCommand::None;
    case KEL_TAG_REGISTER_G:
        RegisterWrite(image.G, lowByte);
        return TagCommand::None;
    case KEL_TAG_REGISTER_C:
        RegisterWrite(image.C, lowByte);
        return TagCommand::None;
    case KEL_TAG_REGISTER_R:
        RegisterWrite(image.R, lowByte);
        return commandValue ? TagCommand::Reset : TagCommand::None;
    case KEL_TAG_COMMAND_ACK:
        return commandValue ? TagCommand::Acknowledge : TagCommand::None;
    case KEL_TAG_COMMAND_SILENCE:
        return commandValue ? TagCommand::Silence : TagCommand::None;
    default:
        return TagCommand::None;
    }
}

} // namespace kelnf
