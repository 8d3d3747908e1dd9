// Bringing a channel up and down while its receive thread runs: stop through the host
// library, a start on a running instance, close, reopen and reconfigure, through the loaded
// driver on pseudo-terminals.
#include <dirent.h>
#include <termios.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/panel_frames.h"
#include "support/panel_link.h"

namespace kelnf::test {
namespace {

// Log lines are compared by exact string equality, so these must match the driver's text byte for
// byte; counting kStartLine tells how many receive threads have begun on an instance.
const std::string kStartLine = "32 KelNF : Start Unsoliceted Thread";
const std::string kShutDownLine = "32 KelNF : ShutDown !";

// std::string::copy adds no terminating zero, so a name as long as the field leaves portName
// unterminated; shorter names end on the zeroes left by args{}. Line settings of all zeros mean a
// baud of 0, which keeps the line's current settings.
ReconfigureArgs ReconfigureRecord(const std::string &portName, LineSettings line = {0, 0, 0, 0}) {
    ReconfigureArgs args{};
    portName.copy(args.portName, sizeof args.portName);
    args.line = line;
    return args;
}

int32_t Reconfigure(HostInstance &instance, const std::string &portName, LineSettings line = {0, 0, 0, 0}) {
    ReconfigureArgs args = ReconfigureRecord(portName, line);
    return Call(KEL_OP_RECONFIGURE, instance.get(), &args);
}

// For the operations that take no argument record, so the record pointer is null.
int32_t PortCall(HostInstance &instance, int32_t operation) {
    return Call(operation, instance.get(), nullptr);
}

// Reads the slave side's termios, so a test sees the speed the driver set on the line, not the one
// it asked for.
speed_t SpeedOf(const test::PseudoTerminal &line) {
    const termios attributes = line.SlaveAttributes();
    return cfgetospeed(&attributes);
}

// Entries starting with '.' can only be "." and "..", since descriptor names are numbers. The
// directory stream's own descriptor is counted too, but equally on every call, so two counts can
// be compared.
int OpenDescriptors() {
    int count = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (dirent *entry = readdir(fds))
        count += entry->d_name[0] != '.';
    closedir(fds);
    return count;
}

// Stopping the client through the host library ends the Listener, which writes the shutdown line
// and removes its client exactly once.
TEST(ChannelLifecycle, StoppingTheClientEndsTheListenerWhichRemovesItOnce) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    ASSERT_TRUE(link.Stop());
    // The identifier just given back goes to the next client; removing the old one a second
    // time would remove this one.
    uint8_t probe = 0;
    ASSERT_EQ(Driver().mkClient("probe", 1, 0, &probe), 0);
    // The probe is made before the shutdown line is awaited, so it is registered before the
    // Listener's end finishes; it still being registered afterwards shows the ending thread did
    // not remove its old identifier a second time.
    EXPECT_TRUE(link.log.WaitFor(kShutDownLine));
    EXPECT_EQ(link.log.Lines(), (std::vector<std::string>{kStartLine, kShutDownLine}));
    EXPECT_TRUE(ClientRegistered("probe"));
    Driver().rmClient(probe);

    EXPECT_TRUE(link.panel.Exclusive()) << "the Listener's end leaves the port open";
    // Nothing comes back within 300 ms because no thread reads the port any more, even though the
    // port is still held.
    link.panel.Send(std::string(1, kPoll));
    EXPECT_EQ(link.panel.Drain(std::chrono::milliseconds(300)), "") << "nothing reads the line any more";
}

// After the Listener ends, its port stays open: a start fails on the exclusive line until the port
// is closed, and then it brings up a second Listener.
TEST(ChannelLifecycle, InstanceStartsAgainOnceItsListenerHasEnded) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    ASSERT_TRUE(link.Stop());
    StartArgs args = StartRecord(link.panel.portName().c_str());
    EXPECT_EQ(Call(KEL_OP_START, link.instance.get(), &args, link.number), KEL_RESULT_FAILED)
        << "its port is still open, and a serial port has one user";
    const std::vector<std::string> failed = link.log.Lines();
    // Searched for rather than compared whole, because the log already holds the first start and
    // shutdown lines.
    EXPECT_NE(std::find(failed.begin(), failed.end(),
                        "32 KELNF Fire Alarm System : Fail to open " + link.panel.portName()),
              failed.end());
    EXPECT_EQ(PortCall(link.instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE);
    EXPECT_EQ(Call(KEL_OP_START, link.instance.get(), &args, link.number), KEL_RESULT_DONE);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200"));
    const std::vector<std::string> lines = link.log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kStartLine), 2);
}

