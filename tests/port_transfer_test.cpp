// Reads, writes, timeouts and discards on an open port, with the panel played from the master.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/comm.h"
#include "support/fault_comm.h"
#include "support/port_fixture.h"
#include "support/pseudo_terminal.h"
#include "support/thread_state.h"

namespace kelnf::test {
namespace {

using namespace std::chrono_literals;
using platform::CommTimeouts;

// Reads back the port's total constant read timeout in milliseconds. A failed query is recorded as
// a non-fatal failure and still returns the zero the struct was initialised with.
uint32_t ReadTimeoutMs(PortHandle handle) {
    CommTimeouts timeouts{};
    EXPECT_TRUE(platform::CommGetTimeouts(handle, &timeouts));
    return timeouts.readTotalConstant;
}

// Reads the whole timeout set first and rewrites only readTotalConstant, so the other timeout
// fields keep their values. ASSERT_TRUE in a void helper leaves only this helper, not the calling
// test.
void SetReadTimeoutMs(PortHandle handle, uint32_t milliseconds) {
    CommTimeouts timeouts{};
    ASSERT_TRUE(platform::CommGetTimeouts(handle, &timeouts));
    timeouts.readTotalConstant = milliseconds;
    ASSERT_TRUE(platform::CommSetTimeouts(handle, &timeouts));
}

// Builds a cycle of 26 characters starting at first: Pattern(28) is "a" to "z" then "ab", and
// Pattern(30, 'A') is "A" to "Z" then "ABCD". Distinct patterns make a lost, repeated or reordered
// byte fail the string comparisons.
std::string Pattern(std::size_t length, char first = 'a') {
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text.push_back(static_cast<char>(first + static_cast<char>(i % 26)));
    return text;
}

// Each test gets a fresh pseudo-terminal and a port opened on it. line is declared before port, so
// it exists when port's initialiser calls line.portName(), and it is destroyed after port.
class PortTransfer : public testing::Test {
  protected:
    // Stops any test from running against a port that failed to open.
    void SetUp() override { ASSERT_EQ(port.status(), kPortOk); }
    PseudoTerminal line;
    OpenPort port{SettingsFor(line.portName())};
};

// Three bursts of 30, 30 and 25 bytes, 100 ms apart, fill the 85-byte buffer only together.
// PortRead has to keep waiting after the first burst instead of returning it alone.
TEST_F(PortTransfer, ExactReadGathersBursts) {
    // Each burst comes well within the 1000 ms read timeout.
    std::thread panel([&] {
        line.Send(Pattern(30));
        std::this_thread::sleep_for(100ms);
        line.Send(Pattern(30, 'A'));
        std::this_thread::sleep_for(100ms);
        line.Send(Pattern(25, '0'));
    });
    uint8_t buffer[85] = {};
    uint32_t received = 0;
    int status = PortRead(port.handle(), buffer, sizeof buffer, &received);
    // Joining before the checks makes sure every burst has been sent before the buffer is
    // compared.
    panel.join();
    EXPECT_EQ(status, kPortOk);
    EXPECT_EQ(received, 85u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 85), Pattern(30) + Pattern(30, 'A') + Pattern(25, '0'));
}

// FaultyComm caps each underlying read at 7 bytes. 85 = 12 * 7 + 1 gives the 13 calls. The
// unbroken pattern shows each piece was placed right after the previous one.
TEST_F(PortTransfer, ExactReadInSmallPiecesKeepsItsRunningTotal) {
    FaultyComm comm;
    comm.faults.readAtMost = 7;
    line.Send(Pattern(85));
    uint8_t buffer[85] = {};
    uint32_t received = 0;
    EXPECT_EQ(PortRead(port.handle(), buffer, sizeof buffer, &received), kPortOk);
    EXPECT_EQ(received, 85u);
    EXPECT_EQ(comm.calls.read, 13); // 12 reads of 7 and one of 1
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 85), Pattern(85));
}

