/*
 * Parses a signed decimal number from a fixed-width field of a received record, and never reads
 * past the record's last position in the frame.
 */
#include "panel/record_number.h"

#include "kelnf_line.h"

namespace kelnf {
namespace {

constexpr int kRecordLast = KEL_RECORD_BYTES; // the record's last position in the frame

bool IsWhiteSpace(uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

bool IsDigit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

} // namespace

bool ReadRecordNumber(const uint8_t *rx, int position, int width, int32_t *number) {
    // Leading white space is skipped and does not count against the width.
    while (position <= kRecordLast && IsWhiteSpace(rx[position]))
        ++position;
    int taken = 0;
    bool negative = false;
    // A sign counts against the width: width 4 on "  -12x" skips two spaces, takes '-', '1' and
    // '2', stops at 'x' and gives -12.
    if (position <= kRecordLast && taken < width && (rx[position] == '-' || rx[position] == '+')) {
        negative = rx[position] == '-';
        ++position;
        ++taken;
    }
    int32_t value = 0;
    int digits = 0;
    while (position <= kRecordLast && taken < width && IsDigit(rx[position])) {
        value = value * 10 + (rx[position] - '0');
        ++position;
        ++taken;
        ++digits;
    }
    // A lone sign, white space alone or a non-digit fails and leaves *number untouched.
    if (digits == 0)
        return false;
    *number = negative ? -value : value;
    return true;
}

} // namespace kelnf