// Three refused forms: a different port and instance number, the instance's own port, and NUL.
// After each one, the whole instance block must equal its snapshot byte for byte.
TEST(ChannelLifecycle, StartOnARunningInstanceIsRefusedAndChangesNothing) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    WriteAddress(link.instance, "321", 0x0002);
    test::PseudoTerminal other;
    const std::vector<unsigned char> before = link.Snapshot();
    // The c_str pointers stay valid only while other and link live, and both outlive the loop.
    const struct {
        const char *port;
        uint32_t enable;
        int32_t instanceNumber;
    } starts[] = {
        {other.portName().c_str(), 1, 4},
        {link.panel.portName().c_str(), 1, link.number},
        {"NUL", 1, link.number},
    };
    for (const auto &start : starts) {
        SCOPED_TRACE(start.port);
        StartArgs args = StartRecord(start.port, start.enable);
        EXPECT_EQ(Call(KEL_OP_START, link.instance.get(), &args, start.instanceNumber), KEL_RESULT_REFUSED);
        EXPECT_EQ(link.Snapshot(), before);
    }
    EXPECT_FALSE(other.Exclusive()) << "no port was opened";
    EXPECT_FALSE(ClientRegistered(ClientName(4)));
    // Waiting for the start line first means the later comparison is not racing the Listener's
    // first write.
    EXPECT_TRUE(link.log.WaitFor(kStartLine));
    EXPECT_EQ(link.log.Lines(), std::vector<std::string>{kStartLine});
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200")) << "the one Listener goes on";
}

// A start with enable 0 only stores the 0, on a running instance too: the port, the image, the
// client and the thread stay as they are, and the channel goes on answering the panel.
TEST(ChannelLifecycle, DisabledStartOnARunningInstanceStoresZeroAndChangesNothingElse) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    WriteAddress(link.instance, "321", 0x0002);
    test::PseudoTerminal other;
    std::vector<unsigned char> expected = link.Snapshot();
    // The expected snapshot differs from the one taken before only in the four bytes at offset 4,
    // which are zeroed.
    constexpr std::size_t kEnabledOffset = 4;
    std::memset(expected.data() + kEnabledOffset, 0, sizeof(uint32_t));

    StartArgs args = StartRecord(other.portName().c_str(), 0);
    EXPECT_EQ(Call(KEL_OP_START, link.instance.get(), &args, 4), KEL_RESULT_DONE);
    EXPECT_EQ(link.Snapshot(), expected) << "only the enable field changed, to 0";
    EXPECT_FALSE(other.Exclusive()) << "no port was opened";
    EXPECT_FALSE(ClientRegistered(ClientName(4)));

    link.panel.Send(std::string(1, kPoll));
    // A two-byte reply to the poll shows the running thread still reads and answers after enable
    // was set to 0.
    EXPECT_EQ(link.panel.Receive(2), "~~") << "the channel still answers polls";
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200"));
    EXPECT_EQ(link.log.Lines(), std::vector<std::string>{kStartLine});
}

// A start made while the ending receive thread removes its client (slowed down here, as a busy
// host kernel may be) is refused while the thread still counts as running and goes through
// once it has ended: it never lands between the two, where it would open the port and then
// find the client's name still taken.
TEST(ChannelLifecycle, StartWhileTheEndingThreadRemovesItsClientGoesThrough) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    // The port is closed first so that the later start's open of the same line is not refused by
    // the old handle.
    ASSERT_EQ(PortCall(link.instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE);
    // The 300 ms removal delay widens the window between the thread counting as ended and its
    // client name being free.
    Driver().setRemoveDelay(300);
    ASSERT_EQ(Driver().stopClient(link.clientName.c_str()), 0);
    StartArgs args = StartRecord(link.panel.portName().c_str());
    int32_t result = KEL_RESULT_REFUSED;
    // Retried while the start is refused; any other result ends the wait, so a FAILED start is
    // caught by the assertion below.
    EXPECT_TRUE(Eventually([&] {
        result = Call(KEL_OP_START, link.instance.get(), &args, link.number);
        return result != KEL_RESULT_REFUSED;
    }));
    // The delay is reset before the assertion, so a failed check cannot leave later tests with
    // slow removal.
    Driver().setRemoveDelay(0);
    ASSERT_EQ(result, KEL_RESULT_DONE);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200")) << "the new receive thread reads the line";
    const std::vector<std::string> lines = link.log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kStartLine), 2);
    // No open-failure line means no start ever got as far as opening the port while the old client
    // still held its name.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) { return line.find("Fail to open") != std::string::npos; }),
              0);
}

