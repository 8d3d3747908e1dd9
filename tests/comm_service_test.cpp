// The system comm service itself on a pseudo-terminal: what its timeouts mean, what its status
// query reports, and how it behaves under signals, hang-ups and many open handles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "platform/comm.h"
#include "support/eventually.h"
#include "support/pseudo_terminal.h"
#include "support/thread_state.h"

namespace kelnf::platform {
namespace {

using namespace std::chrono_literals;
using test::AwaitBlocked;
using test::Eventually;
using test::KernelThreadId;
using test::PseudoTerminal;

// A raw 8N1 line on the slave, 9600 baud unless asked, with the given timeouts.
CommHandle OpenLine(const PseudoTerminal &line, const CommTimeouts &timeouts, uint32_t baudRate = 9600) {
    CommHandle handle = CommOpen(line.portName().c_str());
    EXPECT_NE(handle, nullptr);
    CommState state{};
    EXPECT_TRUE(CommGetState(handle, &state));
    state.baudRate = baudRate;
    state.byteSize = 8;
    state.parity = kParityNone;
    state.stopBits = kStopBitsOne;
    EXPECT_TRUE(CommSetState(handle, &state));
    EXPECT_TRUE(CommSetTimeouts(handle, &timeouts));
    return handle;
}

TEST(CommService, ReadTimeoutsEndReadsWithWhatCame) {
    struct Case {
        const char *what;
        CommTimeouts timeouts;
        uint32_t asked;
    };
    const Case cases[] = {
        {"total constant", {0, 0, 100, 0, 0}, 8},
        {"total per byte", {0, 10, 0, 0, 0}, 8},
        {"gap between bytes", {50, 0, 0, 0, 0}, 8},
        {"at once", {kReadReturnAtOnce, 0, 0, 0, 0}, 8},
    };
    for (const Case &c : cases) {
        PseudoTerminal line;
        CommHandle handle = OpenLine(line, c.timeouts);
        line.Send("abc");
        ASSERT_TRUE(line.AwaitPendingTowardsDriver(3)) << c.what;
        char buffer[8] = {};
        uint32_t moved = 0;
        EXPECT_TRUE(CommRead(handle, buffer, c.asked, &moved)) << c.what;
        EXPECT_EQ(moved, 3u) << c.what;
        EXPECT_EQ(std::string(buffer, moved), "abc") << c.what;
        // Nothing at all: a timed-out read succeeds with no byte.
        if (c.timeouts.readInterval != 50) { // a gap limit starts only with a first byte
            EXPECT_TRUE(CommRead(handle, buffer, c.asked, &moved)) << c.what;
            EXPECT_EQ(moved, 0u) << c.what;
        }
        EXPECT_TRUE(CommClose(handle));
    }
}

TEST(CommService, StatusQueryCountsWaitingBytes) {
    PseudoTerminal line;
    CommHandle handle = OpenLine(line, {0, 0, 100, 0, 0});
    CommStatus status{};
    ASSERT_TRUE(CommClearError(handle, &status));
    EXPECT_EQ(status.bytesWaiting, 0u);
    EXPECT_EQ(status.errors, 0u);
    line.Send("12345");
    ASSERT_TRUE(line.AwaitPendingTowardsDriver(5));
    ASSERT_TRUE(CommClearError(handle, &status));
    EXPECT_EQ(status.bytesWaiting, 5u);
    // A hung-up line fails every transfer and query; the handle still closes.
    line.CloseMaster();
    char buffer[5];
    uint32_t moved = 0;
    EXPECT_FALSE(CommClearError(handle, &status));
    EXPECT_FALSE(CommRead(handle, buffer, 1, &moved));
    EXPECT_FALSE(CommWrite(handle, "x", 1, &moved));
    EXPECT_TRUE(CommClose(handle));
}

extern "C" void IgnoreSignal(int) {}

TEST(CommService, SignalsDoNotEndAWait) {
    struct sigaction action{};
    action.sa_handler = IgnoreSignal; // no SA_RESTART: every signal interrupts the poll
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    PseudoTerminal line;
    CommHandle handle = OpenLine(line, {0, 0, 0, 0, 0}); // no limit
    std::promise<std::pair<pthread_t, pid_t>> started;
    std::future<std::string> got = std::async(std::launch::async, [&] {
        started.set_value({pthread_self(), KernelThreadId()});
        char buffer[4];
        uint32_t moved = 0;
        bool ok = CommRead(handle, buffer, 4, &moved);
        return ok ? std::string(buffer, moved) : std::string("failed");
    });
    const auto [reader, readerId] = started.get_future().get();
    // Each signal finds the read waiting in the kernel, not on its way there.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(AwaitBlocked(readerId)) << "signal " << i;
        pthread_kill(reader, SIGUSR1);
    }
    ASSERT_TRUE(AwaitBlocked(readerId));
    line.Send("wxyz");
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), "wxyz");
    EXPECT_TRUE(CommClose(handle));
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(CommService, CloseEndsAWaitingWriteAndEveryLaterCall) {
    PseudoTerminal line;
    CommHandle handle = OpenLine(line, {0, 0, 0, 0, 0});
    // Fill the line until a write has to wait: nobody reads the master.
    std::promise<pid_t> started;
    std::future<bool> writer = std::async(std::launch::async, [&] {
        started.set_value(KernelThreadId());
        std::vector<char> block(1 << 20, 'w');
        uint32_t moved = 0;
        return CommWrite(handle, block.data(), static_cast<uint32_t>(block.size()), &moved);
    });
    ASSERT_TRUE(AwaitBlocked(started.get_future().get())) << "the write never had to wait";
    EXPECT_EQ(writer.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(CommClose(handle));
    ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(writer.get());
    CommStatus status{};
    CommState state{};
    CommTimeouts timeouts{};
    EXPECT_FALSE(CommClearError(handle, &status));
    EXPECT_FALSE(CommGetState(handle, &state));
    EXPECT_FALSE(CommGetTimeouts(handle, &timeouts));
    EXPECT_FALSE(CommClose(handle));
}

// Ends the reads that a close should have ended, once the tests' patience has run out: sends
// them bytes, so a close that waits for them returns, and the test fails on what those reads
// report instead of hanging.
class Backstop {
  public:
    Backstop(PseudoTerminal &line, std::string bytes)
        : thread_([this, &line, bytes] {
              if (!Eventually([this] { return done_.load(); }))
                  line.Send(bytes);
          }) {}
    ~Backstop() {
        done_ = true;
        thread_.join();
    }
    Backstop(const Backstop &) = delete;
    Backstop &operator=(const Backstop &) = delete;

  private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct ReadOutcome {
    bool ok;
    uint32_t moved;
};

// A read without a time limit waits inside the service with one of its two bytes when the
// handle closes. The close returns with the read ended and the line given back: the line is no
// longer marked exclusive and opens again at once, round after round. The read reports the
// byte it had; the old handle fails every later call.
// The read has its first byte and waits for the rest: at 9600 baud by watching the line, and on
// a slow line asked for a long block by sleeping out the block's line time (51 s at 50 baud).
// Either way the close ends it at once.
TEST(CommService, CloseUnderAnUnboundedReadReturnsWithTheLineFree) {
    struct Case {
        uint32_t baudRate;
        uint32_t asked;
    };
    for (const Case c : {Case{9600, 2}, Case{50, 256}}) {
        PseudoTerminal line;
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(testing::Message() << c.baudRate << " baud, round " << round);
            CommHandle handle = OpenLine(line, {0, 0, 0, 0, 0}, c.baudRate);
            ASSERT_NE(handle, nullptr);
            line.Send("a");
            ASSERT_TRUE(line.AwaitPendingTowardsDriver(1));
            std::promise<pid_t> started;
            std::future<ReadOutcome> reader = std::async(std::launch::async, [handle, c, &started] {
                started.set_value(KernelThreadId());
                char buffer[256];
                uint32_t moved = 0;
                bool ok = CommRead(handle, buffer, c.asked, &moved);
                return ReadOutcome{ok, moved};
            });
            // Once its first byte is taken, the read waits for the rest inside the service.
            ASSERT_TRUE(Eventually([&] { return line.PendingTowardsDriver() == 0; }));
            ASSERT_TRUE(AwaitBlocked(started.get_future().get()));
            {
                Backstop backstop(line, std::string(c.asked - 1, 'b'));
                EXPECT_TRUE(CommClose(handle));
                EXPECT_FALSE(line.Exclusive()) << "the close returned with the line still held";
                CommHandle again = CommOpen(line.portName().c_str());
                EXPECT_NE(again, nullptr) << "the line did not open again right after the close";
                if (again != nullptr) {
                    EXPECT_TRUE(CommClose(again));
                }
            }
            ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
            const ReadOutcome outcome = reader.get();
            EXPECT_TRUE(outcome.ok);
            EXPECT_EQ(outcome.moved, 1u) << "more: the close did not end the read";

            char byte = 0;
            uint32_t moved = 0;
            CommTimeouts timeouts{};
            EXPECT_FALSE(CommRead(handle, &byte, 1, &moved));
            EXPECT_FALSE(CommGetTimeouts(handle, &timeouts));
            EXPECT_FALSE(CommLock(handle));
            EXPECT_FALSE(CommClose(handle));
        }
    }
}

// A caller holds the handle's lock and reads inside it, as a discard does, and a second waits
// for the lock, when the handle closes: the close still returns, with the line free; the read
// inside the lock fails, the waiting caller gets no lock, and the line opens again at once.
TEST(CommService, CloseUnderALockedReadAndALockWaiterReturnsWithTheLineFree) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        PseudoTerminal line;
        CommHandle handle = OpenLine(line, {0, 0, 0, 0, 0});
        ASSERT_NE(handle, nullptr);
        std::atomic<bool> locked{false};
        std::atomic<pid_t> holderId{0}, waiterId{0};
        std::future<int> holder = std::async(std::launch::async, [handle, &locked, &holderId] {
            holderId = KernelThreadId();
            if (!CommLock(handle))
                return -1;
            locked = true;
            char byte = 0;
            uint32_t moved = 0;
            bool read = CommRead(handle, &byte, 1, &moved);
            CommUnlock(handle);
            return read ? 1 : 0;
        });
        ASSERT_TRUE(Eventually([&] { return locked.load(); }));
        ASSERT_TRUE(AwaitBlocked(holderId)) << "the read inside the lock never waited";
        std::future<bool> waiter = std::async(std::launch::async, [handle, &waiterId] {
            waiterId = KernelThreadId();
            bool got = CommLock(handle);
            if (got)
                CommUnlock(handle);
            return got;
        });
        ASSERT_TRUE(Eventually([&] { return waiterId.load() != 0; }));
        ASSERT_TRUE(AwaitBlocked(waiterId)) << "the second caller never waited for the lock";
        {
            Backstop backstop(line, "b");
            EXPECT_TRUE(CommClose(handle));
            EXPECT_FALSE(line.Exclusive()) << "the close returned with the line still held";
        }
        ASSERT_EQ(holder.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(holder.get(), 0) << "1: the close did not end the read inside the lock";
        ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(waiter.get());
        CommHandle again = CommOpen(line.portName().c_str());
        EXPECT_NE(again, nullptr);
        if (again != nullptr) {
            EXPECT_TRUE(CommClose(again));
        }
    }
}

