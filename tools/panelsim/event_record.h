// The panel's event records as it sends them: the escape byte, then 85 bytes of fixed-position
// text. Positions count the escape byte as 0.
#pragma once

#include <string>
#include <string_view>

namespace panelsim {

constexpr char kEscape = 0x1B;
constexpr char kPollByte = 0x05;
constexpr std::size_t kFrameBytes = 86; // escape byte and the 85-byte record

constexpr std::size_t kKeywordAt = 4;     // 6 bytes
constexpr std::size_t kResetTextAt = 8;   // 12 bytes
constexpr std::size_t kDeviceKindAt = 11; // 7 bytes
constexpr std::size_t kLabelAt = 20;      // 25 bytes of free text
constexpr std::size_t kLabelBytes = 25;
constexpr std::size_t kNormalTextAt = 45; // 18 bytes
constexpr std::size_t kNumberAt = 81;     // 3 bytes: "123" or "T05"

// An event on one point or trouble entry. `keyword` is the record's keyword text (it may run
// past the keyword field, as "STATUS PRE" does), `kind` the device-kind text (at most 7
// characters, blank for none), `number` the 3-character number field.
std::string EventFrame(std::string_view keyword, std::string_view kind, std::string_view number,
                       std::string_view label);

std::string SystemResetFrame();
std::string AllSystemsNormalFrame();

// The variant record: 0x07 at position 4, then four more bytes after the 85.
std::string VariantFrame(std::string_view fourBytes);

} // namespace panelsim
