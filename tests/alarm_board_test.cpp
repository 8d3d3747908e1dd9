// The operators' page's picture of the site, made from the looks every output takes.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "kelhost/web/alarm_board.h"
#include "kelnf.h"

namespace kelnf::test {
namespace {

using kelhost::AlarmBoard;
using kelhost::BoardMessage;
using kelhost::FeedEntry;
using kelhost::KnownWord;
using kelhost::KnownWords;
using kelhost::PanelLook;
namespace json = boost::json;

// One change of the word at address, from before to after, with its label and time.
FeedEntry Record(const std::string &time, const std::string &address, uint16_t before, uint16_t after,
                 const std::string &label) {
    FeedEntry entry;
    entry.time = time;
    entry.address = address;
    entry.before = before;
    entry.after = after;
    entry.label = label;
    return entry;
}

// A panel look that has been fed; "east" gets the port "/dev/ttyeast".
PanelLook Look(const std::string &name) {
    PanelLook look;
    look.name = name;
    look.port = "/dev/tty" + name;
    look.fed = true;
    return look;
}

// The data of the message of `key`, or null.
json::value Data(const std::vector<BoardMessage> &messages, const std::string &key) {
    // Parses the JSON after "data: " (six characters) in the first message with the key. It
    // returns null when no message has the key, so a following is_object check fails.
    for (const BoardMessage &message : messages)
        if (message.key == key) {
            const std::string &text = *message.text;
            const std::size_t at = text.find("data: ");
            return json::parse(text.substr(at + 6));
        }
    return nullptr;
}

// A word can be in more than one group and then has a row in each, so a row is found by address
// and group together.
const json::object *Row(const json::value &panel, const std::string &address, const std::string &group) {
    for (const json::value &row : panel.at("rows").as_array())
        if (row.at("address") == address.c_str() && row.at("group") == group.c_str())
            return &row.as_object();
    return nullptr;
}

TEST(AlarmBoard, EachWordIsARowOfEveryGroupItIsIn) {
    // Every panel name is given the command "acknowledge", which the last check expects.
    AlarmBoard board("campus", [](const std::string &) { return std::set<std::string>{"acknowledge"}; });
    PanelLook look = Look("east");
    look.after.points[45] = KEL_POINT_ALARM;
    look.after.points[46] = KEL_POINT_MONITOR_ALARM | KEL_POINT_MONITOR_ALARM_ACKED;
    look.after.points[47] = KEL_POINT_PRE_ALARM;
    // Point 001 is in both groups; only its trouble is acknowledged, so its alarm row shows acked
    // false and its trouble row true.
    look.after.points[1] = KEL_POINT_ALARM | KEL_POINT_TROUBLE | KEL_POINT_TROUBLE_ACKED;
    look.after.troubles[5] = KEL_TROUBLE_ACTIVE;
    look.after.points[9] = KEL_POINT_ALARM_ACKED; // an acknowledged alarm that cleared: nothing active
    // Only 045 and T05 have records, so only they take their label and first time from a record;
    // the other rows take the round's time, 16:00:03.
    look.records = {Record("2026-12-12T16:00:01.000Z", "045", 0, KEL_POINT_ALARM, "Stair 2 level 3"),
                    Record("2026-12-12T16:00:02.000Z", "T05", 0, KEL_TROUBLE_ACTIVE, "Charger")};
    const json::value panel = Data(board.TakeRound({look}, "2026-12-12T16:00:03.000Z"), "panel east");
    ASSERT_TRUE(panel.is_object());

    struct Expected {
        const char *address, *group, *state, *label, *first;
        json::value acked;
    } expected[] = {
        {"045", "alarm", "alarm", "Stair 2 level 3", "2026-12-12T16:00:01.000Z", false},
        {"046", "alarm", "monitor alarm", "", "2026-12-12T16:00:03.000Z", true},
        {"047", "prealarm", "pre-alarm", "", "2026-12-12T16:00:03.000Z", nullptr},
        {"001", "alarm", "alarm", "", "2026-12-12T16:00:03.000Z", false},
        {"001", "trouble", "trouble", "", "2026-12-12T16:00:03.000Z", true},
        {"T05", "trouble", "trouble", "Charger", "2026-12-12T16:00:02.000Z", false},
    };
    for (const Expected &want : expected) {
        const json::object *row = Row(panel, want.address, want.group);
        ASSERT_NE(row, nullptr) << want.address << " " << want.group;
        EXPECT_EQ(row->at("state"), want.state) << want.address;
        EXPECT_EQ(row->at("label"), want.label) << want.address;
        EXPECT_EQ(row->at("first"), want.first) << want.address;
        EXPECT_EQ(row->at("acked"), want.acked) << want.address << " " << want.group;
    }
    EXPECT_EQ(panel.at("rows").as_array().size(), std::size(expected));
    // Alarms are 045, 046 and 001 (3); pre-alarms 047 (1); troubles 001 and T05 (2). That makes
    // six rows, with 001 counted twice and point 9 counted nowhere.
    EXPECT_EQ(panel.at("alarms"), 3);
    EXPECT_EQ(panel.at("prealarms"), 1);
    EXPECT_EQ(panel.at("troubles"), 2);
    EXPECT_EQ(panel.at("link"), "heard");
    EXPECT_EQ(panel.at("commands"), json::array{"acknowledge"});
}

TEST(AlarmBoard, AWordKeepsItsFirstOccurrenceAndLabelAsItChangesAndEndsWhenItClears) {
    AlarmBoard board("campus", {});
    PanelLook look = Look("east");
    look.after.points[45] = KEL_POINT_ALARM;
    look.records = {Record("2026-12-12T16:00:01.000Z", "045", 0, KEL_POINT_ALARM, "Stair 2")};
    board.TakeRound({look}, "2026-12-12T16:00:01.050Z");

    // Acknowledged: the same row, its first occurrence kept, its last change now.
    look.before = look.after;
    look.after.points[45] = KEL_POINT_ALARM | KEL_POINT_ALARM_ACKED;
    look.records = {Record("2026-12-12T16:00:05.000Z", "045", KEL_POINT_ALARM, KEL_POINT_ALARM | KEL_POINT_ALARM_ACKED, "")};
    json::value panel = Data(board.TakeRound({look}, "2026-12-12T16:00:05.050Z"), "panel east");
    const json::object *row = Row(panel, "045", "alarm");
    ASSERT_NE(row, nullptr);
    // first stays at the first round's record, last moves to the new record's 16:00:05, and the
    // label is kept although the new record's label is empty.
    EXPECT_EQ(row->at("first"), "2026-12-12T16:00:01.000Z");
    EXPECT_EQ(row->at("last"), "2026-12-12T16:00:05.000Z");
    EXPECT_EQ(row->at("label"), "Stair 2");
    EXPECT_EQ(row->at("acked"), true);

    // A look with nothing new sends nothing.
    look.records.clear();
    // Even with the same look, a round with no records gives no messages at all.
    EXPECT_TRUE(board.TakeRound({look}, "2026-12-12T16:00:06.000Z").empty());

    // Cleared: gone. An alarm that came and went between two looks leaves no row either.
    look.after.points[45] = 0;
    // All three records arrive in one round: 045 clears, and 050 is raised and cleared before the
    // look, so after shows both at 0 and no row remains.
    look.records = {Record("2026-12-12T16:00:07.000Z", "045", KEL_POINT_ALARM | KEL_POINT_ALARM_ACKED, 0, "Stair 2"),
                    Record("2026-12-12T16:00:07.100Z", "050", 0, KEL_POINT_ALARM, "Lift"),
                    Record("2026-12-12T16:00:07.200Z", "050", KEL_POINT_ALARM, 0, "Lift")};
    panel = Data(board.TakeRound({look}, "2026-12-12T16:00:07.250Z"), "panel east");
    EXPECT_TRUE(panel.at("rows").as_array().empty()) << panel;
}

TEST(AlarmBoard, ARestoredWordShowsItsLastConfirmationAndRecordUntilThePanelConfirmsIt) {
    AlarmBoard board("campus", {});
    PanelLook look = Look("east");
    look.after.points[45] = KEL_POINT_ALARM;
    auto known = std::make_shared<KnownWords>();
    (*known)["045"] = KnownWord{KEL_POINT_ALARM, "alarm 045 Stair 2 level 3", "2026-12-11T09:00:00.000Z"};
    look.restored = known;
    json::value panel = Data(board.TakeRound({look}, "2026-12-12T16:00:00.000Z"), "panel east");
    EXPECT_EQ(panel.at("restored"), 1);
    const json::object *row = Row(panel, "045", "alarm");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->at("restored"), true);
    EXPECT_EQ(row->at("label"), "Stair 2 level 3");
    EXPECT_EQ(row->at("first"), "2026-12-11T09:00:00.000Z");

