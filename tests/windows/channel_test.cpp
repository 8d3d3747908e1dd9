// Channels on COM ports through the loaded kelnf.dll: the start's failure line, moving a running
// channel between lines, close and reopen (also under a read in progress), and a second open
// that Windows refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/panel_frames.h"
#include "support/panel_link.h"
#include "windows/wine.h"

namespace kelnf::test {
namespace {

int32_t Reconfigure(HostInstance &instance, const std::string &portName, LineSettings line = {0, 0, 0, 0}) {
    ReconfigureArgs args{};
    portName.copy(args.portName, sizeof args.portName - 1);
    args.line = line;
    return Call(KEL_OP_RECONFIGURE, instance.get(), &args);
}

TEST(WindowsChannel, PortThatCannotBeOpenedFailsWithItsLogLine) {
    for (const char *port : {"COM99", "COM7", "nosuchport"}) {
        SCOPED_TRACE(port);
        LogCapture log;
        HostInstance instance;
        StartArgs args = StartRecord(port, 1);
        EXPECT_EQ(Call(KEL_OP_START, instance.get(), &args, 3), KEL_RESULT_FAILED);
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{"32 KELNF Fire Alarm System : Fail to open " + std::string(port)});
    }
}

TEST(WindowsChannel, LineSettingsTheSystemRefusesFailTheStart) {
    test::PseudoTerminal line;
    LogCapture log;
    HostInstance instance;
    StartArgs args = StartRecord(line.portName().c_str(), 1);
    args.line = {9600, 9, 0, 0}; // no 9-bit characters on a serial line
    EXPECT_EQ(Call(KEL_OP_START, instance.get(), &args, 3), KEL_RESULT_FAILED);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"32 KELNF Fire Alarm System : Fail to open " + line.portName()});
    args.line = {9600, 8, 0, 0};
    ASSERT_EQ(Reconfigure(instance, line.portName(), args.line), KEL_RESULT_DONE) << "settings it takes";
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
}

TEST(WindowsChannel, ReconfigureMovesTheListenerToAnotherLineAndBack) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    ASSERT_TRUE(link.SendAlarmAndSeeIt("100"));
    test::PseudoTerminal other;
    ASSERT_EQ(Reconfigure(link.instance, other.portName()), KEL_RESULT_DONE);
    link.panel.Send(std::string(1, kPoll));
    other.Send(AlarmOn("200"));
    EXPECT_TRUE(link.WaitUntil("200", 0x0001));
    other.Send(std::string(1, kPoll));
    EXPECT_EQ(other.Receive(2), "~~") << "the poll is answered on the line it came on";
    EXPECT_EQ(link.panel.PendingTowardsDriver(), 1) << "the old line is no longer read";

    ASSERT_EQ(Reconfigure(link.instance, link.panel.portName(), {19200, 8, 0, 0}), KEL_RESULT_DONE);
    EXPECT_EQ(link.panel.Receive(2), "~~") << "the poll that waited is read once the line is back";
    EXPECT_TRUE(link.SendAlarmAndSeeIt("201"));
    EXPECT_EQ(other.Drain(), "");
}

TEST(WindowsChannel, CloseUnderARunningListenerThenReopenResumesReading) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, link.instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_CLOSE, link.instance.get(), nullptr), KEL_RESULT_DONE) << "closing a closed port";
    EXPECT_EQ(Call(KEL_OP_DISCARD_INPUT, link.instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_REOPEN, link.instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200"));
}

// The receive thread waits in a record's read when the host closes the port and opens it
// again at once. Windows cancels the read; wine does not, and the close waits until the read's
// timeout (300 ms here) has ended it. Either way the reopen succeeds and the next record is
// read whole: no read on the closed handle takes part of it.
TEST(WindowsChannel, ReopenRightAfterACloseUnderABlockedReadSucceedsAndReadsTheNextRecord) {
    PanelLink link(3, 30);
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    const char *points[] = {"200", "201", "202", "203", "204", "205", "206", "207", "208", "209"};
    for (const char *point : points) {
        SCOPED_TRACE(point);
        ASSERT_TRUE(link.StrandInARecord());
        ASSERT_EQ(Call(KEL_OP_CLOSE_PORT, link.instance.get(), nullptr), KEL_RESULT_DONE);
        ASSERT_EQ(Call(KEL_OP_REOPEN, link.instance.get(), nullptr), KEL_RESULT_DONE);
        ASSERT_TRUE(link.SendAlarmAndSeeIt(point));
    }
}

TEST(WindowsChannel, DiscardDropsWhatWaitsOnTheLine) {
    test::PseudoTerminal line;
    HostInstance instance;
    ASSERT_EQ(Reconfigure(instance, line.portName(), {9600, 8, 0, 0}), KEL_RESULT_DONE);
    line.Send("stale bytes");
    ASSERT_TRUE(Eventually([&] { return line.PendingTowardsDriver() == 11; }));
    EXPECT_EQ(Call(KEL_OP_DISCARD_INPUT, instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_EQ(line.PendingTowardsDriver(), 0);
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
}

TEST(WindowsChannel, SecondOpenOfTheChannelsPortIsRefused) {
    if (UnderWine())
        GTEST_SKIP() << "wine lets a serial device be opened twice; Windows refuses the second open";
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_REOPEN, link.instance.get(), nullptr), KEL_RESULT_FAILED);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("201")) << "the open port is kept";
}

TEST(WindowsChannel, DriverStaysLoadedOnceAReceiveThreadHasRun) {
    // The receive thread's start pins kelnf.dll: a host's FreeLibrary cannot unload it.
    HMODULE loaded = GetModuleHandleA("kelnf.dll");
    ASSERT_NE(loaded, nullptr);
    {
        LogCapture log;
        HostInstance instance;
        StartArgs args = StartRecord("NUL");
        ASSERT_EQ(Call(KEL_OP_START, instance.get(), &args, 8), KEL_RESULT_DONE);
        ASSERT_EQ(Driver().stopClient("KelNF No_08"), 0);
        ASSERT_EQ(Driver().waitRemoved("KelNF No_08", static_cast<unsigned>(kPatience.count())), 0);
        EXPECT_TRUE(log.WaitFor("32 KelNF : ShutDown !"));
        EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
    }
    for (int i = 0; i < 4; ++i)
        FreeLibrary(loaded);
    EXPECT_EQ(GetModuleHandleA("kelnf.dll"), loaded);
}

} // namespace
} // namespace kelnf::test