TEST(ChannelLifecycle, ClientThatCannotBeCreatedLeavesThePortOpenAndALaterStartClosesIt) {
    LogCapture log;
    test::PseudoTerminal first, second;
    HostInstance instance;
    const std::string name = ClientName(5);
    uint8_t blocker = 0;
    // blocker takes instance 5's client name in advance, so the start's client step cannot
    // succeed.
    ASSERT_EQ(Driver().mkClient(name.c_str(), 1, 0, &blocker), 0);

    WriteAddress(instance, "321", 0x0002);
    StartArgs args = StartRecord(first.portName().c_str());
    EXPECT_EQ(Call(KEL_OP_START, instance.get(), &args, 5), KEL_RESULT_REFUSED);
    EXPECT_EQ(ReadAddress(instance, "321"), 0) << "the image was cleared before the client step";
    // The test expects this address to read 1 after the refused start.
    EXPECT_EQ(ReadAddress(instance, "!C"), 1);
    EXPECT_TRUE(first.Exclusive()) << "the port stays open";
    EXPECT_TRUE(log.Lines().empty()) << "no Listener started";

    // Once the blocker is removed, a start on a different port goes through, and the handle it
    // replaces is closed.
    Driver().rmClient(blocker);
    args = StartRecord(second.portName().c_str());
    ASSERT_EQ(Call(KEL_OP_START, instance.get(), &args, 5), KEL_RESULT_DONE);
    EXPECT_FALSE(first.Exclusive()) << "the handle the new one replaced is closed";
    ASSERT_EQ(Driver().stopClient(name.c_str()), 0);
    ASSERT_EQ(Driver().waitRemoved(name.c_str(), static_cast<unsigned>(kPatience.count())), 0);
    EXPECT_EQ(PortCall(instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE);
}

TEST(ChannelLifecycle, CloseUnderARunningListenerThenReopenResumesReading) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    EXPECT_EQ(PortCall(link.instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE);
    EXPECT_FALSE(link.panel.Exclusive());
    // A second close and a discard on an already closed port both report done instead of failing.
    EXPECT_EQ(PortCall(link.instance, KEL_OP_CLOSE), KEL_RESULT_DONE) << "closing a closed port is done";
    EXPECT_EQ(PortCall(link.instance, KEL_OP_DISCARD_INPUT), KEL_RESULT_DONE) << "so is discarding on it";

    EXPECT_EQ(PortCall(link.instance, KEL_OP_REOPEN), KEL_RESULT_DONE);
    EXPECT_TRUE(link.panel.Exclusive());
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200"));

    // The pseudo-terminal allows one user, so a reopen of a port that is already open fails; the
    // Listener keeps reading the old handle.
    EXPECT_EQ(PortCall(link.instance, KEL_OP_REOPEN), KEL_RESULT_FAILED) << "the open port has its one user";
    EXPECT_TRUE(link.SendAlarmAndSeeIt("201")) << "and is kept";
}

// The receive thread waits in a record's read (a 5 s read timeout) when the host closes the
// port: the close returns with the line given back, so the host's next open of it succeeds.
// A refused open is counted and retried, so one refusal does not hide the others.
constexpr uint32_t kLongReadTimeout = 500;
constexpr int kRounds = 10;

TEST(ChannelLifecycle, ReopenRightAfterACloseUnderABlockedReadSucceeds) {
    PanelLink link(3, kLongReadTimeout);
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    int refused = 0;
    // Each round leaves the thread blocked in a record's read, closes the port, and reopens at
    // once. A refusal is counted and then retried, so the next round starts with the port open
    // again.
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(link.StrandInARecord()) << "round " << round;
        ASSERT_EQ(PortCall(link.instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE) << "round " << round;
        if (PortCall(link.instance, KEL_OP_REOPEN) != KEL_RESULT_DONE) {
            ++refused;
            ASSERT_TRUE(Eventually([&] { return PortCall(link.instance, KEL_OP_REOPEN) == KEL_RESULT_DONE; }));
        }
    }
    EXPECT_EQ(refused, 0) << "reopens refused right after a close, of " << kRounds;
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200")) << "the reopened line is read";
}

TEST(ChannelLifecycle, ReconfigureRightAfterACloseUnderABlockedReadSucceeds) {
    PanelLink link(3, kLongReadTimeout);
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(link.StrandInARecord()) << "round " << round;
        ASSERT_EQ(PortCall(link.instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE) << "round " << round;
        // Reconfiguring to the same name must reopen right after the close, just as REOPEN does in
        // the test above.
        if (Reconfigure(link.instance, link.panel.portName()) != KEL_RESULT_DONE) {
            ++refused;
            ASSERT_TRUE(
                Eventually([&] { return Reconfigure(link.instance, link.panel.portName()) == KEL_RESULT_DONE; }));
        }
    }
    EXPECT_EQ(refused, 0) << "reconfigures refused right after a close, of " << kRounds;
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200")) << "the reconfigured line is read";
}

TEST(ChannelLifecycle, ReconfigureMovesTheListenerToAnotherLine) {
    PanelLink link; // started at 9600 baud
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    test::PseudoTerminal other;

    // Baud 0 keeps the settings, so the other line is checked for the 9600 baud the link started
    // with.
    EXPECT_EQ(Reconfigure(link.instance, other.portName()), KEL_RESULT_DONE);
    EXPECT_FALSE(link.panel.Exclusive()) << "a new name closes the old port";
    EXPECT_TRUE(other.Exclusive());
    EXPECT_EQ(SpeedOf(other), B9600) << "baud 0 keeps the line settings";
    other.Send(AlarmOn("200"));
    EXPECT_TRUE(link.WaitUntil("200", 0x0001));

    // Explicit settings are applied on the way back, which is why the panel now reads 19200.
    EXPECT_EQ(Reconfigure(link.instance, link.panel.portName(), {19200, 8, 0, 0}), KEL_RESULT_DONE);
    EXPECT_FALSE(other.Exclusive());
    EXPECT_EQ(SpeedOf(link.panel), B19200);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("201"));

    // The same name is opened again while its handle is still open, and the exclusive line refuses
    // it; the old handle stays in use.
    EXPECT_EQ(Reconfigure(link.instance, link.panel.portName()), KEL_RESULT_FAILED)
        << "the same name is opened a second time without closing first";
    EXPECT_TRUE(link.SendAlarmAndSeeIt("202")) << "the open port is kept";
}

