// Event records from the panel turned into status image changes: keywords by device kind,
// trouble entries, number reading, "ALL SYSTEMS NORMAL" and "SYSTEM RESET".
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/record_builder.h"

namespace kelnf::test {
namespace {

std::vector<unsigned char> WordsOf(const StatusImage &image) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&image);
    return {bytes, bytes + offsetof(StatusImage, G)};
}

// One row gives the keyword and kind field text, the word's value before the record, and the value
// expected after it.
struct KeywordCase {
    const char *keyword;
    const char *kind;
    uint16_t before;
    uint16_t after;
};

TEST(RecordInterpretation, KeywordsChangeThePointWordByDeviceKind) {
    // Each row starts from a zeroed instance with point 17 set to before and a record numbered
    // "017". For example, CLR AL on MONITOR turns 0x0042 into 0x0040. "alarm:" changes nothing,
    // and "ALARM:" with kind "monitor" acts like CONTROL, so both fields are matched with their
    // case as given.
    const KeywordCase cases[] = {
        {"ALARM:", "MONITOR", 0x0000, 0x0002}, {"ALARM:", "CONTROL", 0x0000, 0x0001},
        {"ALARM:", "DETECTR", 0x0000, 0x0001}, {"ACK AL", "MONITOR", 0x0000, 0x0040},
        {"ACK AL", "CONTROL", 0x0000, 0x0020}, {"ACK AL", "PULL ST", 0x0000, 0x0020},
        {"CLR AL", "MONITOR", 0x0042, 0x0040}, {"CLR AL", "CONTROL", 0xFFFF, 0xFFFE},
        {"CLR AL", "       ", 0xFFFF, 0xFFFE}, {"ACL AL", "MONITOR", 0xFFFF, 0xFFBF},
        {"ACL AL", "CONTROL", 0xFFFF, 0xFFDF}, {"ACL AL", "SMOKE  ", 0xFFFF, 0xFFDF},
        {"TROUBL", "MONITOR", 0x0000, 0x0008}, {"TROUBL", "CONTROL", 0x0000, 0x0010},
        {"TROUBL", "SMOKE  ", 0x0000, 0x0004}, {"ACK TB", "MONITOR", 0x0000, 0x0100},
        {"ACK TB", "CONTROL", 0x0000, 0x0200}, {"ACK TB", "HEAT   ", 0x0000, 0x0080},
        {"CLR TB", "MONITOR", 0xFFFF, 0xFFF7}, {"CLR TB", "CONTROL", 0x0610, 0x0600},
        {"CLR TB", "HEAT   ", 0xFFFF, 0xFFFB}, {"ACL TB", "MONITOR", 0xFFFF, 0xFEFF},
        {"ACL TB", "CONTROL", 0x0610, 0x0410}, {"ACL TB", "HEAT   ", 0xFFFF, 0xFF7F},
        {"STATUS", "MONITOR", 0x0000, 0x0400}, {"STATUS", "CONTROL", 0x0001, 0x0401},
        {"STATUS", "HEAT   ", 0x0000, 0x0400}, {"alarm:", "MONITOR", 0x0000, 0x0000},
        {"ALARM:", "monitor", 0x0000, 0x0001}, {"ALARM ", "MONITOR", 0x0000, 0x0000},
        {"TROUBLE", "MONITOR", 0x0000, 0x0008}, // only the first six characters are the keyword
        {"STATUS PRE", "CONTROL", 0x0000, 0x0400},
    };
    for (const KeywordCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.keyword << " " << c.kind);
        auto instance = ZeroedInstance();
        PointSet(instance->image, 17, c.before);
        RecordBuilder(*instance).Keyword(c.keyword).Kind(c.kind).Number("017").Interpret();
        EXPECT_EQ(PointRead(instance->image, 17), c.after);
        // Every row counts as activity, including those that leave the word unchanged.
        EXPECT_EQ(instance->image.C, 1);
    }
}