    // The panel's record confirms it.
    look.restored = nullptr;
    look.records = {Record("2026-12-12T16:00:02.000Z", "045", KEL_POINT_ALARM, KEL_POINT_ALARM, "Stair 2 level 3")};
    panel = Data(board.TakeRound({look}, "2026-12-12T16:00:02.050Z"), "panel east");
    EXPECT_EQ(panel.at("restored"), 0);
    EXPECT_EQ(Row(panel, "045", "alarm")->at("restored"), false);
}

TEST(AlarmBoard, TheSitesPanelsAndTheirLinksGoFirstToEveryPage) {
    AlarmBoard board("campus", {});
    PanelLook east = Look("east");
    PanelLook west = Look("west");
    west.linkOk = false;
    // Two panels give three messages, with the site's coming first.
    std::vector<BoardMessage> messages = board.TakeRound({east, west}, "2026-12-12T16:00:00.000Z");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].key, "site");
    EXPECT_EQ(Data(messages, "site").at("panels"), (json::array{"east", "west"}));
    EXPECT_EQ(Data(messages, "panel west").at("link"), "silent");

    // The link's news alone is news; a panel removed changes the site.
    west.portOpen = false;
    messages = board.TakeRound({east, west}, "2026-12-12T16:00:01.000Z");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Data(messages, "panel west").at("link"), "unopened");
    // Dropping east changes the site's panel list; west is unchanged, so the site's message is the
    // only one.
    messages = board.TakeRound({west}, "2026-12-12T16:00:02.000Z");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Data(messages, "site").at("panels"), json::array{"west"});

    // Whole gives the full picture for a new page: the site first, then each remaining panel.
    const std::vector<BoardMessage> whole = board.Whole();
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0].key, "site");
    EXPECT_EQ(whole[1].key, "panel west");
}

} // namespace
} // namespace kelnf::test
