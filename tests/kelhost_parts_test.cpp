// The reference host's own parts: port paths shortened for the driver, bit names, the lines
// for the panel's records, the banner's code page.
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelhost/feed/entry_lines.h"
#include "kelhost/gateway/look_lines.h"
#include "kelhost/feed/code_page_437.h"
#include "kelhost/feed/feed_coalescer.h"
#include "kelhost/channel/port_path.h"
#include "kelhost/model/status_bits.h"
#include "support/pseudo_terminal.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

namespace fs = std::filesystem;

// Runs of cut and lost entries, merged per second and per kind, let out in the feed's order: before
// the next entry with content, when an entry of a later second comes, when their second is over.
TEST(FeedCoalescer, MergesCutAndLostRunsPerSecondAndLetsThemOutInTheFeedsOrder) {
    using Kind = kelhost::FeedEntry::Kind;
    // Builds a feed entry whose time is a fixed minute prefix plus the seconds given, so "01.600"
    // and "02.100" fall in different seconds; each entry claims 2 record bytes, which a merged cut
    // run reports as how far its first record got.
    auto entry = [](Kind kind, uint64_t sequence, const char *time, uint64_t lost = 0) {
        kelhost::FeedEntry made;
        made.kind = kind;
        made.sequence = sequence;
        made.lost = lost;
        made.time = std::string("2026-12-12T16:00:") + time + "Z";
        made.recordBytes = 2;
        made.text = "entry " + std::to_string(sequence);
        return made;
    };
    // The coalescer holds cut and lost runs between calls, keyed by panel name and port, so one
    // instance must see every batch and every TakeDue and TakeAll call in order.
    kelhost::FeedCoalescer runs;
    std::vector<kelhost::FeedEntry> shown;
    // Lost #1 (4 lost) and lost #6 (2 lost) form one lost run, and cuts #5 and #8 form one cut
    // run, all in second 01. Record #9 has content, so both runs are let out ahead of it. Cut #10
    // is let out when #11 arrives from second 02, and #11 itself is held.
    runs.Take("east", "ttyS0",
              {entry(Kind::Lost, 1, "01.100", 4), entry(Kind::Cut, 5, "01.200"), entry(Kind::Lost, 6, "01.300", 2),
               entry(Kind::Cut, 8, "01.400"), entry(Kind::Record, 9, "01.500"), entry(Kind::Cut, 10, "01.600"),
               entry(Kind::Cut, 11, "02.100")},
              shown);
    std::vector<std::string> lines;
    for (const kelhost::FeedEntry &one : shown)
        lines.push_back(kelhost::RecordLine(one));
    // The lost run comes first because its first entry, #1, precedes the cut run's #5. Its count
    // is 4 + 2 = 6, and its span runs from #1 to #6 + 2 - 1 = #7. Cut #10 was alone, so it keeps
    // its own text.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "#1-7 6 records lost: the host fell behind (#1 to #7, 2 runs)",
                         "#5-8 2 records cut on the line (#5 to #8), the first after 2 of 85 bytes",
                         "#9 entry 9",
                         "#10 entry 10",
                     }));
    // #11 waits for its second to end; so does a run of another panel.
    shown.clear();
    // A cut from a different panel and port is held in its own run, even though nothing from east
    // is pending in that second.
    runs.Take("west", "ttyS1", {entry(Kind::Cut, 3, "02.500")}, shown);
    EXPECT_TRUE(shown.empty());
    std::vector<kelhost::CoalescedEntry> released;
    // The time 02.900 is still inside second 02, so nothing held for that second is due.
    runs.TakeDue("2026-12-12T16:00:02.900Z", released);
    EXPECT_TRUE(released.empty());
    // Reaching 03.000 ends second 02, so both held entries come out together: east's #11 first,
    // then west's #3, each carrying its panel name and port.
    runs.TakeDue("2026-12-12T16:00:03.000Z", released);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].name + " " + kelhost::RecordLine(released[0].entry), "east #11 entry 11");
    EXPECT_EQ(released[1].port + " " + kelhost::RecordLine(released[1].entry), "ttyS1 #3 entry 3");
    released.clear();
    runs.Take("east", "ttyS0", {entry(Kind::Lost, 12, "04.000", 3)}, shown);
    // TakeAll lets out whatever is still held whatever its time. The lost run of #12 keeps its
    // count of 3 even though its second never ended.
    runs.TakeAll(released);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].entry.lost, 3u);
}