// What the event feed reports of a record: the word it named with the word before and after,
// the clear and the reset; a number outside the table names no word.
TEST(RecordInterpretation, TheEffectNamesTheWordItsValuesAndTheWholeImageChanges) {
    struct EffectCase {
        const char *what;
        const char *keyword;
        const char *number;
        bool allNormal, systemReset;
        uint8_t effect, wordType;
        uint16_t index, before, after;
    };
    // A clear of a bit that was not set still names word 17, with before equal to after. T99
    // together with the normal text reports both the word and the clear. A blank record with the
    // reset text reports only the reset. An unreadable number, a negative number or an unknown
    // keyword leaves every field zero.
    const EffectCase cases[] = {
        {"alarm on a set word", "ALARM:", "017", false, false, KEL_EFFECT_WORD, KEL_TAG_POINT, 17, 0x0400, 0x0401},
        {"clear of a bit not set", "CLR AL", "017", false, false, KEL_EFFECT_WORD, KEL_TAG_POINT, 17, 0x0400, 0x0400},
        {"trouble entry, then the clear", "TROUBL", "T99", true, false, KEL_EFFECT_WORD | KEL_EFFECT_CLEARED,
         KEL_TAG_TROUBLE, 99, 0x0000, 0x0001},
        {"no number", "ALARM:", "ABC", false, false, 0, 0, 0, 0, 0},
        {"a negative number", "ALARM:", "-05", false, false, 0, 0, 0, 0, 0},
        {"reset", "      ", "   ", false, true, KEL_EFFECT_RESET, 0, 0, 0, 0},
        {"nothing known", "HELLO ", "017", false, false, 0, 0, 0, 0, 0},
    };
    for (const EffectCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto instance = ZeroedInstance();
        // Presetting 0x0400 makes the before value visible and lets an alarm show as 0x0401.
        PointSet(instance->image, 17, 0x0400);
        RecordBuilder record(*instance);
        record.Keyword(c.keyword).Number(c.number);
        if (c.allNormal)
            record.AllNormal();
        if (c.systemReset)
            record.SystemReset();
        const RecordEffect effect = record.Interpret();
        EXPECT_EQ(effect.effect, c.effect);
        EXPECT_EQ(effect.wordType, c.wordType);
        EXPECT_EQ(effect.index, c.index);
        EXPECT_EQ(effect.before, c.before);
        EXPECT_EQ(effect.after, c.after);
    }
}

// With the trouble keywords, "T07" changes trouble entry 7, not point 7. Point 7 is preset to
// 0x00F0 so any stray change to it shows. CLR AL expects the trouble word to stay 0xFFFF.
TEST(RecordInterpretation, TroubleMarkerNamesATroubleEntry) {
    const KeywordCase cases[] = {
        {"TROUBL", "MONITOR", 0x0000, 0x0001}, {"ACK TB", "CONTROL", 0x0000, 0x0002},
        {"CLR TB", "SMOKE  ", 0xFFFF, 0xFFFE}, {"ACL TB", "MONITOR", 0xFFFF, 0xFFFD},
        // The alarm and status keywords do not look for the marker: "T07" is then no number.
        {"ALARM:", "MONITOR", 0x0000, 0x0000}, {"ACK AL", "MONITOR", 0x0000, 0x0000},
        {"STATUS", "MONITOR", 0x0000, 0x0000}, {"CLR AL", "MONITOR", 0xFFFF, 0xFFFF},
    };
    for (const KeywordCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.keyword << " " << c.kind);
        auto instance = ZeroedInstance();
        TroubleSet(instance->image, 7, c.before);
        PointSet(instance->image, 7, 0x00F0);
        const auto pointsBefore = PointRead(instance->image, 7);
        RecordBuilder(*instance).Keyword(c.keyword).Kind(c.kind).Number("T07").Interpret();
        EXPECT_EQ(TroubleRead(instance->image, 7), c.after);
        EXPECT_EQ(PointRead(instance->image, 7), pointsBefore) << "point words are left alone";
        EXPECT_EQ(instance->image.C, 1);
    }
}

struct NumberCase {
    std::string field; // from position 81 to at most 85
    int32_t index;     // -1: no word changes
};

