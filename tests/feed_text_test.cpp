// The words kelhost gives each entry of the driver's event feed, and the host's side of the
// ring: the order kept, and a step in the numbering turned into a loss of exactly that size.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/feed/event_ring.h"
#include "kelhost/feed/record_text.h"
#include "kelnf_line.h"

namespace kelhost {
namespace {

// A driver entry for a record given as text at its positions (1 to 85); blanks elsewhere.
KelEvent Entry(std::initializer_list<std::pair<int, const char *>> fields, uint8_t kind = KEL_EVENT_RECORD) {
    KelEvent event{};
    event.kind = kind;
    event.recordBytes = KEL_RECORD_BYTES;
    std::memset(event.record, ' ', sizeof event.record);
    for (const auto &[position, text] : fields)
        std::memcpy(event.record + position - 1, text, std::strlen(text));
    return event;
}

KelEvent WithWord(KelEvent event, uint8_t type, uint16_t index) {
    event.effect |= KEL_EFFECT_WORD;
    event.wordType = type;
    event.index = index;
    return event;
}

TEST(FeedText, EachEntryReadsAsThePanelMeantIt) {
    KelEvent cut = Entry({{KEL_RECORD_KEYWORD_AT, "ALARM:"}}, KEL_EVENT_CUT);
    cut.recordBytes = 52;
    KelEvent withControl = Entry({{1, "\x01"}, {KEL_RECORD_KEYWORD_AT, "NOTICE"}, {30, "door   open"}});
    const struct {
        KelEvent event;
        const char *text;
    } cases[] = {
        {WithWord(Entry({{KEL_RECORD_KEYWORD_AT, "ALARM:"}, {KEL_RECORD_KIND_AT, "MONITOR"},
                         {KEL_RECORD_LABEL_AT, "Stair 2 level 3"}, {KEL_RECORD_NUMBER_AT, "045"}}),
                  KEL_TAG_POINT, 45),
         "alarm 045 Stair 2 level 3"},
        {WithWord(Entry({{KEL_RECORD_KEYWORD_AT, "CLR TB"}, {KEL_RECORD_NUMBER_AT, "T05"}}), KEL_TAG_TROUBLE, 5),
         "trouble cleared T05"},
        {Entry({{KEL_RECORD_KEYWORD_AT, "ALARM:"}, {KEL_RECORD_LABEL_AT, "Lobby"}, {KEL_RECORD_NUMBER_AT, "ABC"}}),
         "alarm ABC Lobby"},
        {Entry({{KEL_RECORD_RESET_TEXT_AT, KEL_TEXT_SYSTEM_RESET}}), "system reset"},
        {Entry({{KEL_RECORD_NORMAL_TEXT_AT, KEL_TEXT_ALL_NORMAL}}), "all systems normal"},
        {withControl, "record: \\x01 NOTICE door open"},
        {Entry({{KEL_RECORD_VARIANT_AT, "\x07"}}, KEL_EVENT_VARIANT), "a variant record (not interpreted)"},
        {cut, "a record cut after 52 of 85 bytes"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(EntryText(c.event), c.text);
    EXPECT_EQ(LostText(1), "1 record lost: the host fell behind");
    EXPECT_EQ(LostText(4), "4 records lost: the host fell behind");
}

// The ring as the driver leaves it, entries 1, 2, 5 and 6 written and 3 and 4 skipped: taken in
// order, with one Lost entry of exactly two between them; after the end, a loss the numbering
// alone shows.
TEST(FeedText, TheHostsSideOfTheRingKeepsTheOrderAndNamesEachGap) {
    EventRing ring(4);
    KelEventRing *header = ring.ring();
    auto write = [&](uint64_t sequence, const char *point) {
        KelEvent &slot = KEL_EVENT_RING_ENTRIES(header)[header->written & 3];
        slot = WithWord(Entry({{KEL_RECORD_KEYWORD_AT, "ALARM:"}, {KEL_RECORD_NUMBER_AT, point}}), KEL_TAG_POINT,
                        static_cast<uint16_t>(std::stoi(point)));
        slot.sequence = sequence;
        header->sequence = sequence;
        ++header->written;
    };
    write(1, "001");
    write(2, "002");
    std::vector<FeedEntry> entries;
    ring.Take(entries);
    write(5, "005");
    write(6, "006");
    header->lost = 2;
    ring.Take(entries);
    header->sequence = 9; // 7 to 9 found no room, and nothing came after them
    ring.TakeTrailingLoss(entries);

    std::vector<std::string> seen;
    for (const FeedEntry &entry : entries)
        seen.push_back(std::to_string(entry.sequence) + " " + entry.text + " " + entry.address);
    EXPECT_EQ(seen, (std::vector<std::string>{"1 alarm 001 001", "2 alarm 002 002",
                                              "3 2 records lost: the host fell behind ",
                                              "5 alarm 005 005", "6 alarm 006 006",
                                              "7 3 records lost: the host fell behind "}));
    EXPECT_EQ(entries[2].kind, FeedEntry::Kind::Lost);
    EXPECT_EQ(entries[2].lost, 2u);
}

} // namespace
} // namespace kelhost