// A name without a slash is not looked up on disk. It only has to fit the driver: 11 characters
// such as "ttyACM10abc" pass, while the 12 of "ttyUSB012345" are refused with the name quoted in
// the error.
TEST(PortPath, NamesWithoutASlashAreGivenToTheDriverAsTheyAre) {
    for (const char *name : {"ttyUSB0", "COM12", "NUL", "pts", "ttyACM10abc"}) {
        kelhost::PortName port = kelhost::ResolvePortPath(name);
        EXPECT_TRUE(port.ok) << name << ": " << port.error;
        EXPECT_EQ(port.name, name);
    }
    kelhost::PortName tooLong = kelhost::ResolvePortPath("ttyUSB012345");
    EXPECT_FALSE(tooLong.ok);
    EXPECT_NE(tooLong.error.find("ttyUSB012345"), std::string::npos) << tooLong.error;
}

// A link, a link to that link, and the device's own path must all resolve through every hop to the
// same short device name.
TEST(PortPath, LongPathsAndLinksBecomeTheDevicesShortNameUnderDev) {
    test::PseudoTerminal line;
    TemporaryFolder folder;
    fs::path link = folder.path() / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    fs::create_directories(link.parent_path());
    fs::create_symlink(line.path(), link);
    fs::path chained = folder.path() / "panel";
    fs::create_symlink(link, chained);

    // The chained link is listed before the real path to show that a two-hop link resolves just
    // like a direct one.
    for (const fs::path &path : {link, chained, fs::path(line.path())}) {
        kelhost::PortName port = kelhost::ResolvePortPath(path.string());
        ASSERT_TRUE(port.ok) << path << ": " << port.error;
        EXPECT_EQ(port.name, line.portName()) << path;
    }
}

// Four kinds of path are refused: one that does not exist, a regular file, a link whose target is
// gone, and a directory. Each error must contain the whole path as given, so the user can see
// which argument failed.
TEST(PortPath, PathsThatLeadToNoSerialDeviceAreRefusedNamingThePath) {
    TemporaryFolder folder;
    fs::path missing = folder.path() / "no-such-adapter";
    fs::path file = folder.path() / "plain-file";
    std::FILE *created = std::fopen(file.c_str(), "w");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
    fs::path dangling = folder.path() / "unplugged";
    fs::create_symlink(folder.path() / "gone", dangling);

    for (const fs::path &path : {missing, file, dangling, folder.path()}) {
        kelhost::PortName port = kelhost::ResolvePortPath(path.string());
        EXPECT_FALSE(port.ok) << path;
        EXPECT_NE(port.error.find(path.string()), std::string::npos) << port.error;
    }
}

// "--port panel1" where panelsim made the link panel1 in the current folder: the device under
// /dev of that name wins where there is one, then the file here; with neither, the name still goes
// to the driver (an adapter may come later), with a note naming both places looked at.
TEST(PortPath, ABareNameIsTheDeviceUnderDevElseAFileInTheCurrentFolder) {
    test::PseudoTerminal line;
    TemporaryFolder folder;
    fs::create_symlink(line.path(), folder.path() / "panel1");
    // This link name is longer than the driver accepts as a bare name. It still works because it
    // resolves to the device's short name, not its own.
    fs::create_symlink(line.path(), folder.path() / "panel-east-wing"); // longer than the driver holds
    // /dev/null exists, so the device under /dev wins over this local link and the name stays
    // "null" instead of becoming the pseudo-terminal's name.
    fs::create_symlink(line.path(), folder.path() / "null");            // /dev/null is there too
    std::FILE *created = std::fopen((folder.path() / "notes").c_str(), "w");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
    const fs::path before = fs::current_path();
    fs::current_path(folder.path());

    struct Case {
        const char *argument;
        bool ok;
        std::string name;     // with ok
        std::string mentions; // in the note, or in the error without ok
    };
    const Case cases[] = {
        {"panel1", true, line.portName(), ""},
        {"panel-east-wing", true, line.portName(), ""},
        {"null", true, "null", ""},
        {"ttyKEL9", true, "ttyKEL9", "neither /dev/ttyKEL9 nor ./ttyKEL9 exists"},
        {"notes", false, "", "./notes is not a serial device"},
        {"absent-adapter", false, "", "no file ./absent-adapter"},
    };
    for (const Case &c : cases) {
        kelhost::PortName port = kelhost::ResolvePortPath(c.argument);
        EXPECT_EQ(port.ok, c.ok) << c.argument << ": " << port.error;
        if (c.ok) {
            EXPECT_EQ(port.name, c.name) << c.argument;
        }
        // On success any remark is in the note, and on failure it is in the error. An empty
        // `mentions` means that text must be empty, not merely free of some phrase.
        const std::string &said = c.ok ? port.note : port.error;
        if (c.mentions.empty()) {
            EXPECT_EQ(said, "") << c.argument;
        } else {
            EXPECT_NE(said.find(c.mentions), std::string::npos) << c.argument << ": " << said;
        }
    }
    fs::current_path(before);
}

