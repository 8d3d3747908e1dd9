// Channel operations facing failures no real system produces on demand: a thread that cannot
// be created, and a close the system refuses. The driver's code is linked in, and the thread
// start or the comm service is replaced for the test.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instance/driver_instance.h"
#include "platform/thread.h"
#include "support/driver_library.h"
#include "support/fault_comm.h"
#include "support/pseudo_terminal.h"
#include "support/record_builder.h"

namespace kelnf::test {
namespace {

std::atomic<std::size_t> stackAsked{0};

bool RefuseThread(platform::ThreadEntry, void *, std::size_t) { return false; }

bool NoteStackAndStart(platform::ThreadEntry entry, void *argument, std::size_t stackBytes) {
    stackAsked = stackBytes;
    return platform::SystemStartDetachedThread(entry, argument, stackBytes);
}

// Puts a thread starter in place for one test.
class ThreadStarterInUse {
  public:
    explicit ThreadStarterInUse(platform::ThreadStarter starter) { platform::UseThreadStarter(starter); }
    ~ThreadStarterInUse() { platform::UseThreadStarter(nullptr); }
};

TEST(ChannelFaults, ThreadThatCannotBeCreatedFailsTheStartAndKeepsPortAndClient) {
    ThreadStarterInUse refusing(RefuseThread);
    LogCapture log;
    PseudoTerminal line, other;
    auto instance = ZeroedInstance();
    PointSet(instance->image, 321, KEL_POINT_MONITOR_ALARM);

    StartArgs args = StartRecord(line.portName().c_str());
    EXPECT_EQ(Call(KEL_OP_START, instance.get(), &args, 3), KEL_RESULT_FAILED);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"32 KelNF : Can Not open Unsolicetd thread !!!"});
    EXPECT_TRUE(ClientRegistered("KelNF No_03")) << "the client stays registered";
    EXPECT_TRUE(line.Exclusive()) << "the port stays open";
    EXPECT_EQ(PointRead(instance->image, 321), 0);

    // No thread holds the instance, so a later start gets past that check; it stops at the
    // client that is still registered.
    PointSet(instance->image, 321, KEL_POINT_MONITOR_ALARM);
    args = StartRecord(other.portName().c_str());
    EXPECT_EQ(Call(KEL_OP_START, instance.get(), &args, 3), KEL_RESULT_REFUSED);
    EXPECT_EQ(PointRead(instance->image, 321), 0) << "this start went as far as clearing the image";

    Driver().rmClient(instance->clientId);
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
}

TEST(ChannelFaults, ReceiveThreadAsksForItsStack) {
    ThreadStarterInUse noting(NoteStackAndStart);
    auto instance = ZeroedInstance();
    StartArgs args = StartRecord("NUL");
    ASSERT_EQ(Call(KEL_OP_START, instance.get(), &args, 4), KEL_RESULT_DONE);
    EXPECT_EQ(stackAsked, 32768u);
    ASSERT_EQ(Driver().stopClient("KelNF No_04"), 0);
    ASSERT_EQ(Driver().waitRemoved("KelNF No_04", 20000), 0);
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
}

TEST(ChannelFaults, CloseThatTheSystemRefusesKeepsTheHandle) {
    FaultyComm comm;
    PseudoTerminal line;
    auto instance = ZeroedInstance();
    ReconfigureArgs args{};
    line.portName().copy(args.portName, sizeof args.portName - 1);
    args.line = {9600, 8, 0, 0};
    ASSERT_EQ(Call(KEL_OP_RECONFIGURE, instance.get(), &args), KEL_RESULT_DONE);
    const PortHandle open = CurrentPort(*instance);

    comm.faults.failClose = true;
    for (int32_t operation : {KEL_OP_CLOSE, KEL_OP_CLOSE_PORT}) {
        EXPECT_EQ(Call(operation, instance.get(), nullptr), KEL_RESULT_FAILED) << operation;
        EXPECT_EQ(CurrentPort(*instance), open);
    }
    EXPECT_TRUE(line.Exclusive());

    comm.faults.failClose = false;
    EXPECT_EQ(Call(KEL_OP_CLOSE_PORT, instance.get(), nullptr), KEL_RESULT_DONE);
    EXPECT_EQ(CurrentPort(*instance), nullptr);
    EXPECT_FALSE(line.Exclusive());
}

} // namespace
} // namespace kelnf::test