// Leading blanks, including tab, newline, vertical tab, form feed and carriage return, are
// skipped, and one sign is allowed. Digits stop at the first non-digit: " 17x" gives 17 and "1 2"
// gives 1. "1234" gives 123, while " 175" gives 175. "-0" reads as zero, but any other negative
// value, like "-05", names no word.
TEST(RecordInterpretation, PointNumbersAreReadLikeABoundedDecimalConversion) {
    const NumberCase cases[] = {
        {" 17x", 17},           {" 175", 175},           {"123", 123},      {"1234", 123},
        {"007", 7},             {"9", 9},                {"  5  ", 5},      {"\t 42", 42},
        {"\n\v\f\r9", 9},       {"    9", 9},            {"+12", 12},       {"+1", 1},
        {"-0", 0},              {"-00", 0},              {"-05", -1},       {"-1", -1},
        {"abc", -1},            {"-", -1},               {"+x", -1},        {"- 1", -1},
        {"", -1},               {"x12", -1},             {"1 2", 1},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.field));
        auto instance = ZeroedInstance();
        RecordBuilder(*instance).Keyword("ALARM:").Kind("CONTROL").Number(c.field).Interpret();
        auto expected = ZeroedInstance();
        // Only a non-negative index expects a word. Comparing the whole word area fails if any
        // other word changed.
        if (c.index >= 0)
            PointSet(expected->image, c.index, KEL_POINT_ALARM);
        EXPECT_EQ(WordsOf(instance->image), WordsOf(expected->image));
        EXPECT_EQ(instance->image.C, 1) << "any record counts as activity";
    }
}

// After the T, two characters are taken: "T123" gives 12 and "T5" gives 5. Blanks after the marker
// are skipped ("T  12" still gives 12), a plus sign is allowed, and a minus or letters name no
// entry.
TEST(RecordInterpretation, TroubleNumbersTakeTwoCharacters) {
    const NumberCase cases[] = {
        {"T07", 7}, {"T99", 99}, {"T00", 0}, {"T123", 12}, {"T 7", 7}, {"T  12", 12},
        {"T5", 5},  {"T-1", -1}, {"T+3", 3}, {"Tab", -1},  {"T", -1},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.field);
        auto instance = ZeroedInstance();
        RecordBuilder(*instance).Keyword("TROUBL").Kind("MONITOR").Number(c.field).Interpret();
        auto expected = ZeroedInstance();
        if (c.index >= 0)
            TroubleSet(expected->image, c.index, KEL_TROUBLE_ACTIVE);
        EXPECT_EQ(WordsOf(instance->image), WordsOf(expected->image));
    }
}

// Every byte of the receive buffer after the record is '7'. The blank number field must still name
// no word, so reading past the record would show up as a changed word.
TEST(RecordInterpretation, NeverReadsBeyondTheRecord) {
    auto instance = ZeroedInstance();
    std::memset(instance->rx, '7', sizeof instance->rx); // digits everywhere after the record
    RecordBuilder(*instance).Keyword("ALARM:").Kind("MONITOR").Number("     ").Interpret();
    auto expected = ZeroedInstance();
    EXPECT_EQ(WordsOf(instance->image), WordsOf(expected->image));
}

// Starting from an image filled with 0xFF, the normal text zeroes points 0 to 999 and trouble
// entries 0 to 99, and clears G. Point word 1000 stays 0xFFFF, R keeps 0x05 and C becomes 1. The
// three numbers cover a point and two trouble entries.
TEST(RecordInterpretation, AllSystemsNormalClearsTheImageAfterTheKeywordsChange) {
    for (const char *number : {"017", "T99", "T05"}) {
        SCOPED_TRACE(number);
        auto instance = ZeroedInstance();
        StatusImage &image = instance->image;
        std::memset(&image, 0xFF, sizeof image);
        image.R = 0x05;
        image.C = 0x00;
        RecordBuilder(*instance).Keyword("TROUBL").Kind("MONITOR").Number(number).AllNormal().Interpret();
        for (int32_t index = 0; index < 1000; ++index)
            ASSERT_EQ(PointRead(image, index), 0) << index;
        for (int32_t index = 0; index < 100; ++index)
            ASSERT_EQ(TroubleRead(image, index), 0) << "T" << index;
        EXPECT_EQ(PointRead(image, 1000), 0xFFFF);
        EXPECT_EQ(image.G, 0);
        EXPECT_EQ(image.R, 0x05);
        EXPECT_EQ(image.C, 1);
    }
}

// The reset text is placed at position 4 over the keyword. Only R and C change: point 3 keeps
// 0x0003 even though the record names it.
TEST(RecordInterpretation, SystemResetSetsROnly) {
    auto instance = ZeroedInstance();
    PointSet(instance->image, 3, 0x0003);
    const auto before = WordsOf(instance->image);
    RecordBuilder(*instance).At(4, "TEST").SystemReset().Number("003").Interpret();
    EXPECT_EQ(instance->image.R, 1);
    EXPECT_EQ(instance->image.C, 1);
    EXPECT_EQ(WordsOf(instance->image), before);
}

