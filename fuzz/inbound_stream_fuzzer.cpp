// The panel's side of the line, fuzzed: any bytes go through the receive thread's framing and
// the record interpretation, one frame at a time as the thread takes them. After every frame the
// status image and the instance record may show only what that frame is documented to change;
// the bit each keyword touches is worked out here from the host interface's bit table, apart
// from the driver's own tables.
//
// A host reads the event feed meanwhile (feed_host.h): the input chooses the first ring's size
// (2 to 256 entries, or none) and, through host calls on the line (kHostCall), when the host
// takes entries, detaches, attaches another ring or offers one the driver must refuse. Every
// entry is checked against the frame the line delivered, and a record's effect against the
// image.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/feed_host.h"
#include "fuzz/memory_line.h"
#include "image/status_image.h"
#include "instance/driver_instance.h"
#include "kelnf.h"
#include "kelnf_line.h"
#include "panel/event_feed.h"
#include "panel/frame_reader.h"
#include "serial/exact_transfer.h"

namespace kelnf::fuzz {
namespace {

// The image as a host would see it, read through the image's accessors.
struct Image {
    uint16_t points[kPointWords];
    uint16_t troubles[kTroubleWords];
    uint8_t G, R, C;
};

Image ReadImage(const StatusImage &image) {
    Image copy{};
    for (int32_t i = 0; i < kPointWords; ++i)
        copy.points[i] = PointRead(image, i);
    for (int32_t i = 0; i < kTroubleWords; ++i)
        copy.troubles[i] = TroubleRead(image, i);
    copy.G = RegisterRead(image.G);
    copy.R = RegisterRead(image.R);
    copy.C = RegisterRead(image.C);
    return copy;
}

// Most frames leave the image alone: byte for byte, C apart when asked.
bool SameImage(const StatusImage &a, const StatusImage &b, bool exceptC = false) {
    constexpr std::size_t c = offsetof(StatusImage, C);
    if (!exceptC)
        return std::memcmp(&a, &b, sizeof a) == 0;
    return std::memcmp(&a, &b, c) == 0 && std::memcmp(&a.C + 1, &b.C + 1, sizeof a - c - 1) == 0;
}

// The instance record apart from the record area rx[0..85] and the image's words and registers:
// none of it is a frame's to change.
constexpr std::size_t kRecordFrom = offsetof(DriverInstance, rx);
constexpr std::size_t kRecordEnd = kRecordFrom + KEL_FRAME_BYTES;
constexpr std::size_t kImageFrom = offsetof(DriverInstance, image);
constexpr std::size_t kImageEnd = kImageFrom + offsetof(StatusImage, C) + 1;

bool SameOutsideRecordAndImage(const DriverInstance &before, const DriverInstance &instance) {
    const auto *was = reinterpret_cast<const unsigned char *>(&before);
    const auto *now = reinterpret_cast<const unsigned char *>(&instance);
    return std::memcmp(was, now, kRecordFrom) == 0 &&
           std::memcmp(was + kRecordEnd, now + kRecordEnd, kImageFrom - kRecordEnd) == 0 &&
           std::memcmp(was + kImageEnd, now + kImageEnd, sizeof(DriverInstance) - kImageEnd) == 0;
}

// What a keyword reports: which condition, whether its acknowledgement, and whether the record
// sets or clears it.
enum class Condition { Alarm, Trouble, PreAlarm };
enum class Change { Set, Clear };

struct Meaning {
    const char *keyword; // its first KEL_RECORD_KEYWORD_WIDTH characters count
    Condition condition;
    bool acknowledgement;
    Change change;
};

constexpr Meaning kMeanings[] = {
    {KEL_KEYWORD_ALARM, Condition::Alarm, false, Change::Set},
    {KEL_KEYWORD_ACK_ALARM, Condition::Alarm, true, Change::Set},
    {KEL_KEYWORD_CLEAR_ALARM, Condition::Alarm, false, Change::Clear},
    {KEL_KEYWORD_CLEAR_ACK_ALARM, Condition::Alarm, true, Change::Clear},
    {KEL_KEYWORD_TROUBLE, Condition::Trouble, false, Change::Set},
    {KEL_KEYWORD_ACK_TROUBLE, Condition::Trouble, true, Change::Set},
    {KEL_KEYWORD_CLEAR_TROUBLE, Condition::Trouble, false, Change::Clear},
    {KEL_KEYWORD_CLEAR_ACK_TROUBLE, Condition::Trouble, true, Change::Clear},
    {KEL_KEYWORD_PRE_ALARM, Condition::PreAlarm, false, Change::Set},
};

bool FieldIs(const uint8_t *record, int position, const char *text, std::size_t width) {
    return std::memcmp(record + position, text, width) == 0;
}

bool FieldIs(const uint8_t *record, int position, const char *text) {
    return FieldIs(record, position, text, std::strlen(text));
}

const Meaning *MeaningOf(const uint8_t *record) {
    for (const Meaning &meaning : kMeanings) {
        if (FieldIs(record, KEL_RECORD_KEYWORD_AT, meaning.keyword, KEL_RECORD_KEYWORD_WIDTH))
            return &meaning;
    }
    return nullptr;
}

enum class Kind { Monitor, Control, Other };

Kind KindOf(const uint8_t *record) {
    if (FieldIs(record, KEL_RECORD_KIND_AT, KEL_KIND_MONITOR))
        return Kind::Monitor;
    if (FieldIs(record, KEL_RECORD_KIND_AT, KEL_KIND_CONTROL))
        return Kind::Control;
    return Kind::Other;
}

// The point word bit for a condition on a point of this kind (kelnf.h, KelPointBit): alarms have
// a monitor bit and one for every other kind; troubles one each for monitor, control and the
// rest; the pre-alarm status one for all.
uint16_t PointBit(Condition condition, bool acknowledgement, Kind kind) {
    switch (condition) {
    case Condition::Alarm:
        if (kind == Kind::Monitor)
            return acknowledgement ? KEL_POINT_MONITOR_ALARM_ACKED : KEL_POINT_MONITOR_ALARM;
        return acknowledgement ? KEL_POINT_ALARM_ACKED : KEL_POINT_ALARM;
    case Condition::Trouble:
        if (kind == Kind::Monitor)
            return acknowledgement ? KEL_POINT_MONITOR_TROUBLE_ACKED : KEL_POINT_MONITOR_TROUBLE;
        if (kind == Kind::Control)
            return acknowledgement ? KEL_POINT_CONTROL_TROUBLE_ACKED : KEL_POINT_CONTROL_TROUBLE;
        return acknowledgement ? KEL_POINT_TROUBLE_ACKED : KEL_POINT_TROUBLE;
    case Condition::PreAlarm:
        return KEL_POINT_PRE_ALARM;
    }
    return 0;
}

uint16_t TroubleBit(bool acknowledgement) { return acknowledgement ? KEL_TROUBLE_ACKED : KEL_TROUBLE_ACTIVE; }

bool IsDigit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

int Digits(const uint8_t *digits, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i)
        value = value * 10 + (digits[i] - '0');
    return value;
}

// The number field in its documented forms: "123" names point 123, "T05" trouble entry 5.
// Other text in the field is read leniently by the driver; there the general rules still hold.
bool DocumentedPoint(const uint8_t *record, int *index) {
    const uint8_t *field = record + KEL_RECORD_NUMBER_AT;
    if (!IsDigit(field[0]) || !IsDigit(field[1]) || !IsDigit(field[2]))
        return false;
    *index = Digits(field, 3);
    return true;
}

bool DocumentedTroubleEntry(const uint8_t *record, int *index) {
    const uint8_t *field = record + KEL_RECORD_NUMBER_AT;
    if (field[0] != KEL_RECORD_TROUBLE_MARK || !IsDigit(field[1]) || !IsDigit(field[2]))
        return false;
    *index = Digits(field + 1, 2);
    return true;
}

// In any form, the number is one the record spells: a run of digits, no longer than the field,
// from the field's start to the record's last position and not past it.
bool SpelledInRecord(const uint8_t *record, int from, int width, int index) {
    for (int start = from; start <= KEL_RECORD_BYTES; ++start) {
        int value = 0;
        for (int at = start; at <= KEL_RECORD_BYTES && at < start + width && IsDigit(record[at]); ++at) {
            value = value * 10 + (record[at] - '0');
            if (value == index)
                return true;
        }
    }
    return false;
}

bool OnlyThese(uint16_t before, uint16_t now, uint16_t bits, Change change) {
    const auto moved = static_cast<uint16_t>(before ^ now);
    if ((moved & ~bits) != 0)
        return false;
    return change == Change::Set ? (now & moved) == moved : (before & moved) == moved;
}

uint16_t Applied(uint16_t word, uint16_t bit, Change change) {
    return change == Change::Set ? static_cast<uint16_t>(word | bit) : static_cast<uint16_t>(word & ~bit);
}

// A whole event record, other than the variant, after interpretation.
void CheckRecord(const uint8_t *record, const Image &before, const Image &now) {
    FUZZ_REQUIRE(now.C == 1);
    const bool reset = FieldIs(record, KEL_RECORD_RESET_TEXT_AT, KEL_TEXT_SYSTEM_RESET);
    FUZZ_REQUIRE(now.R == (reset ? 1 : before.R));
    // No record reaches the word past the last point.
    FUZZ_REQUIRE(now.points[KEL_POINT_COUNT] == before.points[KEL_POINT_COUNT]);

    if (FieldIs(record, KEL_RECORD_NORMAL_TEXT_AT, KEL_TEXT_ALL_NORMAL)) {
        for (int i = 0; i < KEL_POINT_COUNT; ++i)
            FUZZ_REQUIRE(now.points[i] == 0);
        for (int i = 0; i < kTroubleWords; ++i)
            FUZZ_REQUIRE(now.troubles[i] == 0);
        FUZZ_REQUIRE(now.G == 0);
        return;
    }
    FUZZ_REQUIRE(now.G == before.G);

    int changedPoints = 0, changedTroubles = 0, changedAt = -1;
    for (int i = 0; i < kPointWords; ++i) {
        if (now.points[i] != before.points[i]) {
            ++changedPoints;
            changedAt = i;
        }
    }
    for (int i = 0; i < kTroubleWords; ++i) {
        if (now.troubles[i] != before.troubles[i]) {
            ++changedTroubles;
            changedAt = i;
        }
    }
    FUZZ_REQUIRE(changedPoints + changedTroubles <= 1);

    const Meaning *meaning = MeaningOf(record);
    if (meaning == nullptr) {
        FUZZ_REQUIRE(changedPoints + changedTroubles == 0);
        return;
    }
    // The trouble mark names a trouble entry, never a point; only trouble keywords take it.
    const bool marked = record[KEL_RECORD_NUMBER_AT] == KEL_RECORD_TROUBLE_MARK;
    const bool toEntry = marked && meaning->condition == Condition::Trouble;
    FUZZ_REQUIRE(changedPoints == 0 || !marked);
    FUZZ_REQUIRE(changedTroubles == 0 || toEntry);

    const uint16_t bit = toEntry ? TroubleBit(meaning->acknowledgement)
                                 : PointBit(meaning->condition, meaning->acknowledgement, KindOf(record));
    if (changedPoints == 1) {
        FUZZ_REQUIRE(OnlyThese(before.points[changedAt], now.points[changedAt], bit, meaning->change));
        FUZZ_REQUIRE(SpelledInRecord(record, KEL_RECORD_NUMBER_AT, KEL_RECORD_NUMBER_WIDTH, changedAt));
    }
    if (changedTroubles == 1) {
        FUZZ_REQUIRE(OnlyThese(before.troubles[changedAt], now.troubles[changedAt], bit, meaning->change));
        FUZZ_REQUIRE(SpelledInRecord(record, KEL_RECORD_TROUBLE_NUMBER_AT, KEL_RECORD_TROUBLE_NUMBER_WIDTH,
                                     changedAt));
    }

    int index = 0;
    if (toEntry && DocumentedTroubleEntry(record, &index))
        FUZZ_REQUIRE(now.troubles[index] == Applied(before.troubles[index], bit, meaning->change));
    else if (!toEntry && DocumentedPoint(record, &index))
        FUZZ_REQUIRE(now.points[index] == Applied(before.points[index], bit, meaning->change));
}

// The word a record changed, if one did: its type and index.
bool ChangedWord(const Image &before, const Image &now, uint8_t *type, int *index) {
    for (int i = 0; i < kPointWords; ++i) {
        if (now.points[i] != before.points[i]) {
            *type = KEL_TAG_POINT;
            *index = i;
            return true;
        }
    }
    for (int i = 0; i < kTroubleWords; ++i) {
        if (now.troubles[i] != before.troubles[i]) {
            *type = KEL_TAG_TROUBLE;
            *index = i;
            return true;
        }
    }
    return false;
}

// A whole record's feed entry: its effect says what the record did to the image. The word is
// named whenever the record's keyword reaches one in the table, changed or already so, with
// its value before and the value the keyword's bit gives it.
void CheckEffect(const KelEvent &entry, const uint8_t *record, const Image &before, const Image &now) {
    const bool cleared = FieldIs(record, KEL_RECORD_NORMAL_TEXT_AT, KEL_TEXT_ALL_NORMAL);
    const bool reset = FieldIs(record, KEL_RECORD_RESET_TEXT_AT, KEL_TEXT_SYSTEM_RESET);
    FUZZ_REQUIRE((entry.effect & ~(KEL_EFFECT_WORD | KEL_EFFECT_CLEARED | KEL_EFFECT_RESET)) == 0);
    FUZZ_REQUIRE(((entry.effect & KEL_EFFECT_CLEARED) != 0) == cleared);
    FUZZ_REQUIRE(((entry.effect & KEL_EFFECT_RESET) != 0) == reset);

    uint8_t changedType = 0;
    int changedAt = -1;
    const bool changed = !cleared && ChangedWord(before, now, &changedType, &changedAt);
    const Meaning *meaning = MeaningOf(record);
    const bool toEntry = meaning != nullptr && meaning->condition == Condition::Trouble &&
                         record[KEL_RECORD_NUMBER_AT] == KEL_RECORD_TROUBLE_MARK;
    int documented = -1;
    const bool isDocumented = meaning != nullptr && (toEntry ? DocumentedTroubleEntry(record, &documented)
                                                             : DocumentedPoint(record, &documented));

    if ((entry.effect & KEL_EFFECT_WORD) == 0) {
        FUZZ_REQUIRE(entry.wordType == 0 && entry.index == 0 && entry.before == 0 && entry.after == 0);
        FUZZ_REQUIRE(!changed && !isDocumented);
        return;
    }
    FUZZ_REQUIRE(meaning != nullptr);
    FUZZ_REQUIRE(entry.wordType == (toEntry ? KEL_TAG_TROUBLE : KEL_TAG_POINT));
    FUZZ_REQUIRE(entry.index < (toEntry ? KEL_TROUBLE_COUNT : KEL_POINT_COUNT));
    FUZZ_REQUIRE(!isDocumented || entry.index == documented);
    FUZZ_REQUIRE(!changed || (changedType == entry.wordType && changedAt == entry.index));
    const uint16_t was = toEntry ? before.troubles[entry.index] : before.points[entry.index];
    const uint16_t bit = toEntry ? TroubleBit(meaning->acknowledgement)
                                 : PointBit(meaning->condition, meaning->acknowledgement, KindOf(record));
    FUZZ_REQUIRE(entry.before == was);
    FUZZ_REQUIRE(entry.after == Applied(was, bit, meaning->change));
    if (!cleared)
        FUZZ_REQUIRE(entry.after == (toEntry ? now.troubles[entry.index] : now.points[entry.index]));
}

// One frame: what the memory line delivered and took, and what changed in the instance; the
// frame's feed entry, when the feed wrote one.
void CheckFrame(const DriverInstance &before, const DriverInstance &instance, const MemoryLine &line,
                const KelEvent *entry) {
    const uint8_t *frame = line.Delivered();
    const std::size_t length = line.DeliveredCount();
    FUZZ_REQUIRE(length >= 1); // input was waiting, so the frame byte is read
    FUZZ_REQUIRE(SameOutsideRecordAndImage(before, instance));

    const bool poll = frame[0] == KEL_LINE_POLL;
    const bool escape = frame[0] == KEL_LINE_ESCAPE;
    const bool whole = escape && length >= KEL_FRAME_BYTES;
    const bool variant = whole && frame[KEL_RECORD_VARIANT_AT] == KEL_RECORD_VARIANT_MARK;

    // A frame reads no further than its end: one byte, a record, or a variant and its trailer.
    FUZZ_REQUIRE(length <=
                 (escape ? KEL_FRAME_BYTES + (variant ? KEL_RECORD_VARIANT_TRAILER_BYTES : 0) : 1u));

    // A poll, and nothing else, is answered, with the poll reply.
    if (poll)
        FUZZ_REQUIRE(line.WrittenCount() == KEL_COMMAND_BYTES &&
                     std::memcmp(line.Written(), KEL_COMMAND_POLL_REPLY, KEL_COMMAND_BYTES) == 0);
    else
        FUZZ_REQUIRE(line.WrittenCount() == 0);

    if (poll) {
        FUZZ_REQUIRE(RegisterRead(instance.image.C) == 1);
        FUZZ_REQUIRE(SameImage(before.image, instance.image, true));
        return;
    }
    // Stray bytes, records cut short and the variant change nothing.
    if (!whole || variant) {
        FUZZ_REQUIRE(SameImage(before.image, instance.image));
        return;
    }
    FUZZ_REQUIRE(std::memcmp(instance.rx, frame, KEL_FRAME_BYTES) == 0);
    const Image was = ReadImage(before.image);
    const Image now = ReadImage(instance.image);
    CheckRecord(frame, was, now);
    if (entry != nullptr)
        CheckEffect(*entry, frame, was, now);
}

// A channel in use: every field filled, an image with bits set throughout, R and C clear, and
// the memory line as its port, the event feed reset as a start resets it. The receive buffer
// holds digits, so a number read from past the record's end shows in the image.
void Prepare(DriverInstance &instance, platform::CommHandle port) {
    std::memset(&instance, 0x5A, sizeof instance);
    std::memset(instance.rx, '7', sizeof instance.rx);
    StorePort(instance, port);
    ResetEventFeed(instance);
    for (int32_t i = 0; i < kPointWords; ++i) {
        PointClear(instance.image, i, 0xFFFF);
        PointSet(instance.image, i,
                 static_cast<uint16_t>(((static_cast<uint32_t>(i) * 2654435761u) >> 20) & 0x07FF));
    }
    for (int32_t i = 0; i < kTroubleWords; ++i) {
        TroubleClear(instance.image, i, 0xFFFF);
        TroubleSet(instance.image, i, static_cast<uint16_t>(i % 4));
    }
    RegisterWrite(instance.image.G, KEL_SUMMARY_ALARM | KEL_SUMMARY_TROUBLE);
    RegisterWrite(instance.image.R, 0);
    RegisterWrite(instance.image.C, 0);
}

} // namespace
} // namespace kelnf::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace kelnf;
    using namespace kelnf::fuzz;
    static MemoryLine line;
    static DriverInstance instance;
    static DriverInstance before;
    static FeedHost host;

    line.Reset(data, size);
    Prepare(instance, line.Open());
    // The first ring: none, or 2 to 256 entries, as the input falls.
    const uint32_t firstRing = static_cast<uint32_t>((size + (size != 0 ? data[0] : 0)) % 9);
    host.Begin(instance, firstRing == 0 ? 0 : 2u << (firstRing - 1));
    while (!line.Exhausted()) {
        if (line.AtHostCall()) {
            host.HostCall(line.TakeHostCall());
            continue;
        }
        const std::size_t at = line.Position();
        std::memcpy(&before, &instance, sizeof instance);
        line.Forget();
        // The receive thread's pass: a frame only when input waits.
        if (BytesWaiting(CurrentPort(instance)) == 0) {
            FUZZ_REQUIRE(line.Position() > at); // only a pause is a quiet line here
            FUZZ_REQUIRE(std::memcmp(&before, &instance, sizeof instance) == 0);
            continue;
        }
        ReceiveFrame(instance);
        FUZZ_REQUIRE(line.Position() > at);
        CheckFrame(before, instance, line, host.AfterFrame(line));
    }
    host.End();
    return 0;
}
