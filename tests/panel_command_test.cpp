// The commands the driver sends the panel, as bytes on a real line.
#include <gtest/gtest.h>

#include "kelnf.h"
#include "panel/panel_commands.h"
#include "serial/exact_transfer.h"
#include "support/driver_library.h"
#include "support/fault_comm.h"
#include "support/port_fixture.h"
#include "support/pseudo_terminal.h"
#include "support/record_builder.h"

namespace kelnf::test {
namespace {

class PanelCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(port.status(), kPortOk);
        StorePort(*instance, port.handle());
    }
    PseudoTerminal line;
    OpenPort port{SettingsFor(line.portName())};
    std::unique_ptr<DriverInstance> instance = ZeroedInstance();

    // Operation 7 on this instance, as a host makes it.
    int32_t Write(int32_t type, uint16_t value) {
        TagValue tagValue{0, value};
        TagAccess access{};
        access.type = type;
        access.value = &tagValue;
        return Call(KEL_OP_WRITE, instance.get(), &access);
    }
};

TEST_F(PanelCommands, EachCommandIsItsTwoBytesAndNothingMore) {
    struct Case {
        PanelCommand command;
        const char *bytes;
    };
    const Case cases[] = {
        {PanelCommand::PollReply, "~~"},
        {PanelCommand::Acknowledge, "~L"},
        {PanelCommand::Reset, "~N"},
        {PanelCommand::Silence, "~M"},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(SendPanelCommand(port.handle(), c.command)) << c.bytes;
        EXPECT_EQ(line.Receive(2), c.bytes);
    }
    EXPECT_FALSE(SendPanelCommand(port.handle(), PanelCommand::None)) << "a write that asks for no command";
    EXPECT_EQ(line.Drain(), "");
}

TEST_F(PanelCommands, CommandWritesSendOnlyForTheValueOne) {
    struct Case {
        int32_t type;
        uint16_t value;
        const char *bytes;
    };
    const Case cases[] = {
        {KEL_TAG_COMMAND_ACK, 1, "~L"},
        {KEL_TAG_REGISTER_R, 1, "~N"},
        {KEL_TAG_COMMAND_SILENCE, 1, "~M"},
        {KEL_TAG_COMMAND_ACK, 0, ""},
        {KEL_TAG_COMMAND_ACK, 2, ""},
        {KEL_TAG_COMMAND_ACK, 0x0101, ""},
        {KEL_TAG_REGISTER_R, 0, ""},
        {KEL_TAG_COMMAND_SILENCE, 0xFFFF, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Write(c.type, c.value), KEL_RESULT_DONE);
        EXPECT_EQ(line.Drain(), c.bytes) << c.type << " " << c.value;
    }
}

TEST_F(PanelCommands, PendingInputStaysForTheReceiveThread) {
    line.Send("unread record bytes");
    ASSERT_TRUE(line.AwaitPendingTowardsDriver(19));
    EXPECT_TRUE(SendPanelCommand(port.handle(), PanelCommand::PollReply));
    EXPECT_EQ(line.Receive(2), "~~");
    EXPECT_EQ(line.PendingTowardsDriver(), 19);
}

// A command write that does not reach the line fails with one log line naming the command;
// !R keeps the value written all the same.
TEST_F(PanelCommands, CommandWriteThatIsNotSentFailsAndSaysSo) {
    struct Case {
        const char *why;
        int32_t type;
        const char *logged;
    };
    const Case cases[] = {
        {"closed port", KEL_TAG_REGISTER_R, "32 KelNF : Fail to send ~N"},
        {"failed write", KEL_TAG_COMMAND_ACK, "32 KelNF : Fail to send ~L"},
        {"short write", KEL_TAG_COMMAND_SILENCE, "32 KelNF : Fail to send ~M"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        FaultyComm comm;
        comm.faults.failWrite = std::string(c.why) == "failed write";
        comm.faults.writeAtMost = std::string(c.why) == "short write" ? 1 : -1;
        StorePort(*instance, std::string(c.why) == "closed port" ? nullptr : port.handle());
        instance->image.R = 0;
        LogCapture log;
        EXPECT_EQ(Write(c.type, 1), KEL_RESULT_FAILED);
        EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logged});
        EXPECT_EQ(Write(c.type, 2), KEL_RESULT_DONE) << "any other value sends nothing";
        if (c.type == KEL_TAG_REGISTER_R) {
            EXPECT_EQ(RegisterRead(instance->image.R), 2);
        }
        line.Drain();
    }
    StorePort(*instance, port.handle());
    instance->image.R = 0;
    EXPECT_EQ(Write(KEL_TAG_REGISTER_R, 1), KEL_RESULT_DONE);
    EXPECT_EQ(RegisterRead(instance->image.R), 1);
    EXPECT_EQ(line.Receive(2), "~N");
}