TEST(StatusBits, EveryBitHasItsName) {
    EXPECT_EQ(kelhost::PointBitNames(0x0000), "clear");
    // Each set bit is named in turn: 0x0042 is 0x0002 plus 0x0040, which gives an alarm and its
    // acknowledgement.
    EXPECT_EQ(kelhost::PointBitNames(0x0042), "monitor alarm, monitor alarm ack");
    EXPECT_EQ(kelhost::PointBitNames(0x0210), "control trouble, control trouble ack");
    EXPECT_EQ(kelhost::PointBitNames(0x0400), "pre-alarm");
    // A bit with no name is printed as its hex value after the named ones.
    EXPECT_EQ(kelhost::PointBitNames(0x8001), "alarm, 0x8000");
    EXPECT_EQ(kelhost::TroubleBitNames(0x0003), "trouble, acknowledged");
    EXPECT_EQ(kelhost::SummaryNames(0x00), "normal");
    EXPECT_EQ(kelhost::SummaryNames(0x01), "alarm");
    EXPECT_EQ(kelhost::SummaryNames(0x02), "trouble");
    EXPECT_EQ(kelhost::SummaryNames(0x03), "alarm, trouble");
}

// Attention comes from the bits that are still active. An acknowledgement bit on its own, even all
// of them together as 0x03E0, gives None. An alarm bit gives Alarm even when a trouble bit is also
// set (0x000A), and pre-alarm 0x0400 counts as Trouble.
TEST(StatusBits, AttentionComesFromTheBitsStillSet) {
    using kelhost::Attention;
    EXPECT_EQ(kelhost::PointAttention(0x0000), Attention::None);
    EXPECT_EQ(kelhost::PointAttention(0x0001), Attention::Alarm);
    EXPECT_EQ(kelhost::PointAttention(0x0002), Attention::Alarm);
    EXPECT_EQ(kelhost::PointAttention(0x0042), Attention::Alarm) << "acknowledged, still in alarm";
    EXPECT_EQ(kelhost::PointAttention(0x0021), Attention::Alarm);
    EXPECT_EQ(kelhost::PointAttention(0x000A), Attention::Alarm) << "alarm and trouble";
    for (uint16_t trouble : {0x0004, 0x0008, 0x0010, 0x0084, 0x0400})
        EXPECT_EQ(kelhost::PointAttention(trouble), Attention::Trouble) << trouble;
    for (uint16_t cleared : {0x0020, 0x0040, 0x0080, 0x0100, 0x0200, 0x03E0})
        EXPECT_EQ(kelhost::PointAttention(cleared), Attention::None) << "acknowledgements alone: " << cleared;
    EXPECT_EQ(kelhost::TroubleAttention(0x0001), Attention::Trouble);
    EXPECT_EQ(kelhost::TroubleAttention(0x0003), Attention::Trouble);
    // For a trouble entry, 0x0002 is only the acknowledgement, so without 0x0001 there is nothing
    // left to attend to.
    EXPECT_EQ(kelhost::TroubleAttention(0x0002), Attention::None);
    EXPECT_EQ(kelhost::SummaryAttention(0x00), Attention::None);
    EXPECT_EQ(kelhost::SummaryAttention(0x02), Attention::Trouble);
    // With both summary bits set, alarm outranks trouble.
    EXPECT_EQ(kelhost::SummaryAttention(0x03), Attention::Alarm);
}

