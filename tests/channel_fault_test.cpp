// Channel operations facing failures no real system produces on demand: a thread that cannot
// be created, and a close the system refuses. The driver's code is linked in, and the thread
// start or the comm service is replaced for the test.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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

// A start whose thread cannot be created fails with its log line and keeps the port open, but
// takes its client back: nothing else would ever remove it, and the same instance number could
// not start again.
TEST(ChannelFaults, ThreadThatCannotBeCreatedFailsTheStartAndLeavesNoClient) {
    LogCapture log;
    PseudoTerminal line, other;
    auto instance = ZeroedInstance();
    PointSet(instance->image, 321, KEL_POINT_MONITOR_ALARM);
    {
        ThreadStarterInUse refusing(RefuseThread);
        StartArgs args = StartRecord(line.portName().c_str());
        EXPECT_EQ(Call(KEL_OP_START, instance.get(), &args, 3), KEL_RESULT_FAILED);
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"32 KelNF : Can Not open Unsolicetd thread !!!"});
    EXPECT_FALSE(ClientRegistered("KelNF No_03")) << "no client is left behind";
    EXPECT_TRUE(line.Exclusive()) << "the port stays open";
    EXPECT_EQ(PointRead(instance->image, 321), 0);

    // The next start of the same instance number goes all the way.
    StartArgs args = StartRecord(other.portName().c_str());
    ASSERT_EQ(Call(KEL_OP_START, instance.get(), &args, 3), KEL_RESULT_DONE);
    EXPECT_FALSE(line.Exclusive()) << "the start's new port replaced the old one";
    ASSERT_EQ(Driver().stopClient("KelNF No_03"), 0);
    ASSERT_EQ(Driver().waitRemoved("KelNF No_03", 20000), 0);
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

// Threads that are taken to have started, held until the test runs them: so many instances can
// count as running without as many threads or host clients.
std::vector<std::pair<platform::ThreadEntry, void *>> heldThreads;

bool HoldThread(platform::ThreadEntry entry, void *argument, std::size_t) {
    heldThreads.emplace_back(entry, argument);
    return true;
}

TEST(ChannelFaults, StartBeyondTheMostRunningReceiveThreadsIsRefusedAndChangesNothing) {
    constexpr int kMost = 256;
    std::vector<std::unique_ptr<DriverInstance>> instances;
    {
        ThreadStarterInUse holding(HoldThread);
        for (int number = 0; number < kMost; ++number) {
            instances.push_back(ZeroedInstance());
            StartArgs args = StartRecord("NUL");
            ASSERT_EQ(Call(KEL_OP_START, instances.back().get(), &args, number), KEL_RESULT_DONE) << number;
            // The host library and the device table have fewer places than that.
            Driver().rmClient(instances.back()->clientId);
            ASSERT_EQ(Call(KEL_OP_CLOSE_PORT, instances.back().get(), nullptr), KEL_RESULT_DONE);
        }
        auto extra = ZeroedInstance();
        PointSet(extra->image, 5, KEL_POINT_ALARM);
        StartArgs args = StartRecord("NUL");
        EXPECT_EQ(Call(KEL_OP_START, extra.get(), &args, kMost), KEL_RESULT_REFUSED);
        EXPECT_EQ(PointRead(extra->image, 5), KEL_POINT_ALARM) << "a refused start changes nothing";
        EXPECT_EQ(CurrentPort(*extra), nullptr);
    }

    // One thread runs to its end, whose client is gone already, and frees its place.
    ASSERT_EQ(heldThreads.size(), static_cast<std::size_t>(kMost));
    heldThreads.front().first(heldThreads.front().second);
    auto next = ZeroedInstance();
    StartArgs args = StartRecord("NUL");
    ASSERT_EQ(Call(KEL_OP_START, next.get(), &args, 42), KEL_RESULT_DONE);
    ASSERT_EQ(Driver().stopClient("KelNF No_42"), 0);
    ASSERT_EQ(Driver().waitRemoved("KelNF No_42", 20000), 0);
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