// received starts at 99 so the check shows a zero-length read writes 0 to the count without
// calling the comm layer.
TEST_F(PortTransfer, ReadsOfNothingAndOfMoreThanOneRequestHolds) {
    FaultyComm comm;
    uint8_t none[1];
    uint32_t received = 99;
    EXPECT_EQ(PortRead(port.handle(), none, 0, &received), kPortOk); // already complete
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(comm.calls.read, 0);

    // A single read request holds at most 65535 bytes; a longer read is made of several.
    const std::size_t length = 70000;
    // Sending from another thread lets the read drain the line while the panel is still writing
    // 70000 bytes.
    std::thread panel([&] { line.Send(Pattern(length)); });
    std::vector<uint8_t> buffer(length);
    EXPECT_EQ(PortRead(port.handle(), buffer.data(), static_cast<uint32_t>(length), &received), kPortOk);
    panel.join();
    EXPECT_EQ(received, length);
    // 70000 bytes take one full request of 65535 and a second of 4465.
    EXPECT_EQ(comm.calls.largestReadRequest, 65535u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), Pattern(length));
}

// Only 40 of the 85 bytes arrive, so the read gives up after the 100 ms timeout. It reports
// failure, yet still gives the count and keeps the bytes it got.
TEST_F(PortTransfer, LineFallingSilentEndsTheReadWithWhatCame) {
    PortSetReadTimeout(port.handle(), 10); // 100 ms
    line.Send(Pattern(40));
    uint8_t buffer[85] = {};
    uint32_t received = 0;
    EXPECT_EQ(PortRead(port.handle(), buffer, sizeof buffer, &received), kPortIoFailed);
    EXPECT_EQ(received, 40u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 40), Pattern(40));
    // Nothing at all: the count stays 0, and a missing count is fine.
    EXPECT_EQ(PortRead(port.handle(), buffer, 1, &received), kPortIoFailed);
    EXPECT_EQ(received, 0u);
    // A null count pointer is accepted.
    EXPECT_EQ(PortRead(port.handle(), buffer, 1, nullptr), kPortIoFailed);
}

// "xyz" is sent before the hang-up, but the read still fails instead of returning those bytes.
// With no timeout, a read that did not notice the hang-up would wait forever.
TEST_F(PortTransfer, HungUpLineFailsReadsAtOnce) {
    line.Send("xyz");
    PortSetReadTimeout(port.handle(), 0); // no limit: only the hang-up can end the read
    line.CloseMaster();
    uint8_t buffer[8] = {};
    uint32_t received = 0;
    EXPECT_EQ(PortRead(port.handle(), buffer, sizeof buffer, &received), kPortIoFailed);
    platform::CommStatus status{};
    // Clearing errors also fails once the master side is closed.
    EXPECT_FALSE(platform::CommClearError(port.handle(), &status));
}

// PortSetReadTimeout takes and returns tens of milliseconds: 100 means 1000 ms. It returns the
// setting that was in place before the call.
TEST_F(PortTransfer, ReadTimeoutReportsThePreviousOne) {
    FaultyComm comm;
    EXPECT_EQ(PortSetReadTimeout(port.handle(), 100), 100); // 1000 ms already: nothing written
    EXPECT_EQ(comm.calls.setTimeouts, 0);
    EXPECT_EQ(PortSetReadTimeout(port.handle(), 4), 100);
    EXPECT_EQ(comm.calls.setTimeouts, 1);
    // The 4 written in the previous call is stored as 40 ms.
    EXPECT_EQ(ReadTimeoutMs(port.handle()), 40u);
    EXPECT_EQ(PortSetReadTimeout(port.handle(), 4), 4);

    // 45 ms is not a whole number of tens, so the previous value reported is 4.
    SetReadTimeoutMs(port.handle(), 45);
    EXPECT_EQ(PortSetReadTimeout(port.handle(), 1), 4); // rounded toward zero
    SetReadTimeoutMs(port.handle(), 0xFFFFFFF6u);       // -10 as a signed number
    // The stored value, read as signed, is -10. Divided by 10 that is the -1 returned, and writing
    // -1 back stores the same bits.
    EXPECT_EQ(PortSetReadTimeout(port.handle(), -1), -1);
    EXPECT_EQ(ReadTimeoutMs(port.handle()), 0xFFFFFFF6u); // -1 * 10 in 32 bits: the same value

    // A failed query, a failed set or a null handle each return 0 instead of a previous timeout.
    comm.faults.failGetTimeouts = true;
    EXPECT_EQ(PortSetReadTimeout(port.handle(), 7), 0);
    comm.faults.failGetTimeouts = false;
    comm.faults.failSetTimeouts = true;
    EXPECT_EQ(PortSetReadTimeout(port.handle(), 7), 0);
    EXPECT_EQ(PortSetReadTimeout(nullptr, 7), 0);
}

