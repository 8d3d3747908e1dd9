/*
 * Builds the panel's frames as strings. Each starts blank: KEL_FRAME_BYTES bytes, the escape byte
 * at position 0 and spaces after it. Texts are then written into fixed fields, each cut to its
 * field's width. Only the variant frame grows, by a trailer after those bytes.
 */
#include "panelsim/event_record.h"

#include <algorithm>

namespace panelsim {
namespace {

std::string BlankFrame() {
    std::string frame(KEL_FRAME_BYTES, ' ');
    frame[0] = kEscape;
    return frame;
}

void Put(std::string &frame, std::size_t position, std::string_view text, std::size_t width) {
    // The field is overwritten in place, so the frame keeps its length: a short text leaves the
    // rest of the field blank, and a long one is cut at the width.
    frame.replace(position, std::min(text.size(), width), text.substr(0, width));
}

} // namespace

std::string EventFrame(std::string_view keyword, std::string_view kind, std::string_view number,
                       std::string_view label) {
    std::string frame = BlankFrame();
    // A keyword longer than its field ("STATUS PRE") overlays the kind field, as on the panel.
    Put(frame, KEL_RECORD_KEYWORD_AT, keyword, KEL_RECORD_NUMBER_AT - KEL_RECORD_KEYWORD_AT);
    // The kind is written only when the keyword ends before the kind field; a longer keyword
    // already fills that space.
    if (keyword.size() <= KEL_RECORD_KIND_AT - KEL_RECORD_KEYWORD_AT)
        Put(frame, KEL_RECORD_KIND_AT, kind, KEL_RECORD_KIND_WIDTH);
    Put(frame, KEL_RECORD_LABEL_AT, label, KEL_RECORD_LABEL_WIDTH);
    Put(frame, KEL_RECORD_NUMBER_AT, number, KEL_RECORD_NUMBER_WIDTH);
    return frame;
}

std::string SystemResetFrame() {
    std::string frame = BlankFrame();
    // sizeof counts the literal's terminating zero, so minus one makes the width the text's own
    // length.
    Put(frame, KEL_RECORD_RESET_TEXT_AT, KEL_TEXT_SYSTEM_RESET, sizeof KEL_TEXT_SYSTEM_RESET - 1);
    return frame;
}

std::string AllSystemsNormalFrame() {
    std::string frame = BlankFrame();
    Put(frame, KEL_RECORD_NORMAL_TEXT_AT, KEL_TEXT_ALL_NORMAL, sizeof KEL_TEXT_ALL_NORMAL - 1);
    return frame;
}

std::string VariantFrame(std::string_view fourBytes) {
    constexpr std::size_t kTrailer = KEL_RECORD_VARIANT_TRAILER_BYTES;
    std::string frame = BlankFrame();
    frame[KEL_RECORD_VARIANT_AT] = KEL_RECORD_VARIANT_MARK;
    frame.append(fourBytes.substr(0, kTrailer));
    // If fewer than kTrailer bytes are given, zero bytes make up the rest, so the frame always
    // ends with exactly the trailer's length.
    frame.append(kTrailer - std::min<std::size_t>(fourBytes.size(), kTrailer), '\0');
    return frame;
}

} // namespace panelsim
