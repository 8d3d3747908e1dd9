// Turning one event record from the panel into changes of the status image.
#pragma once

#include <cstdint>

#include "image/status_image.h"

namespace kelnf {

// Interprets the record in frame[1..85] (frame[0] is the escape byte before it): sets C,
// applies the keyword's change to one point or trouble word, clears the image on
// "ALL SYSTEMS NORMAL" and sets R on "SYSTEM RESET". Reads nothing beyond position 85.
void InterpretRecord(const uint8_t *frame, StatusImage &image);

} // namespace kelnf