// "~N" goes out before !R takes the 1: a host that reads R while the command is being written
// still sees the old value, whether the send then succeeds or fails.
TEST_F(PanelCommands, ResetIsStoredOnlyAfterItsCommandWasWritten) {
    struct Watch {
        DriverInstance *instance;
        int writes = 0;
        uint16_t seen = 0xFFFF;
    };
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed write" : "write");
        FaultyComm comm;
        Watch watch{instance.get()};
        comm.faults.failWrite = fails;
        comm.faults.beforeWriteContext = &watch;
        comm.faults.beforeWrite = [](void *context) {
            auto &w = *static_cast<Watch *>(context);
            ++w.writes;
            TagValue value{};
            TagAccess access{};
            access.type = KEL_TAG_REGISTER_R;
            access.value = &value;
            EXPECT_EQ(Call(KEL_OP_READ, w.instance, &access), KEL_RESULT_DONE);
            w.seen = value.value;
        };
        instance->image.R = 0;
        EXPECT_EQ(Write(KEL_TAG_REGISTER_R, 1), fails ? KEL_RESULT_FAILED : KEL_RESULT_DONE);
        EXPECT_EQ(watch.writes, 1);
        EXPECT_EQ(watch.seen, 0) << "R read while \"~N\" was being written";
        EXPECT_EQ(RegisterRead(instance->image.R), 1) << "and stored after it";
        line.Drain();
    }
}

// A line held off (flow control, a far end that takes nothing) does not keep the host's thread:
// the command write gives up at its deadline, fails with its log line, and the next one goes
// out once the line moves again.
TEST_F(PanelCommands, CommandWriteOnALineHeldOffFailsAtItsDeadline) {
    line.HoldOutput(true);
    LogCapture log;
    EXPECT_EQ(Write(KEL_TAG_COMMAND_ACK, 1), KEL_RESULT_FAILED);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"32 KelNF : Fail to send ~L"});
    line.HoldOutput(false);
    EXPECT_EQ(Write(KEL_TAG_COMMAND_SILENCE, 1), KEL_RESULT_DONE);
    EXPECT_EQ(line.Receive(2), "~M");
}

TEST_F(PanelCommands, ShortOrFailedWriteIsANo) {
    FaultyComm comm;
    comm.faults.writeAtMost = 1;
    EXPECT_FALSE(SendPanelCommand(port.handle(), PanelCommand::Silence));
    EXPECT_EQ(line.Receive(1), "~");
    comm.faults.writeAtMost = -1;
    comm.faults.failWrite = true;
    EXPECT_FALSE(SendPanelCommand(port.handle(), PanelCommand::Silence));
    EXPECT_EQ(line.Drain(), "");
}

TEST_F(PanelCommands, ReceiveExactAnswersYesOnlyForEveryByte) {
    PortSetReadTimeout(port.handle(), 10);
    line.Send("0123456789");
    uint8_t buffer[10];
    EXPECT_TRUE(ReceiveExact(port.handle(), buffer, 4));
    EXPECT_FALSE(ReceiveExact(port.handle(), buffer, 10)); // six came, then silence
    EXPECT_FALSE(ReceiveExact(nullptr, buffer, 1));
}

} // namespace
} // namespace kelnf::test
