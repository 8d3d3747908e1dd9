/*
 * Turns the driver's KelEvent into FeedEntry fields. MakeFeedEntry sets the kind, the words, the
 * raw record text and, for an interpreted record that named a word, its address, label and before
 * and after values. MakeLostEntry builds the gap entries. The words come from fixed record fields:
 * a keyword matched against a table gives words plus address and label; failing that, the reset
 * and normal texts; failing both, the whole record with its runs of blanks squeezed.
 * RecordBytesText is the common path from bytes to text.
 */
#include "kelhost/feed/record_text.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "kelhost/feed/code_page_437.h"
#include "kelhost/model/image_snapshot.h"
#include "kelnf_line.h"

namespace kelhost {
namespace {

// Record positions count the escape byte as 0; the entry holds positions 1 to 85.
const uint8_t *At(const uint8_t *record, int position) { return record + position - 1; }

// Only strlen(text) bytes at the position are compared, so the field may hold anything after them.
bool FieldIs(const uint8_t *record, int position, const char *text) {
    return std::memcmp(At(record, position), text, std::strlen(text)) == 0;
}

struct KeywordWords {
    const char *keyword; // compared over the keyword field's width
    const char *words;
};

// The first entry whose keyword matches over the whole keyword width wins; the order of the table
// decides between them.
constexpr KeywordWords kKeywords[] = {
    {KEL_KEYWORD_ALARM, "alarm"},
    {KEL_KEYWORD_ACK_ALARM, "alarm acknowledged"},
    {KEL_KEYWORD_CLEAR_ALARM, "alarm cleared"},
    {KEL_KEYWORD_CLEAR_ACK_ALARM, "alarm acknowledgement cleared"},
    {KEL_KEYWORD_TROUBLE, "trouble"},
    {KEL_KEYWORD_ACK_TROUBLE, "trouble acknowledged"},
    {KEL_KEYWORD_CLEAR_TROUBLE, "trouble cleared"},
    {KEL_KEYWORD_CLEAR_ACK_TROUBLE, "trouble acknowledgement cleared"},
    {KEL_KEYWORD_PRE_ALARM, "pre-alarm"},
};

// An empty or all-blank text gives "".
std::string Trimmed(std::string text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// An empty side is dropped, so there are no stray spaces: Joined("alarm", "") is "alarm".
std::string Joined(std::string left, const std::string &right) {
    if (right.empty())
        return left;
    if (left.empty())
        return right;
    return left + " " + right;
}

// The word the record named, as a tag address; else the number field as the panel wrote it.
std::string AddressOf(const KelEvent &event) {
    // With the word flag the address comes from the driver's word type and index; otherwise it is
    // the trimmed number field as written.
    if (event.effect & KEL_EFFECT_WORD)
        return event.wordType == KEL_TAG_TROUBLE ? TroubleAddress(event.index) : PointAddress(event.index);
    return Trimmed(RecordBytesText(At(event.record, KEL_RECORD_NUMBER_AT), KEL_RECORD_NUMBER_WIDTH));
}

std::string RecordEntryText(const KelEvent &event) {
    for (const KeywordWords &keyword : kKeywords) {
        if (std::memcmp(At(event.record, KEL_RECORD_KEYWORD_AT), keyword.keyword, KEL_RECORD_KEYWORD_WIDTH) == 0)
            return Joined(Joined(keyword.words, AddressOf(event)), RecordLabel(event.record));
    }
    std::string text;
    // Both texts may match at once, giving "system reset all systems normal".
    if (FieldIs(event.record, KEL_RECORD_RESET_TEXT_AT, KEL_TEXT_SYSTEM_RESET))
        text = "system reset";
    if (FieldIs(event.record, KEL_RECORD_NORMAL_TEXT_AT, KEL_TEXT_ALL_NORMAL))
        text = Joined(text, "all systems normal");
    if (!text.empty())
        return text;
    // No keyword and no known text: the whole record is shown, trimmed.
    std::string words = Trimmed(RecordBytesText(event.record, KEL_RECORD_BYTES));
    // Runs of blanks say nothing to a reader: one is kept.
    std::string squeezed;
    for (char c : words) {
        if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ')
            continue;
        squeezed += c;
    }
    return "record: " + squeezed;
}

} // namespace

// Each byte is converted on its own. Bytes below 0x20 and 0x7F become four-character escapes, so
// 0x0D becomes "\x0D". Every other byte goes through code page 437 to UTF-8. Trailing blanks are
// then cut, and all blanks give "".
std::string RecordBytesText(const uint8_t *record, uint32_t bytes) {
    std::string text;
    for (uint32_t i = 0; i < bytes; ++i) {
        const uint8_t byte = record[i];
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        } else {
            text += Cp437ToUtf8(std::string_view(reinterpret_cast<const char *>(&byte), 1));
        }
    }
    const auto last = text.find_last_not_of(' ');
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::string RecordLabel(const uint8_t *record) {
    return Trimmed(RecordBytesText(At(record, KEL_RECORD_LABEL_AT), KEL_RECORD_LABEL_WIDTH));
}

std::string EntryText(const KelEvent &event) {
    switch (event.kind) {
    case KEL_EVENT_RECORD:
        return RecordEntryText(event);
    case KEL_EVENT_VARIANT:
        return "a variant record (not interpreted)";
    case KEL_EVENT_CUT: {
        char text[64];
        std::snprintf(text, sizeof text, "a record cut after %u of %d bytes", static_cast<unsigned>(event.recordBytes),
                      KEL_RECORD_BYTES);
        return text;
    }
    default:
        return "an entry of unknown kind";
    }
}

// One lost record takes the singular: "1 record lost: the host fell behind".
std::string LostText(uint64_t lost) {
    return std::to_string(lost) + (lost == 1 ? " record lost" : " records lost") + ": the host fell behind";
}

FeedEntry MakeFeedEntry(const KelEvent &event, const std::string &utcTime) {
    FeedEntry entry;
    entry.kind = event.kind == KEL_EVENT_VARIANT ? FeedEntry::Kind::Variant
                 : event.kind == KEL_EVENT_CUT   ? FeedEntry::Kind::Cut
                                                 : FeedEntry::Kind::Record;
    entry.sequence = event.sequence;
    entry.time = utcTime;
    entry.text = EntryText(event);
    // recordBytes is capped at KEL_RECORD_BYTES, so no more than one record's bytes are ever read.
    const uint32_t bytes = event.recordBytes <= uint32_t{KEL_RECORD_BYTES} ? event.recordBytes : uint32_t{KEL_RECORD_BYTES};
    entry.recordBytes = bytes;
    entry.record = RecordBytesText(event.record, bytes);
    // Only an interpreted record with the word flag fills address and values; variants and cuts
    // leave them empty.
    if (event.kind == KEL_EVENT_RECORD && (event.effect & KEL_EFFECT_WORD)) {
        entry.address = AddressOf(event);
        // The label is taken only from a record whose bytes all came.
        if (bytes == KEL_RECORD_BYTES)
            entry.label = RecordLabel(event.record);
        entry.before = event.before;
        entry.after = event.after;
    }
    // The clear and reset flags are taken from the effect for any kind.
    entry.cleared = (event.effect & KEL_EFFECT_CLEARED) != 0;
    entry.reset = (event.effect & KEL_EFFECT_RESET) != 0;
    return entry;
}

// The entry carries no record, address or effect; its words come from LostText.
FeedEntry MakeLostEntry(uint64_t firstMissing, uint64_t lost, const std::string &utcTime) {
    FeedEntry entry;
    entry.kind = FeedEntry::Kind::Lost;
    entry.sequence = firstMissing;
    entry.lost = lost;
    entry.time = utcTime;
    entry.text = LostText(lost);
    return entry;
}

} // namespace kelhost
