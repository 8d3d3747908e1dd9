#include "panelsim/event_record.h"

#include <algorithm>

namespace panelsim {
namespace {

std::string BlankFrame() {
    std::string frame(kFrameBytes, ' ');
    frame[0] = kEscape;
    return frame;
}

void Put(std::string &frame, std::size_t position, std::string_view text, std::size_t width) {
    frame.replace(position, std::min(text.size(), width), text.substr(0, width));
}

} // namespace

std::string EventFrame(std::string_view keyword, std::string_view kind, std::string_view number,
                       std::string_view label) {
    std::string frame = BlankFrame();
    // A keyword longer than its field ("STATUS PRE") overlays the kind field, as on the panel.
    Put(frame, kKeywordAt, keyword, kNumberAt - kKeywordAt);
    if (keyword.size() <= kDeviceKindAt - kKeywordAt)
        Put(frame, kDeviceKindAt, kind, 7);
    Put(frame, kLabelAt, label, kLabelBytes);
    Put(frame, kNumberAt, number, 3);
    return frame;
}

std::string SystemResetFrame() {
    std::string frame = BlankFrame();
    Put(frame, kResetTextAt, "SYSTEM RESET", 12);
    return frame;
}

std::string AllSystemsNormalFrame() {
    std::string frame = BlankFrame();
    Put(frame, kNormalTextAt, "ALL SYSTEMS NORMAL", 18);
    return frame;
}

std::string VariantFrame(std::string_view fourBytes) {
    std::string frame = BlankFrame();
    frame[kKeywordAt] = 0x07;
    frame.append(fourBytes.substr(0, 4));
    frame.append(4 - std::min<std::size_t>(fourBytes.size(), 4), '\0');
    return frame;
}

} // namespace panelsim
