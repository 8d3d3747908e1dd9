/*
 * Checks a tag address string and turns it into the type code and index that reads and writes use.
 * The text is first copied, case-folded and padded into an eight-byte buffer, then matched against
 * the letter form or the number form. Only a match writes to the record, so a refused address
 * leaves it as it was.
 */
#include "image/tag_address.h"

namespace kelnf {
namespace {

constexpr int kWorkBytes = 8;

// Only the first eight characters count. Bytes from 'a' to DEL move down by 0x20 (so letters
// become capitals); the rest of the buffer is filled with spaces.
void Normalise(const char *text, unsigned char (&work)[kWorkBytes]) {
    int length = 0;
    // Stops at the terminator or at eight bytes, so text past the eighth byte is never read and
    // cannot cause a refusal.
    for (; length < kWorkBytes && text[length] != '\0'; ++length) {
        const auto byte = static_cast<unsigned char>(text[length]);
        work[length] = (byte >= 0x61 && byte <= 0x7F) ? static_cast<unsigned char>(byte - 0x20) : byte;
    }
    for (; length < kWorkBytes; ++length)
        work[length] = ' ';
}

bool IsDigit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

bool IsRegisterOrCommandLetter(unsigned char byte) {
    return byte == 'G' || byte == 'A' || byte == 'R' || byte == 'S' || byte == 'C';
}

bool TailIsBlank(const unsigned char (&work)[kWorkBytes], int from) {
    for (int position = from; position < kWorkBytes; ++position) {
        if (work[position] != ' ')
            return false;
    }
    return true;
}

// "!" and a letter.
bool IsLetterForm(const unsigned char (&work)[kWorkBytes]) {
    // Trailing spaces are accepted, so "!G" and "!g" followed by spaces both pass.
    return work[0] == '!' && IsRegisterOrCommandLetter(work[1]) && TailIsBlank(work, 2);
}

// Three digits, or "T" and two digits.
bool IsNumberForm(const unsigned char (&work)[kWorkBytes]) {
    return (IsDigit(work[0]) || work[0] == 'T') && IsDigit(work[1]) && IsDigit(work[2]) &&
           TailIsBlank(work, 3);
}

// Callers have already checked every byte is a digit, so the result is at most 999 and never
// negative.
int32_t Digits(const unsigned char *digits, int count) {
    int32_t value = 0;
    for (int position = 0; position < count; ++position)
        value = value * 10 + (digits[position] - '0');
    return value;
}

} // namespace

int32_t ParseAddress(TagAddress &address) {
    if (address.text == nullptr)
        return KEL_RESULT_REFUSED;
    unsigned char work[kWorkBytes];
    Normalise(address.text, work);
    const bool letterForm = IsLetterForm(work);
    if (!letterForm && !IsNumberForm(work))
        return KEL_RESULT_REFUSED;

    address.valueBits = 16;
    address.status = 0;
    address.maxValue = 255;
    if (letterForm) {
        // The letter itself is the type code, which matches KelTagType's character values: "!g"
        // becomes 'G'.
        address.type = work[1];
        address.index = 0;
    } else if (work[0] == 'T') {
        address.type = KEL_TAG_TROUBLE;
        // Example: "t07" normalises to "T07", giving type KEL_TAG_TROUBLE and index 7.
        address.index = Digits(work + 1, 2);
    } else {
        address.type = KEL_TAG_POINT;
        address.index = Digits(work, 3);
    }
    return KEL_RESULT_DONE;
}

} // namespace kelnf
