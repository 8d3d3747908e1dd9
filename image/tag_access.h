// Reading and writing the status image by tag type and index, as operations 5 and 7 name them.
// A write of exactly 1 to a command letter asks for a panel command; this code only says so,
// and the caller sends it before it stores the value.
#pragma once

#include <cstdint>

#include "image/panel_command.h"
#include "image/status_image.h"
#include "kelnf.h"

namespace kelnf {


// KEL_RESULT_DONE with `*value` filled for points, trouble entries, G, R and C;
// KEL_RESULT_REFUSED with `*value` untouched for any other type. Inline, as the word reads
// are: it is most of operation 5.
inline int32_t ReadTagValue(StatusImage &image, int32_t type, int32_t index, uint16_t *value) {
    switch (type) {
    case KEL_TAG_POINT:
        *value = PointRead(image, index);
        return KEL_RESULT_DONE;
    case KEL_TAG_TROUBLE:
        *value = TroubleRead(image, index);
        return KEL_RESULT_DONE;
    case KEL_TAG_REGISTER_G:
        *value = ImageSummary(image);
        return KEL_RESULT_DONE;
    case KEL_TAG_REGISTER_R:
        *value = RegisterRead(image.R);
        return KEL_RESULT_DONE;
    case KEL_TAG_REGISTER_C:
        *value = RegisterRead(image.C);
        return KEL_RESULT_DONE;
    default: // the command letters have nothing to read
        return KEL_RESULT_REFUSED;
    }
}

// The panel command a write asks for: a value of exactly 1 to !R, !A or !S asks for the reset,
// acknowledge or silence command; anything else asks for none.
PanelCommand TagWriteCommand(int32_t type, uint16_t value);

// Stores a write: points and trouble entries take the low byte ORed in; G, C and R take the low
// byte. The command letters and any other type change nothing.
void StoreTagValue(StatusImage &image, int32_t type, int32_t index, uint16_t value);

} // namespace kelnf