TEST(ChannelLifecycle, ReconfigureThatCannotOpenKeepsTheNewNameAndLeavesThePortClosed) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    // A failed open still stores the new name and closes the old port, so the next REOPEN fails on
    // "nosuchtty9".
    EXPECT_EQ(Reconfigure(link.instance, "nosuchtty9"), KEL_RESULT_FAILED);
    EXPECT_FALSE(link.panel.Exclusive());
    EXPECT_EQ(PortCall(link.instance, KEL_OP_REOPEN), KEL_RESULT_FAILED) << "reopen uses the stored new name";
    EXPECT_EQ(Reconfigure(link.instance, link.panel.portName()), KEL_RESULT_DONE);
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200"));
}

TEST(ChannelLifecycle, ReconfigureToANameThatDoesNotFitChangesNothing) {
    PanelLink link;
    ASSERT_EQ(link.started, KEL_RESULT_DONE);
    const std::vector<unsigned char> before = link.Snapshot();
    ReconfigureArgs unterminated = ReconfigureRecord("", {19200, 8, 0, 0});
    // Filling the whole field with 'X' leaves no zero byte anywhere in it.
    std::memset(unterminated.portName, 'X', sizeof unterminated.portName);
    ReconfigureArgs twelve = ReconfigureRecord("ABCDEFGHIJKL", {19200, 8, 0, 0});
    ReconfigureArgs fifteen = ReconfigureRecord("ABCDEFGHIJKLMNO", {19200, 8, 0, 0});
    // Each bad name must fail before anything is touched: the snapshot is unchanged and the
    // panel's port stays held.
    for (ReconfigureArgs *args : {&twelve, &fifteen, &unterminated}) {
        EXPECT_EQ(Call(KEL_OP_RECONFIGURE, link.instance.get(), args), KEL_RESULT_FAILED);
        EXPECT_EQ(link.Snapshot(), before);
    }
    EXPECT_TRUE(link.panel.Exclusive());
    EXPECT_TRUE(link.SendAlarmAndSeeIt("200"));
}

