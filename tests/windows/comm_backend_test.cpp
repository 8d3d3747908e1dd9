// The comm service on the Windows communications API, on a pseudo-terminal that the wine
// prefix maps as a COM port, and on the null device.
#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/comm.h"
#include "support/eventually.h"
#include "support/pseudo_terminal.h"
#include "windows/wine.h"

namespace kelnf::platform {
namespace {

using test::Eventually;

// A device opened through the system's comm service, closed at the end of the test.
class SystemDevice {
  public:
    explicit SystemDevice(const std::string &name) : handle_(SystemCommBackend().open(name.c_str())) {}
    ~SystemDevice() {
        if (handle_ != nullptr)
            SystemCommBackend().close(handle_);
    }
    SystemDevice(const SystemDevice &) = delete;
    SystemDevice &operator=(const SystemDevice &) = delete;
    CommHandle get() const { return handle_; }
    bool Close() {
        bool closed = SystemCommBackend().close(handle_);
        handle_ = nullptr;
        return closed;
    }

  private:
    CommHandle handle_;
};

const CommBackend &System() { return SystemCommBackend(); }

TEST(WindowsComm, ComPortOpensByItsNameAndNamesThatAreNoDeviceDoNot) {
    test::PseudoTerminal line; // COM11 and up: found only under the device prefix
    SystemDevice port(line.portName());
    EXPECT_NE(port.get(), nullptr);
    for (const char *name : {"COM99", "nosuchport", "", "C:\\no\\such\\file"}) {
        SCOPED_TRACE(name);
        SystemDevice missing(name);
        EXPECT_EQ(missing.get(), nullptr);
    }
}

TEST(WindowsComm, StateAndTimeoutsRoundTripThroughTheSystem) {
    test::PseudoTerminal line;
    SystemDevice port(line.portName());
    ASSERT_NE(port.get(), nullptr);
    CommState state{};
    state.length = 28;
    ASSERT_TRUE(System().getState(port.get(), &state));
    EXPECT_EQ(state.length, 28u) << "the record is the system's 28-byte DCB";
    // A pseudo-terminal keeps its rate and stop bits but always carries 8 bits without parity.
    state.baudRate = 19200;
    state.byteSize = 8;
    state.parity = kParityNone;
    state.stopBits = kStopBitsTwo;
    state.binary = 1;
    ASSERT_TRUE(System().setState(port.get(), &state));
    CommState read{};
    read.length = 28;
    ASSERT_TRUE(System().getState(port.get(), &read));
    EXPECT_EQ(read.baudRate, 19200u);
    EXPECT_EQ(read.stopBits, kStopBitsTwo);

    const CommTimeouts set = {0, 0, 450, 0, 0};
    ASSERT_TRUE(System().setTimeouts(port.get(), &set));
    CommTimeouts got{};
    ASSERT_TRUE(System().getTimeouts(port.get(), &got));
    EXPECT_EQ(got.readTotalConstant, 450u);
    EXPECT_EQ(got.readInterval, 0u);
    EXPECT_TRUE(System().setQueueSizes(port.get(), 1200, 1200));
}

TEST(WindowsComm, BytesGoBothWaysAndTheQueueCountShowsWhatWaits) {
    test::PseudoTerminal line;
    SystemDevice port(line.portName());
    ASSERT_NE(port.get(), nullptr);
    const CommTimeouts timeouts = {0, 0, 2000, 0, 0};
    ASSERT_TRUE(System().setTimeouts(port.get(), &timeouts));

    line.Send("panel");
    CommStatus status{};
    ASSERT_TRUE(
        Eventually([&] { return System().clearError(port.get(), &status) && status.bytesWaiting == 5; }));
    char buffer[8] = {};
    uint32_t moved = 0;
    ASSERT_TRUE(System().read(port.get(), buffer, 5, &moved));
    EXPECT_EQ(std::string(buffer, moved), "panel");

    ASSERT_TRUE(System().write(port.get(), "~~", 2, &moved));
    EXPECT_EQ(moved, 2u);
    EXPECT_EQ(line.Receive(2), "~~");
}

TEST(WindowsComm, ReadThatTimesOutSucceedsWithWhatCame) {
    test::PseudoTerminal line;
    SystemDevice port(line.portName());
    ASSERT_NE(port.get(), nullptr);
    const CommTimeouts timeouts = {0, 0, 100, 0, 0};
    ASSERT_TRUE(System().setTimeouts(port.get(), &timeouts));
    line.Send("abc");
    CommStatus status{};
    ASSERT_TRUE(
        Eventually([&] { return System().clearError(port.get(), &status) && status.bytesWaiting == 3; }));
    char buffer[16];
    uint32_t moved = 99;
    EXPECT_TRUE(System().read(port.get(), buffer, sizeof buffer, &moved));
    EXPECT_EQ(moved, 3u);
    EXPECT_TRUE(System().read(port.get(), buffer, sizeof buffer, &moved));
    EXPECT_EQ(moved, 0u) << "nothing came before the timeout";
}

TEST(WindowsComm, NullDeviceOpensAndReadsNothing) {
    SystemDevice null("NUL");
    ASSERT_NE(null.get(), nullptr);
    char buffer[4];
    uint32_t moved = 99;
    EXPECT_TRUE(System().read(null.get(), buffer, sizeof buffer, &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(System().write(null.get(), "xy", 2, &moved));
    EXPECT_EQ(moved, 2u);
}

TEST(WindowsComm, ClosedHandleFailsEveryCallEvenWhenTheSystemReusesItsValue) {
    test::PseudoTerminal line;
    SystemDevice first(line.portName());
    ASSERT_NE(first.get(), nullptr);
    const CommHandle stale = first.get();
    ASSERT_TRUE(first.Close());
    EXPECT_FALSE(System().close(stale)) << "closed once only";
    SystemDevice second(line.portName());
    ASSERT_NE(second.get(), nullptr);
    CommStatus status{};
    CommTimeouts timeouts{};
    uint32_t moved = 0;
    char byte = 0;
    EXPECT_FALSE(System().clearError(stale, &status));
    EXPECT_FALSE(System().getTimeouts(stale, &timeouts));
    EXPECT_FALSE(System().read(stale, &byte, 1, &moved));
    EXPECT_FALSE(System().write(stale, "x", 1, &moved));
    EXPECT_FALSE(System().lock(stale));
    EXPECT_TRUE(System().clearError(second.get(), &status)) << "the new handle is untouched";
}

// A synchronous read waits inside the system when its handle closes. The system cancels it
// or, where it does not (wine), it ends at its read timeout; either way the close returns only
// after it has ended, with the device closed: the line opens again, and the old read takes
// none of the bytes that come after.
TEST(WindowsComm, ReadInProgressWhenItsHandleClosesHasEndedWhenTheCloseReturns) {
    test::PseudoTerminal line;
    SystemDevice port(line.portName());
    ASSERT_NE(port.get(), nullptr);
    const CommTimeouts timeouts = {0, 0, 1000, 0, 0}; // short: under wine the close waits it out
    ASSERT_TRUE(System().setTimeouts(port.get(), &timeouts));
    const CommHandle handle = port.get();
    auto read = std::async(std::launch::async, [handle] {
        char buffer[2];
        uint32_t moved = 0;
        System().read(handle, buffer, sizeof buffer, &moved);
        return moved;
    });
    // Let it block. Any moment will do: a read that has not begun when the close comes fails
    // at once, and the checks below hold as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(port.Close());

    SystemDevice again(line.portName());
    ASSERT_NE(again.get(), nullptr) << "the device is free once the close has returned";
    const CommTimeouts patient = {0, 0, 5000, 0, 0};
    ASSERT_TRUE(System().setTimeouts(again.get(), &patient));
    line.Send("wxyz");
    char buffer[4] = {};
    uint32_t moved = 0;
    EXPECT_TRUE(System().read(again.get(), buffer, sizeof buffer, &moved));
    EXPECT_EQ(std::string(buffer, moved), "wxyz") << "the closed handle's read took bytes after its close";
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(read.get(), 0u);
    EXPECT_FALSE(System().read(handle, buffer, 1, &moved)) << "the old handle stays closed";
}

TEST(WindowsComm, SecondOpenOfAnOpenPortIsRefused) {
    if (test::UnderWine())
        GTEST_SKIP() << "wine lets a serial device be opened twice; Windows refuses the second open";
    test::PseudoTerminal line;
    SystemDevice first(line.portName());
    ASSERT_NE(first.get(), nullptr);
    SystemDevice second(line.portName());
    EXPECT_EQ(second.get(), nullptr);
}

} // namespace
} // namespace kelnf::platform