// What a record did to its word is named by the bits that came and went; a gap names the
// numbers it spans.
TEST(ChangeLines, EachFeedEntryIsOneLineWithItsNumberTextAndEffect) {
    using Kind = kelhost::FeedEntry::Kind;
    // `before` and `after` are the addressed word's value before and after the record. The line
    // names the bits that went from 0 to 1 as set and those that went from 1 to 0 as cleared. If
    // none changed, it lists the bits still set as unchanged.
    auto entry = [](Kind kind, uint64_t sequence, std::string text, std::string address = "", uint16_t before = 0,
                    uint16_t after = 0) {
        kelhost::FeedEntry made;
        made.kind = kind;
        made.sequence = sequence;
        made.text = std::move(text);
        made.address = std::move(address);
        made.before = before;
        made.after = after;
        return made;
    };
    kelhost::FeedEntry normal = entry(Kind::Record, 7, "all systems normal");
    normal.cleared = true;
    kelhost::FeedEntry reset = entry(Kind::Record, 8, "system reset");
    reset.reset = true;
    kelhost::FeedEntry lost = entry(Kind::Lost, 9, "4 records lost: the host fell behind");
    lost.lost = 4;
    // A lost entry spans sequence to sequence + lost - 1: #9 with 4 lost reads "#9-12", while one
    // lost record shows only "#20".
    kelhost::FeedEntry lostOne = entry(Kind::Lost, 20, "1 record lost: the host fell behind");
    lostOne.lost = 1;
    const struct {
        kelhost::FeedEntry entry;
        const char *line;
    } cases[] = {
        {entry(Kind::Record, 12, "alarm 045 Stair 2 level 3", "045", 0x0000, 0x0002),
         "#12 alarm 045 Stair 2 level 3 (045 set: monitor alarm)"},
        {entry(Kind::Record, 13, "alarm acknowledged 045", "045", 0x0002, 0x0042),
         "#13 alarm acknowledged 045 (045 set: monitor alarm ack)"},
        {entry(Kind::Record, 14, "alarm cleared 045", "045", 0x0042, 0x0040),
         "#14 alarm cleared 045 (045 cleared: monitor alarm)"},
        {entry(Kind::Record, 15, "alarm 045", "045", 0x0002, 0x0002), "#15 alarm 045 (045 unchanged: monitor alarm)"},
        {entry(Kind::Record, 16, "trouble cleared T05", "T05", 0x0003, 0x0002),
         "#16 trouble cleared T05 (T05 cleared: trouble)"},
        {entry(Kind::Record, 17, "trouble 007", "007", 0x0020, 0x0004),
         "#17 trouble 007 (007 set: trouble; cleared: alarm ack)"},
        {normal, "#7 all systems normal (image cleared)"},
        {reset, "#8 system reset (!R set: reset seen)"},
        {entry(Kind::Record, 18, "record: TEST"), "#18 record: TEST"},
        {entry(Kind::Variant, 19, "a variant record (not interpreted)"), "#19 a variant record (not interpreted)"},
        {entry(Kind::Cut, 21, "a record cut after 52 of 85 bytes"), "#21 a record cut after 52 of 85 bytes"},
        {lost, "#9-12 4 records lost: the host fell behind"},
        {lostOne, "#20 1 record lost: the host fell behind"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kelhost::RecordLine(c.entry), c.line);

    // A look's change lines: its entries where the feed is attached, the image's differences
    // where it is not.
    kelhost::PanelLook look;
    look.fed = true;
    // A fed look prints its feed entries in order through RecordLine.
    look.records = {cases[0].entry, cases[1].entry};
    EXPECT_EQ(kelhost::ChangeLines(look), (std::vector<std::string>{cases[0].line, cases[1].line}));
    kelhost::PanelLook unfed;
    // An unfed look has no entries, so its lines come from DescribeChanges comparing the before
    // and after images. The address is printed as three digits, "045", with the old value in
    // parentheses.
    unfed.after.points[45] = 0x0002;
    unfed.changes = kelhost::DescribeChanges(unfed.before, unfed.after);
    EXPECT_EQ(kelhost::ChangeLines(unfed), std::vector<std::string>{"point 045 0x0002 monitor alarm (was 0x0000)"});
}

// ASCII bytes pass through unchanged, while every byte above 0x7F becomes the UTF-8 encoding of
// its code page character.
TEST(CodePage437, BoxDrawingAndShadesBecomeUtf8AndAsciiStays) {
    EXPECT_EQ(kelhost::Cp437ToUtf8("KelNF 0.1"), "KelNF 0.1");
    EXPECT_EQ(kelhost::Cp437ToUtf8("\xC9\xCD\xBB"), "\u2554\u2550\u2557");
    EXPECT_EQ(kelhost::Cp437ToUtf8("\xB0\xB1\xB2\xDB"), "\u2591\u2592\u2593\u2588");
    EXPECT_EQ(kelhost::Cp437ToUtf8("\x80\xE1\xFF"), "\u00C7\u00DF\u00A0");
}

} // namespace
} // namespace kelnf::test