TEST(ChannelLifecycle, PortOperationsWorkWithoutAListener) {
    test::PseudoTerminal first, second;
    HostInstance instance;
    // Fails because nothing has yet stored a port name in the instance.
    EXPECT_EQ(PortCall(instance, KEL_OP_REOPEN), KEL_RESULT_FAILED) << "a fresh instance names no port";
    EXPECT_EQ(Reconfigure(instance, first.portName(), {9600, 8, 0, 0}), KEL_RESULT_DONE);
    EXPECT_TRUE(first.Exclusive());

    first.Send("stale bytes");
    // 11 is the length of "stale bytes"; the wait makes sure all of it is queued before the
    // discard.
    ASSERT_TRUE(Eventually([&] { return first.PendingTowardsDriver() == 11; }));
    EXPECT_EQ(PortCall(instance, KEL_OP_DISCARD_INPUT), KEL_RESULT_DONE);
    EXPECT_EQ(first.PendingTowardsDriver(), 0);

    // A start that is not enabled opens nothing; a reopen then uses what is stored.
    EXPECT_EQ(PortCall(instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE);
    StartArgs disabled = StartRecord(second.portName().c_str(), 0);
    // The disabled start leaves the second line untouched, and the following REOPEN opens the
    // first line's name again.
    EXPECT_EQ(Call(KEL_OP_START, instance.get(), &disabled), KEL_RESULT_DONE);
    EXPECT_FALSE(second.Exclusive());
    EXPECT_EQ(PortCall(instance, KEL_OP_REOPEN), KEL_RESULT_DONE);
    EXPECT_TRUE(first.Exclusive());
    EXPECT_EQ(PortCall(instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE);
}

TEST(ChannelLifecycle, OpeningADeviceThatIsAlreadyOpenLeaksNoDescriptor) {
    HostInstance instance;
    ASSERT_EQ(Reconfigure(instance, "NUL"), KEL_RESULT_DONE);
    // held includes the open NUL device and its wake pipe's two ends; NUL allows many users, so
    // the REOPEN below succeeds.
    const int held = OpenDescriptors();
    EXPECT_EQ(PortCall(instance, KEL_OP_REOPEN), KEL_RESULT_DONE) << "the null device has many users";
    // An unchanged count shows each reopen, reconfigure or start gives back the handle it
    // replaces.
    EXPECT_EQ(OpenDescriptors(), held);
    EXPECT_EQ(Reconfigure(instance, "NUL"), KEL_RESULT_DONE);
    EXPECT_EQ(OpenDescriptors(), held);

    LogCapture log;
    StartArgs args = StartRecord("NUL");
    ASSERT_EQ(Call(KEL_OP_START, instance.get(), &args, 6), KEL_RESULT_DONE);
    EXPECT_EQ(OpenDescriptors(), held);
    const std::string name = ClientName(6);
    ASSERT_EQ(Driver().stopClient(name.c_str()), 0);
    ASSERT_EQ(Driver().waitRemoved(name.c_str(), static_cast<unsigned>(kPatience.count())), 0);
    EXPECT_EQ(PortCall(instance, KEL_OP_CLOSE_PORT), KEL_RESULT_DONE);
    // Closing the port after the thread has ended releases the device and both pipe ends, so the
    // count is held minus 3.
    EXPECT_EQ(OpenDescriptors(), held - 3) << "the device and its wake pipe's two ends are gone";
}

} // namespace
} // namespace kelnf::test