// Zero and 0xFF bytes go out unchanged, and the count matches the length.
TEST_F(PortTransfer, WriteSendsAllBytesOrSaysHowManyWent) {
    uint32_t written = 0;
    const uint8_t bytes[] = {'~', 'L', 0, 0xFF};
    EXPECT_EQ(PortWrite(port.handle(), bytes, sizeof bytes, &written), kPortOk);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(line.Receive(4), Bytes({'~', 'L', 0, 0xFF}));

    FaultyComm comm;
    // With each underlying write capped at one byte, a two-byte write reports a short write, and
    // the count says only the "~" went.
    comm.faults.writeAtMost = 1;
    EXPECT_EQ(PortWrite(port.handle(), bytes, 2, &written), kPortShortWrite);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(line.Receive(1), "~");

    // -1 lifts the cap, so only the forced failure applies.
    comm.faults.writeAtMost = -1;
    comm.faults.failWrite = true;
    written = 99;
    EXPECT_EQ(PortWrite(port.handle(), bytes, 2, &written), kPortIoFailed);
    EXPECT_EQ(written, 99u); // no count from a failed write
}

// PortDiscardInput drains the pending input with its own reads. It changes the read timeout while
// doing so and must put back the 1000 ms the fixture's port started with.
TEST_F(PortTransfer, DiscardDropsPendingInputAndRestoresTheTimeout) {
    line.Send(Pattern(1100)); // more than two chunks
    // Waiting until all 1100 bytes are pending toward the driver makes sure the discard has them
    // all to drop.
    ASSERT_TRUE(line.AwaitPendingTowardsDriver(1100));
    EXPECT_EQ(PortDiscardInput(port.handle()), kPortOk);
    EXPECT_EQ(line.PendingTowardsDriver(), 0);
    EXPECT_EQ(ReadTimeoutMs(port.handle()), 1000u);
}

TEST_F(PortTransfer, DiscardRestoresOnlyWholeTensOfMilliseconds) {
    struct Case {
        uint32_t before, after;
    };
    // The timeout comes back through tens of milliseconds. 45 becomes 4 tens and then 40 ms. 0 and
    // 9 both read as 0 tens and come back as 50 ms. 10 and 250 survive unchanged.
    const Case cases[] = {{45, 40}, {0, 50}, {9, 50}, {10, 10}, {250, 250}};
    for (const Case &c : cases) {
        SetReadTimeoutMs(port.handle(), c.before);
        line.Send("x");
        ASSERT_TRUE(line.AwaitPendingTowardsDriver(1)) << c.before;
        EXPECT_EQ(PortDiscardInput(port.handle()), kPortOk) << c.before;
        EXPECT_EQ(ReadTimeoutMs(port.handle()), c.after) << c.before;
    }
}

// With nothing pending the discard neither reads nor touches the timeout. That is why the 45 ms
// survives here unrounded, unlike in the table above.
TEST_F(PortTransfer, DiscardOnAQuietLineReadsNothing) {
    FaultyComm comm;
    SetReadTimeoutMs(port.handle(), 45);
    EXPECT_EQ(PortDiscardInput(port.handle()), kPortOk);
    EXPECT_EQ(comm.calls.read, 0);
    EXPECT_EQ(comm.calls.setTimeouts, 1); // only the test's own
    EXPECT_EQ(ReadTimeoutMs(port.handle()), 45u);
}

TEST_F(PortTransfer, DiscardResultFollowsItsLastRead) {
    FaultyComm comm;
    // The status query failed, but the read after it came back short: 0.
    comm.faults.failClearError = true;
    EXPECT_EQ(PortDiscardInput(port.handle()), kPortOk);
    // The failed status query leads to exactly one read.
    EXPECT_EQ(comm.calls.read, 1);
    EXPECT_EQ(ReadTimeoutMs(port.handle()), 1000u);
    // The read failed too: 1, and the timeout is still put back.
    comm.faults.failRead = true;
    EXPECT_EQ(PortDiscardInput(port.handle()), kPortIoFailed);
    EXPECT_EQ(ReadTimeoutMs(port.handle()), 1000u);
    // On a closed port everything fails.
    EXPECT_EQ(PortDiscardInput(nullptr), kPortIoFailed);
}

