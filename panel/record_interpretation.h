// Turning one event record from the panel into changes of the status image.
#pragma once

#include <cstdint>

#include "image/status_image.h"

namespace kelnf {

// What interpreting one record did, as the event feed reports it.
struct RecordEffect {
    uint8_t effect = 0;   // KelEventEffect bits
    uint8_t wordType = 0; // KEL_TAG_POINT or KEL_TAG_TROUBLE, with KEL_EFFECT_WORD
    uint16_t index = 0;
    uint16_t before = 0;
    uint16_t after = 0;
};

// Interprets the record in frame[1..85] (frame[0] is the escape byte before it): sets C,
// applies the keyword's change to one point or trouble word, clears the image on
// "ALL SYSTEMS NORMAL" and sets R on "SYSTEM RESET". Reads nothing beyond position 85.
RecordEffect InterpretRecord(const uint8_t *frame, StatusImage &image);

} // namespace kelnf
