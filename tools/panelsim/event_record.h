// The panel's event records as it sends them: the escape byte, then 85 bytes of fixed-position
// text (layout in kelnf_line.h).
#pragma once

#include <string>
#include <string_view>

#include "kelnf_line.h"

namespace panelsim {

constexpr char kEscape = KEL_LINE_ESCAPE;
constexpr char kPollByte = KEL_LINE_POLL;

// An event on one point or trouble entry. `keyword` is the record's keyword text (it may run
// past the keyword field, as "STATUS PRE" does), `kind` the device-kind text (at most 7
// characters, blank for none), `number` the 3-character number field.
std::string EventFrame(std::string_view keyword, std::string_view kind, std::string_view number,
                       std::string_view label);

std::string SystemResetFrame();
std::string AllSystemsNormalFrame();

// The variant record: its mark at position 4, then four more bytes after the 85.
std::string VariantFrame(std::string_view fourBytes);

} // namespace panelsim