TEST_F(PortTransfer, OverlappingDiscardsPutTheTimeoutBack) {
    // Two threads discard at once, staggered across the first one's reads; a failing status
    // query sends both through their read loops.
    FaultyComm comm;
    comm.faults.failClearError = true;
    comm.faults.readDelayMs = 30;
    // Against reads delayed by 30 ms, staggers from 0 to 60 ms start the second discard before,
    // during and after the first one's reads.
    for (int stagger : {0, 5, 10, 20, 40, 60}) {
        SetReadTimeoutMs(port.handle(), 1000);
        std::thread other([&] { PortDiscardInput(port.handle()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(stagger));
        PortDiscardInput(port.handle());
        other.join();
        EXPECT_EQ(ReadTimeoutMs(port.handle()), 1000u) << "second discard " << stagger << " ms later";
    }
    // Across every stagger, each lock taken by a discard was released.
    EXPECT_EQ(comm.calls.lock, comm.calls.unlock);
}

// Close on the main thread must wake a read that waits without a time limit on another thread.
TEST_F(PortTransfer, CloseEndsABlockedReadOnAnotherThread) {
    PortSetReadTimeout(port.handle(), 0); // reads wait without limit
    PortHandle handle = port.handle();
    std::promise<int> reading;
    std::future<int> result = reading.get_future();
    // The reader's kernel thread id lets AwaitBlocked confirm the read is really waiting before
    // Close. Otherwise Close could come before the read even starts.
    std::atomic<pid_t> readerId{0};
    std::thread reader([&] {
        readerId = KernelThreadId();
        uint8_t buffer[85];
        reading.set_value(PortRead(handle, buffer, sizeof buffer, nullptr));
    });
    ASSERT_TRUE(Eventually([&] { return readerId.load() != 0; }));
    ASSERT_TRUE(AwaitBlocked(readerId)) << "the read never waited";
    EXPECT_EQ(port.Close(), kPortOk);
    // The 10 s bound turns a read that never wakes into a failure instead of a hung test.
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    reader.join();
    EXPECT_EQ(result.get(), kPortIoFailed);
}

TEST_F(PortTransfer, ClosedHandleNeverReachesALaterDevice) {
    PortHandle stale = port.handle();
    ASSERT_EQ(port.Close(), kPortOk);
    // The next open may take the same slot and descriptor; the old handle must not reach it.
    PseudoTerminal other;
    OpenPort reopened(SettingsFor(other.portName()));
    ASSERT_EQ(reopened.status(), kPortOk);
    other.Send("secret");
    uint8_t buffer[6];
    // Every call on the stale handle fails: read, write and close return kPortIoFailed, and
    // PortSetReadTimeout returns 0.
    EXPECT_EQ(PortRead(stale, buffer, sizeof buffer, nullptr), kPortIoFailed);
    EXPECT_EQ(PortWrite(stale, buffer, 1, nullptr), kPortIoFailed);
    EXPECT_EQ(PortSetReadTimeout(stale, 3), 0);
    EXPECT_EQ(PortClose(stale), kPortIoFailed);
    // The reopened port still receives all six bytes, which shows the stale read took none of
    // them.
    EXPECT_EQ(PortRead(reopened.handle(), buffer, sizeof buffer, nullptr), kPortOk);
    EXPECT_EQ(other.Drain(), ""); // the stale write went nowhere
}

// The refused close is reported, and the handle stays usable: closing it again once closing is
// allowed succeeds.
TEST_F(PortTransfer, RefusedCloseIsReported) {
    FaultyComm comm;
    comm.faults.failClose = true;
    const PortHandle handle = port.handle();
    EXPECT_EQ(port.Close(), kPortIoFailed);
    comm.faults.failClose = false;
    EXPECT_EQ(PortClose(handle), kPortOk);
}

} // namespace
} // namespace kelnf::test
