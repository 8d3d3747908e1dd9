// One pass of the receive thread over a real line: everything that waited when the pass began
// is taken in that pass, with the same answers as frame by frame.
#include <gtest/gtest.h>

#include <string>

#include "panel/frame_reader.h"
#include "support/panel_frames.h"
#include "support/port_fixture.h"
#include "support/pseudo_terminal.h"
#include "support/record_builder.h"

namespace kelnf::test {
namespace {

class FrameReader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(port.status(), kPortOk);
        PortSetReadTimeout(port.handle(), 10);
        StorePort(*instance, port.handle());
    }
    // Sends bytes and waits until all of them wait in the driver's input queue.
    void Queue(const std::string &bytes) {
        line.Send(bytes);
        ASSERT_TRUE(line.AwaitPendingTowardsDriver(static_cast<int>(bytes.size())));
    }
    PseudoTerminal line;
    OpenPort port{SettingsFor(line.portName())};
    std::unique_ptr<DriverInstance> instance = ZeroedInstance();
};

// A noisy line: a record behind 2000 stray bytes, polls and records mixed, in one pass.
TEST_F(FrameReader, OnePassTakesEveryFrameThatWasWaiting) {
    std::string noise;
    for (int i = 0; i < 2000; ++i)
        noise += static_cast<char>("\x00\x41\x7E\xFF\x06"[i % 5]);
    Queue(noise + AlarmOn("017") + std::string(1, kPoll) + AlarmOn("018") + std::string(1, kPoll));
    ReceiveWaitingFrames(*instance);
    EXPECT_EQ(PointRead(instance->image, 17), KEL_POINT_ALARM);
    EXPECT_EQ(PointRead(instance->image, 18), KEL_POINT_ALARM);
    EXPECT_EQ(line.Receive(4), "~~~~");
    EXPECT_EQ(line.PendingTowardsDriver(), 0);
}

// What arrives after the pass began is left for the next pass, so a pass always ends.
TEST_F(FrameReader, APassEndsWithWhatWasWaitingAndAClosedPortEndsItAtOnce) {
    Queue(AlarmOn("020"));
    ReceiveWaitingFrames(*instance);
    EXPECT_EQ(PointRead(instance->image, 20), KEL_POINT_ALARM);

    ReceiveWaitingFrames(*instance); // nothing waits: returns without reading
    StorePort(*instance, nullptr);
    ReceiveWaitingFrames(*instance);
    EXPECT_EQ(ReceiveFrame(*instance), 0u);
}

TEST_F(FrameReader, EachFrameTellsTheBytesItTook) {
    PanelRecord variant = PanelRecord().Keyword("ALARM:").Number("123");
    variant.At(4, "\x07");
    struct Case {
        const char *what;
        std::string bytes;
        uint32_t taken;
    };
    const Case cases[] = {
        {"poll", std::string(1, kPoll), 1},
        {"stray byte", "x", 1},
        {"record", AlarmOn("001"), 86},
        {"variant and its four bytes", variant.bytes() + "abcd", 90},
        {"record cut short", AlarmOn("002").substr(0, 40), 40},
    };
    for (const Case &c : cases) {
        Queue(c.bytes);
        EXPECT_EQ(ReceiveFrame(*instance), c.taken) << c.what;
        line.Drain(std::chrono::milliseconds(0));
    }
}

} // namespace
} // namespace kelnf::test
