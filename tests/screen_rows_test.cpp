// The full-screen view's list, without a screen: alarms first, then troubles, then the rest, so a
// trouble is never under a crowd of acknowledged points; and the window the keys scroll.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/console/screen_rows.h"

namespace kelnf::test {
namespace {

using kelhost::ScrollKey;

std::vector<std::string> Addresses(const std::vector<kelhost::ScreenRow> &rows) {
    std::vector<std::string> addresses;
    for (const kelhost::ScreenRow &row : rows)
        addresses.push_back(row.text.substr(1, row.text.find(' ', 1) - 1));
    return addresses;
}

TEST(ScreenRows, AlarmsComeFirstThenTroublesThenTheRestEachInAddressOrder) {
    kelhost::ImageSnapshot image;
    for (std::size_t i = 0; i < 30; ++i)
        image.points[i] = 0x0040; // monitor alarm ack: a cleared alarm, acknowledged
    image.points[900] = 0x0004;   // trouble
    image.points[500] = 0x0002;   // monitor alarm
    image.points[40] = 0x0400;    // pre-alarm: a trouble
    image.points[41] = 0x0042;    // acknowledged and still in alarm
    image.troubles[5] = 0x0001;   // a trouble entry in trouble
    image.troubles[7] = 0x0002;   // acknowledged, cleared

    std::vector<kelhost::ScreenRow> rows = kelhost::ImageRows(image);
    std::vector<std::string> addresses = Addresses(rows);
    ASSERT_EQ(addresses.size(), 36u);
    EXPECT_EQ(std::vector<std::string>(addresses.begin(), addresses.begin() + 6),
              (std::vector<std::string>{"041", "500", "040", "900", "T05", "000"}));
    EXPECT_EQ(addresses[34], "029");
    EXPECT_EQ(addresses[35], "T07");
    EXPECT_EQ(rows[0].attention, kelhost::Attention::Alarm);
    EXPECT_EQ(rows[4].attention, kelhost::Attention::Trouble);
    EXPECT_EQ(rows[5].attention, kelhost::Attention::None);
    EXPECT_NE(rows[3].text.find("0x0004"), std::string::npos) << rows[3].text;

    // Twelve lines, as on a 24-row terminal: the trouble is in sight from the start.
    std::vector<std::string> firstScreen(addresses.begin(), addresses.begin() + 12);
    EXPECT_NE(std::find(firstScreen.begin(), firstScreen.end(), "900"), firstScreen.end());
    EXPECT_EQ(kelhost::RowsHeading(rows, 0, 12),
              " Points and trouble entries set: 36 (2 alarms, 3 troubles), rows 1-12 of 36: arrows, PgUp, "
              "PgDn, Home, End scroll");
}

TEST(ScreenRows, TheKeysMoveTheWindowAndNeverPastEitherEnd) {
    struct Case {
        std::size_t top;
        ScrollKey key;
        std::size_t rowCount, visible, expected;
    };
    // 31 rows in 12 lines: the last screen starts at row 19; a page moves 11, keeping one row.
    const Case cases[] = {
        {0, ScrollKey::LineDown, 31, 12, 1},    {5, ScrollKey::LineUp, 31, 12, 4},
        {0, ScrollKey::LineUp, 31, 12, 0},      {19, ScrollKey::LineDown, 31, 12, 19},
        {0, ScrollKey::PageDown, 31, 12, 11},   {11, ScrollKey::PageDown, 31, 12, 19},
        {19, ScrollKey::PageUp, 31, 12, 8},     {8, ScrollKey::PageUp, 31, 12, 0},
        {7, ScrollKey::Home, 31, 12, 0},        {0, ScrollKey::End, 31, 12, 19},
        {0, ScrollKey::End, 5, 12, 0},          {0, ScrollKey::PageDown, 5, 12, 0},
        {3, ScrollKey::LineDown, 0, 12, 0},     {25, ScrollKey::LineUp, 31, 12, 18},
        {0, ScrollKey::PageDown, 31, 1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kelhost::Scrolled(c.top, c.key, c.rowCount, c.visible), c.expected)
            << "top " << c.top << " key " << static_cast<int>(c.key) << " rows " << c.rowCount << " in "
            << c.visible;
}

TEST(ScreenRows, AWindowPastTheRowsLeftComesBackWhenTheListShrinks) {
    EXPECT_EQ(kelhost::ClampedTop(19, 31, 12), 19u);
    EXPECT_EQ(kelhost::ClampedTop(19, 20, 12), 8u);
    EXPECT_EQ(kelhost::ClampedTop(19, 3, 12), 0u);
    std::vector<kelhost::ScreenRow> rows(20, kelhost::ScreenRow{" 000  0x0040  monitor alarm ack",
                                                                kelhost::Attention::None});
    EXPECT_EQ(kelhost::RowsHeading(rows, 19, 12),
              " Points and trouble entries set: 20 (0 alarms, 0 troubles), rows 9-20 of 20: arrows, PgUp, PgDn, "
              "Home, End scroll");
    EXPECT_EQ(kelhost::RowsHeading(std::vector<kelhost::ScreenRow>(rows.begin(), rows.begin() + 12), 0, 12),
              " Points and trouble entries set: 12 (0 alarms, 0 troubles)");
    EXPECT_EQ(kelhost::RowsHeading({}, 0, 12), " Points and trouble entries: none set");
}

} // namespace
} // namespace kelnf::test
