// Operations 5 and 7 by type code and index, against host-owned instance memory.
#include <cstring>
#include <initializer_list>

#include <gtest/gtest.h>

#include "support/driver_library.h"

namespace kelnf::test {
namespace {

// Point and trouble words keep only the written low byte and OR it into what they hold. Writing
// 0x1242 gives 0x42, then 0x01 makes it 0x43, and writing 0 leaves 0x43.
TEST(TagAccess, PointAndTroubleWritesOrInTheLowByteOnly) {
    HostInstance instance;
    WriteAddress(instance, "123", 0x1242);
    EXPECT_EQ(ReadAddress(instance, "123"), 0x0042);
    WriteAddress(instance, "123", 0x0001);
    EXPECT_EQ(ReadAddress(instance, "123"), 0x0043) << "bits accumulate";
    WriteAddress(instance, "123", 0x0000);
    EXPECT_EQ(ReadAddress(instance, "123"), 0x0043) << "a write never clears";

    WriteAddress(instance, "T05", 0xFF03);
    EXPECT_EQ(ReadAddress(instance, "T05"), 0x0003);
    // T99 is written as a valid trouble index, while T04, the neighbour of T05, and point 124 must
    // stay zero.
    WriteAddress(instance, "T99", 0x0001);
    EXPECT_EQ(ReadAddress(instance, "T99"), 0x0001);
    EXPECT_EQ(ReadAddress(instance, "124"), 0) << "neighbours untouched";
    EXPECT_EQ(ReadAddress(instance, "T04"), 0);
}

TEST(TagAccess, IndexesOutsideTheTablesReadZeroAndWriteNothing) {
    HostInstance instance;
    // Point word 1000 has no address but a TagAccess may carry its index.
    ASSERT_EQ(WriteValue(instance, KEL_TAG_POINT, 1000, 0x11), KEL_RESULT_DONE);
    uint16_t value = 0xFFFF;
    ASSERT_EQ(ReadValue(instance, KEL_TAG_POINT, 1000, &value), KEL_RESULT_DONE);
    EXPECT_EQ(value, 0x11);

    const struct {
        int32_t type;
        int32_t index;
    } outside[] = {{KEL_TAG_POINT, 1001}, {KEL_TAG_POINT, -1}, {KEL_TAG_POINT, INT32_MIN},
                   {KEL_TAG_TROUBLE, 100}, {KEL_TAG_TROUBLE, -1}, {KEL_TAG_TROUBLE, INT32_MAX}};
    for (const auto &tag : outside) {
        SCOPED_TRACE(::testing::Message() << tag.type << "/" << tag.index);
        // Comparing the whole instance image before and after shows that an out-of-range write
        // changes no byte anywhere, not just at its index.
        const auto before = instance.Bytes();
        EXPECT_EQ(WriteValue(instance, tag.type, tag.index, 0xFF), KEL_RESULT_DONE);
        EXPECT_EQ(instance.Bytes(), before);
        // The value is reset to 0xFFFF each time, so a read that left it alone could not pass as
        // zero.
        value = 0xFFFF;
        EXPECT_EQ(ReadValue(instance, tag.type, tag.index, &value), KEL_RESULT_DONE);
        EXPECT_EQ(value, 0);
    }
}

// Registers keep the low byte but replace what they held rather than OR into it. After R reads
// 0xFF, writing 0x0001 makes it read 0x01.
TEST(TagAccess, RegistersTakeTheLowByte) {
    HostInstance instance;
    struct {
        int32_t type;
        uint16_t written;
        uint16_t read;
    } const cases[] = {
        {'C', 0x0107, 0x07}, {'C', 0x0000, 0x00}, {'R', 0x0002, 0x02}, {'R', 0x0101, 0x01},
        {'R', 0x01FF, 0xFF}, {'R', 0x0001, 0x01}, {'R', 0x0000, 0x00},
    };
    for (const auto &write : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<char>(write.type) << " " << write.written);
        // 1 to !R also asks for the reset command, which fails on this closed port; the
        // register takes the value all the same.
        const int32_t expected = write.type == 'R' && write.written == 1 ? KEL_RESULT_FAILED : KEL_RESULT_DONE;
        EXPECT_EQ(WriteValue(instance, write.type, 0, write.written), expected);
        uint16_t value = 0xDEAD;
        EXPECT_EQ(ReadValue(instance, write.type, 0, &value), KEL_RESULT_DONE);
        EXPECT_EQ(value, write.read);
    }
}

// The written 0xFF is gone at the next read because G is recomputed. After point 500 gets 0x02, G
// reads 0x01. A trouble bit in T98 adds 0x02, giving 0x03.
TEST(TagAccess, ReadingGRecomputesTheSummary) {
    HostInstance instance;
    WriteAddress(instance, "!G", 0x00FF);
    EXPECT_EQ(ReadAddress(instance, "!G"), 0) << "a written G lasts until the next read";
    WriteAddress(instance, "500", 0x0002);
    EXPECT_EQ(ReadAddress(instance, "!G"), 0x01);
    WriteAddress(instance, "T98", 0x0001);
    EXPECT_EQ(ReadAddress(instance, "!G"), 0x03);
}

// C keeps one value whatever the index: it is written at 123456 and read back at -7.
TEST(TagAccess, LetterTypesIgnoreTheIndex) {
    HostInstance instance;
    ASSERT_EQ(WriteValue(instance, KEL_TAG_REGISTER_C, 123456, 0x09), KEL_RESULT_DONE);
    uint16_t value = 0;
    ASSERT_EQ(ReadValue(instance, KEL_TAG_REGISTER_C, -7, &value), KEL_RESULT_DONE);
    EXPECT_EQ(value, 0x09);
}

TEST(TagAccess, CommandLettersAndUnknownTypesCannotBeRead) {
    HostInstance instance;
    // The list mixes both command letters, small numbers, a lowercase letter and values outside
    // the letter range. Each is refused and leaves the output at 0xABCD.
    for (int32_t type : std::initializer_list<int32_t>{KEL_TAG_COMMAND_ACK, KEL_TAG_COMMAND_SILENCE, 2, 'X', 'g', -1, 1000}) {
        SCOPED_TRACE(type);
        uint16_t value = 0xABCD;
        EXPECT_EQ(ReadValue(instance, type, 0, &value), KEL_RESULT_REFUSED);
        EXPECT_EQ(value, 0xABCD);
    }
}

// Writes to the command letters store nothing; on this closed port the value 1, which asks
// for a command, fails. Unknown types change nothing and are done.
TEST(TagAccess, CommandAndUnknownWritesChangeNoImage) {
    HostInstance instance;
    WriteAddress(instance, "001", 0x04);
    // The snapshot is taken after point 001 holds 0x04, so the image is not all zeros and a write
    // that cleared it would show.
    const auto before = instance.Bytes();
    for (int32_t type : std::initializer_list<int32_t>{KEL_TAG_COMMAND_ACK, KEL_TAG_COMMAND_SILENCE, 2, 'X', -1}) {
        // 0x0101 has a low byte of 1 but is not 1 as a whole, so it is done rather than failed
        // like the value 1.
        for (uint16_t written : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{0x0101}}) {
            SCOPED_TRACE(::testing::Message() << type << " " << written);
            const bool command = type == KEL_TAG_COMMAND_ACK || type == KEL_TAG_COMMAND_SILENCE;
            const int32_t expected = command && written == 1 ? KEL_RESULT_FAILED : KEL_RESULT_DONE;
            EXPECT_EQ(WriteValue(instance, type, 0, written), expected);
            EXPECT_EQ(instance.Bytes(), before);
        }
    }
}

} // namespace
} // namespace kelnf::test