// "ALARM!" differs from "ALARM:" only in its sixth character and still matches nothing. The words,
// G and R stay as they were.
TEST(RecordInterpretation, RecordMatchingNothingSetsOnlyC) {
    for (const char *keyword : {"      ", "SYSTEM", "ALARM!", "EVENT:"}) {
        SCOPED_TRACE(keyword);
        auto instance = ZeroedInstance();
        PointSet(instance->image, 17, 0x0001);
        instance->image.G = 0x03;
        const auto before = WordsOf(instance->image);
        RecordBuilder(*instance).Keyword(keyword).Kind("MONITOR").Number("017").Interpret();
        EXPECT_EQ(WordsOf(instance->image), before);
        EXPECT_EQ(instance->image.G, 0x03);
        EXPECT_EQ(instance->image.R, 0);
        EXPECT_EQ(instance->image.C, 1);
    }
}

// Whatever arrives on the line, a record changes at most one word (or clears the image) and
// leaves the receive buffer as it was. Records are drawn from the fields' own vocabulary so
// that keywords, kinds, markers and numbers meet in every combination.
TEST(RecordInterpretation, ArbitraryRecordsChangeAtMostOneWord) {
    const char *const keywords[] = {"ALARM:", "ACK AL", "CLR AL", "ACL AL", "TROUBL",
                                    "ACK TB", "CLR TB", "ACL TB", "STATUS", "XYZZY!"};
    const char *const kinds[] = {"MONITOR", "CONTROL", "SMOKE  ", "monitor"};
    const char numberBytes[] = {'0', '5', '9', 'T', ' ', '\t', '-', '+', 'x', '\0', '\xFF'};
    // A fixed seed makes every trial repeatable, so the trial number in a failure identifies the
    // record.
    std::mt19937 random(20261211);
    for (int trial = 0; trial < 20000; ++trial) {
        auto instance = ZeroedInstance();
        // Every word starts as 0x5555, so any set or cleared bit shows as a change.
        std::memset(&instance->image, 0x55, sizeof instance->image);
        // Random bytes throughout the receive buffer stand in for whatever the line left outside
        // the fields.
        for (auto &byte : instance->rx)
            byte = static_cast<uint8_t>(random());
        RecordBuilder record(*instance);
        record.Keyword(keywords[random() % 10]).Kind(kinds[random() % 4]);
        // Overwrites each position from KEL_RECORD_NUMBER_AT through KEL_RECORD_BYTES with bytes
        // from the number vocabulary, including NUL and 0xFF.
        for (int position = KEL_RECORD_NUMBER_AT; position <= KEL_RECORD_BYTES; ++position)
            instance->rx[position] = static_cast<uint8_t>(numberBytes[random() % sizeof numberBytes]);
        const bool normal = random() % 8 == 0;
        if (normal)
            record.AllNormal();
        const std::vector<uint8_t> rxBefore(std::begin(instance->rx), std::end(instance->rx));
        const std::vector<unsigned char> wordsBefore = WordsOf(instance->image);

        record.Interpret();

        // Interpretation must not write to the receive buffer.
        ASSERT_EQ(std::vector<uint8_t>(std::begin(instance->rx), std::end(instance->rx)), rxBefore);
        ASSERT_EQ(instance->image.C, 1);
        // The normal text clears many words at once, so the one-word limit is checked only for
        // other records.
        if (normal)
            continue;
        const std::vector<unsigned char> wordsAfter = WordsOf(instance->image);
        int changedWords = 0;
        // Compares the word area two bytes at a time and counts each differing word once.
        for (std::size_t at = 0; at < wordsAfter.size(); at += 2)
            changedWords += wordsAfter[at] != wordsBefore[at] || wordsAfter[at + 1] != wordsBefore[at + 1];
        ASSERT_LE(changedWords, 1) << "trial " << trial;
        // Point word 1000 lies beyond the numbers any record can name, so it must keep its fill
        // value.
        ASSERT_EQ(PointRead(instance->image, 1000), 0x5555) << "no record reaches point word 1000";
    }
}

} // namespace
} // namespace kelnf::test