TEST(CommService, OpenHandlesAreBoundedAndComeBack) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 1024 && files.rlim_max >= 1024) {
        files.rlim_cur = 1024;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < 1024)
        GTEST_SKIP() << "needs 1024 open files; the limit is " << files.rlim_cur;

    std::vector<CommHandle> handles;
    for (;;) {
        CommHandle handle = CommOpen("NUL");
        if (handle == nullptr)
            break;
        handles.push_back(handle);
        ASSERT_LT(handles.size(), 1000u) << "no bound on open handles";
    }
    EXPECT_GE(handles.size(), 64u);
    EXPECT_TRUE(CommClose(handles.back()));
    handles.pop_back();
    CommHandle again = CommOpen("NUL");
    EXPECT_NE(again, nullptr);
    handles.push_back(again);
    for (CommHandle handle : handles)
        EXPECT_TRUE(CommClose(handle));
}

TEST(CommService, ManyReadersAndClosesNeverCrossHandles) {
    // Each round: a reader waits on one line while the line is closed and another opened;
    // the reader must fail, never read the new line's bytes.
    for (int round = 0; round < 50; ++round) {
        PseudoTerminal first, second;
        CommHandle handle = OpenLine(first, {0, 0, 0, 0, 0});
        std::future<uint32_t> reader = std::async(std::launch::async, [&] {
            char buffer[8];
            uint32_t moved = 0;
            return CommRead(handle, buffer, sizeof buffer, &moved) ? moved : 0xFFFFFFFFu;
        });
        EXPECT_TRUE(CommClose(handle));
        CommHandle next = OpenLine(second, {0, 0, 0, 0, 0});
        second.Send("12345678");
        ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(reader.get(), 0xFFFFFFFFu);
        char buffer[8];
        uint32_t moved = 0;
        EXPECT_TRUE(CommRead(next, buffer, sizeof buffer, &moved));
        EXPECT_EQ(moved, 8u);
        EXPECT_TRUE(CommClose(next));
    }
}

} // namespace
} // namespace kelnf::platform
