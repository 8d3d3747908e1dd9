/*
 * Applies one panel record to the status image through a table of keyword rules. InterpretRecord
 * marks C and finds the first rule whose keyword matches the record's keyword field. ApplyRule
 * then reads a number from the record, sets or clears bits in one trouble or point word, and notes
 * the change in a RecordEffect. Two fixed texts are checked afterwards, and they can clear the
 * image or set R. No state is kept between records.
 */
#include "panel/record_interpretation.h"

#include <cstring>

#include "kelnf_line.h"
#include "panel/record_number.h"

namespace kelnf {
namespace {

enum class Change { Set, Clear };

// One keyword's change. The alarm and status keywords name points only; the trouble keywords
// name a trouble entry instead when the record carries the trouble marker.
struct KeywordRule {
    const char *keyword; // its first KEL_RECORD_KEYWORD_WIDTH characters are compared
    Change change;
    // Only rules with this true look for the trouble marker; the others always read a point
    // number.
    bool takesTroubleMarker;
    // A trouble entry takes troubleBits; a point takes monitorBits, controlBits or otherBits,
    // chosen by the record's kind field in PointBits.
    uint16_t troubleBits;
    uint16_t monitorBits;
    uint16_t controlBits;
    uint16_t otherBits;
};

// The rules are searched in order and the first match wins, so a later keyword whose compared
// characters equal an earlier one's is never applied.
constexpr KeywordRule kRules[] = {
    {KEL_KEYWORD_ALARM, Change::Set, false, 0, KEL_POINT_MONITOR_ALARM, KEL_POINT_ALARM, KEL_POINT_ALARM},
    {KEL_KEYWORD_ACK_ALARM, Change::Set, false, 0, KEL_POINT_MONITOR_ALARM_ACKED, KEL_POINT_ALARM_ACKED,
     KEL_POINT_ALARM_ACKED},
    {KEL_KEYWORD_CLEAR_ALARM, Change::Clear, false, 0, KEL_POINT_MONITOR_ALARM, KEL_POINT_ALARM, KEL_POINT_ALARM},
    {KEL_KEYWORD_CLEAR_ACK_ALARM, Change::Clear, false, 0, KEL_POINT_MONITOR_ALARM_ACKED, KEL_POINT_ALARM_ACKED,
     KEL_POINT_ALARM_ACKED},
    {KEL_KEYWORD_TROUBLE, Change::Set, true, KEL_TROUBLE_ACTIVE, KEL_POINT_MONITOR_TROUBLE, KEL_POINT_CONTROL_TROUBLE,
     KEL_POINT_TROUBLE},
    {KEL_KEYWORD_ACK_TROUBLE, Change::Set, true, KEL_TROUBLE_ACKED, KEL_POINT_MONITOR_TROUBLE_ACKED,
     KEL_POINT_CONTROL_TROUBLE_ACKED, KEL_POINT_TROUBLE_ACKED},
    {KEL_KEYWORD_CLEAR_TROUBLE, Change::Clear, true, KEL_TROUBLE_ACTIVE, KEL_POINT_MONITOR_TROUBLE,
     KEL_POINT_CONTROL_TROUBLE, KEL_POINT_TROUBLE},
    {KEL_KEYWORD_CLEAR_ACK_TROUBLE, Change::Clear, true, KEL_TROUBLE_ACKED, KEL_POINT_MONITOR_TROUBLE_ACKED,
     KEL_POINT_CONTROL_TROUBLE_ACKED, KEL_POINT_TROUBLE_ACKED},
    {KEL_KEYWORD_PRE_ALARM, Change::Set, false, 0, KEL_POINT_PRE_ALARM, KEL_POINT_PRE_ALARM, KEL_POINT_PRE_ALARM},
};

// Only the text's own length is compared, without its terminator, so a field that merely begins
// with the text matches.
bool FieldIs(const uint8_t *rx, int position, const char *text) {
    return std::memcmp(rx + position, text, std::strlen(text)) == 0;
}

// Monitor is tested before control; any other kind takes otherBits.
uint16_t PointBits(const KeywordRule &rule, const uint8_t *rx) {
    if (FieldIs(rx, KEL_RECORD_KIND_AT, KEL_KIND_MONITOR))
        return rule.monitorBits;
    if (FieldIs(rx, KEL_RECORD_KIND_AT, KEL_KIND_CONTROL))
        return rule.controlBits;
    return rule.otherBits;
}

// The word a rule changed, with its value before and after; nothing for a number outside the
// table, which changes nothing.
void NoteWord(RecordEffect &effect, uint8_t wordType, int32_t number, uint16_t before, uint16_t after) {
    effect.effect |= KEL_EFFECT_WORD;
    effect.wordType = wordType;
    effect.index = static_cast<uint16_t>(number);
    effect.before = before;
    effect.after = after;
}

void ApplyRule(const KeywordRule &rule, StatusImage &image, const uint8_t *rx, RecordEffect &effect) {
    int32_t number = 0;
    // The marker is a byte at the point number's position, so its presence moves the number to the
    // trouble field.
    if (rule.takesTroubleMarker && rx[KEL_RECORD_NUMBER_AT] == KEL_RECORD_TROUBLE_MARK) {
        // An unreadable number leaves both the image and the effect unchanged.
        if (!ReadRecordNumber(rx, KEL_RECORD_TROUBLE_NUMBER_AT, KEL_RECORD_TROUBLE_NUMBER_WIDTH, &number))
            return;
        const uint16_t bits = rule.troubleBits;
        const bool set = rule.change == Change::Set;
        // The before value is what the set or clear call returns, and the after value is computed
        // here: before 0x0001 with bits 0x0002 set gives 0x0003, and before 0x0003 with them
        // cleared gives 0x0001.
        const uint16_t before = set ? TroubleSet(image, number, bits) : TroubleClear(image, number, bits);
        // Only a number inside the trouble table is reported in the effect.
        if (number >= 0 && number < KEL_TROUBLE_COUNT)
            NoteWord(effect, KEL_TAG_TROUBLE, number, before,
                     static_cast<uint16_t>(set ? before | bits : before & ~bits));
        return;
    }
    // Without the marker, or for a rule that ignores it, the number comes from the point field; if
    // it cannot be read, nothing changes.
    if (!ReadRecordNumber(rx, KEL_RECORD_NUMBER_AT, KEL_RECORD_NUMBER_WIDTH, &number))
        return;
    const uint16_t bits = PointBits(rule, rx);
    const bool set = rule.change == Change::Set;
    const uint16_t before = set ? PointSet(image, number, bits) : PointClear(image, number, bits);
    if (number >= 0 && number < KEL_POINT_COUNT)
        NoteWord(effect, KEL_TAG_POINT, number, before, static_cast<uint16_t>(set ? before | bits : before & ~bits));
}

} // namespace

RecordEffect InterpretRecord(const uint8_t *rx, StatusImage &image) {
    RecordEffect effect;
    // Every record sets C, whether or not any keyword matches.
    RegisterWrite(image.C, 1);
    for (const KeywordRule &rule : kRules) {
        if (std::memcmp(rx + KEL_RECORD_KEYWORD_AT, rule.keyword, KEL_RECORD_KEYWORD_WIDTH) == 0) {
            ApplyRule(rule, image, rx, effect);
            break;
        }
    }
    // This test runs after the keyword rule and independently of it, so a record that also matched
    // a rule ends with the image cleared and both effect bits set.
    if (FieldIs(rx, KEL_RECORD_NORMAL_TEXT_AT, KEL_TEXT_ALL_NORMAL)) {
        ImageClear(image);
        effect.effect |= KEL_EFFECT_CLEARED;
    }
    // This test is independent of both checks above, so a record can carry several effect bits at
    // once.
    if (FieldIs(rx, KEL_RECORD_RESET_TEXT_AT, KEL_TEXT_SYSTEM_RESET)) {
        RegisterWrite(image.R, 1);
        effect.effect |= KEL_EFFECT_RESET;
    }
    return effect;
}

} // namespace kelnf
