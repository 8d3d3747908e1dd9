// The reference host's own parts: port paths shortened for the driver, bit names, the banner's
// code page.
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kelhost/code_page_437.h"
#include "kelhost/port_path.h"
#include "kelhost/status_bits.h"
#include "support/pseudo_terminal.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

namespace fs = std::filesystem;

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

TEST(PortPath, LongPathsAndLinksBecomeTheDevicesShortNameUnderDev) {
    test::PseudoTerminal line;
    TemporaryFolder folder;
    fs::path link = folder.path() / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    fs::create_directories(link.parent_path());
    fs::create_symlink(line.path(), link);
    fs::path chained = folder.path() / "panel";
    fs::create_symlink(link, chained);

    for (const fs::path &path : {link, chained, fs::path(line.path())}) {
        kelhost::PortName port = kelhost::ResolvePortPath(path.string());
        ASSERT_TRUE(port.ok) << path << ": " << port.error;
        EXPECT_EQ(port.name, line.portName()) << path;
    }
}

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

TEST(StatusBits, EveryBitHasItsName) {
    EXPECT_EQ(kelhost::PointBitNames(0x0000), "clear");
    EXPECT_EQ(kelhost::PointBitNames(0x0042), "monitor alarm, monitor alarm ack");
    EXPECT_EQ(kelhost::PointBitNames(0x0210), "control trouble, control trouble ack");
    EXPECT_EQ(kelhost::PointBitNames(0x0400), "pre-alarm");
    EXPECT_EQ(kelhost::PointBitNames(0x8001), "alarm, 0x8000");
    EXPECT_EQ(kelhost::TroubleBitNames(0x0003), "trouble, acknowledged");
    EXPECT_EQ(kelhost::SummaryNames(0x00), "normal");
    EXPECT_EQ(kelhost::SummaryNames(0x01), "alarm");
    EXPECT_EQ(kelhost::SummaryNames(0x02), "trouble");
    EXPECT_EQ(kelhost::SummaryNames(0x03), "alarm, trouble");
}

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
    EXPECT_EQ(kelhost::TroubleAttention(0x0002), Attention::None);
    EXPECT_EQ(kelhost::SummaryAttention(0x00), Attention::None);
    EXPECT_EQ(kelhost::SummaryAttention(0x02), Attention::Trouble);
    EXPECT_EQ(kelhost::SummaryAttention(0x03), Attention::Alarm);
}

TEST(CodePage437, BoxDrawingAndShadesBecomeUtf8AndAsciiStays) {
    EXPECT_EQ(kelhost::Cp437ToUtf8("KelNF 0.1"), "KelNF 0.1");
    EXPECT_EQ(kelhost::Cp437ToUtf8("\xC9\xCD\xBB"), "\u2554\u2550\u2557");
    EXPECT_EQ(kelhost::Cp437ToUtf8("\xB0\xB1\xB2\xDB"), "\u2591\u2592\u2593\u2588");
    EXPECT_EQ(kelhost::Cp437ToUtf8("\x80\xE1\xFF"), "\u00C7\u00DF\u00A0");
}

} // namespace
} // namespace kelnf::test
