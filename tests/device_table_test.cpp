// The device table both backends share, with a device record that counts what the table does to
// it: stale handles, a close that waits for its holders before it releases, the device's turn
// and a close among its callers, and a full table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/device_table.h"
#include "support/eventually.h"

namespace kelnf::platform {
namespace {

using test::Eventually;

// What the table did to each device, by its number.
struct Seen {
    std::atomic<int> wakes[300];
    std::atomic<int> releases[300];
};
Seen gSeen;

// A device whose wake ends every later wait (a wake pipe), or one that closing must wake
// again at a period (a cancel that misses a transfer not yet begun).
template <uint32_t WakeAgainMilliseconds> struct CountedDeviceOf {
    int number;
    bool refusesRelease;

    void Wake() const { ++gSeen.wakes[number]; }
    static constexpr uint32_t kWakeAgainMilliseconds = WakeAgainMilliseconds;
    bool Release() const {
        ++gSeen.releases[number];
        return !refusesRelease;
    }
};
using CountedDevice = CountedDeviceOf<0>;

// The table's lock and condition, counting the waits on the condition, in all and by thread,
// so a test can see that a given thread waits in the table.
std::atomic<int> gWaits{0};
std::mutex gWaitsByThreadLock;
std::map<std::thread::id, int> gWaitsByThread;

void CountWait() {
    ++gWaits;
    std::lock_guard<std::mutex> hold(gWaitsByThreadLock);
    ++gWaitsByThread[std::this_thread::get_id()];
}

class CountingMonitor {
  public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    void wait() {
        CountWait();
        condition_.wait(mutex_);
    }
    void wait_for(uint32_t milliseconds) {
        CountWait();
        condition_.wait_for(mutex_, std::chrono::milliseconds(milliseconds));
    }
    void notify_all() { condition_.notify_all(); }

  private:
    std::mutex mutex_;
    std::condition_variable_any condition_;
};

struct Settings {
    int value;
};

using Table = DeviceTable<CountedDevice, CountingMonitor, Settings>;

// Each test gets device numbers no other test uses, so the counts start at zero.
int NextNumber() {
    static int next = 1;
    return next++;
}

int Wakes(int number) { return gSeen.wakes[number].load(); }
int Releases(int number) { return gSeen.releases[number].load(); }

// Until another thread has waited in the table since `before` was read.
bool SomeoneWaitsSince(int before) {
    return Eventually([&] { return gWaits.load() > before; });
}

// Until thread `thread` has waited in the table.
bool WaitsIn(std::thread::id thread) {
    return Eventually([&] {
        std::lock_guard<std::mutex> hold(gWaitsByThreadLock);
        auto found = gWaitsByThread.find(thread);
        return found != gWaitsByThread.end() && found->second > 0;
    });
}

TEST(DeviceTable, StaleHandleNeverReachesTheDeviceThatReusedItsSlot) {
    Table table;
    const int first = NextNumber(), second = NextNumber();
    CommHandle stale = table.Insert(CountedDevice{first, false}, Settings{1});
    ASSERT_NE(stale, nullptr);
    ASSERT_TRUE(table.Close(stale));
    EXPECT_EQ(Releases(first), 1);
    CommHandle fresh = table.Insert(CountedDevice{second, false}, Settings{2});
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, stale);

    CountedDevice device{};
    EXPECT_FALSE(table.Hold(stale, &device));
    EXPECT_FALSE(table.Lock(stale));
    EXPECT_FALSE(table.WithKept(stale, [](Settings &) {}));
    EXPECT_FALSE(table.Close(stale));
    EXPECT_EQ(Releases(second), 0);

    ASSERT_TRUE(table.Hold(fresh, &device));
    EXPECT_EQ(device.number, second);
    int value = 0;
    EXPECT_TRUE(table.WithKept(fresh, [&](Settings &kept) { value = kept.value; }));
    EXPECT_EQ(value, 2);
    table.Leave(fresh);
    EXPECT_TRUE(table.Close(fresh));
    EXPECT_EQ(Releases(second), 1);
}

TEST(DeviceTable, NullAndForeignHandlesAreRefused) {
    Table table;
    CountedDevice device{};
    EXPECT_FALSE(table.Hold(nullptr, &device));
    EXPECT_FALSE(table.Close(nullptr));
    EXPECT_FALSE(table.Lock(nullptr));
    table.Unlock(nullptr);
    table.Leave(nullptr);
    EXPECT_FALSE(table.Hold(reinterpret_cast<CommHandle>(uintptr_t{0x1234}), &device));
}

// Two calls in progress on other threads: the close wakes them, and returns only once both have
// left and the device is released. Inside, each sees its device closing and not yet released.
TEST(DeviceTable, CloseWakesTheHoldersAndReturnsOnceTheLastHasLeftAndItIsReleased) {
    Table table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(CountedDevice{number, false}, Settings{});
    std::atomic<int> holding{0}, left{0};
    struct Inside {
        bool woken, closing, releasedUnder, newHolder, kept;
    };
    auto holder = [&] {
        Inside inside{};
        DeviceHold hold(table, handle);
        if (!hold.held())
            return inside;
        ++holding;
        inside.woken = Eventually([&] { return Wakes(number) > 0; });
        inside.closing = table.Closing(handle);
        inside.releasedUnder = Releases(number) != 0;
        inside.newHolder = DeviceHold(table, handle).held();
        inside.kept = table.WithKept(handle, [](Settings &) {});
        ++left; // and leaves the hold right after
        return inside;
    };
    std::future<Inside> first = std::async(std::launch::async, holder);
    std::future<Inside> second = std::async(std::launch::async, holder);
    ASSERT_TRUE(Eventually([&] { return holding.load() == 2; }));

    EXPECT_TRUE(table.Close(handle));
    EXPECT_EQ(left.load(), 2) << "the close returned while a call was still inside";
    EXPECT_EQ(Releases(number), 1);
    EXPECT_EQ(Wakes(number), 1);
    for (std::future<Inside> *each : {&first, &second}) {
        const Inside inside = each->get();
        EXPECT_TRUE(inside.woken);
        EXPECT_TRUE(inside.closing);
        EXPECT_FALSE(inside.releasedUnder) << "released under its holders";
        EXPECT_FALSE(inside.newHolder) << "a closing device takes no new holder";
        EXPECT_FALSE(inside.kept);
    }
    EXPECT_FALSE(table.Close(handle)) << "closed once only";
    CountedDevice device{};
    EXPECT_FALSE(table.Hold(handle, &device));
}

// A second close of a handle that another thread is closing waits for the release too, so
// whichever close returns, the device is free; only the first reports the release.
TEST(DeviceTable, SecondCloseOfAClosingHandleWaitsForTheReleaseAndFails) {
    Table table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(CountedDevice{number, false}, Settings{});
    std::atomic<bool> held{false}, mayLeave{false};
    std::future<void> holder = std::async(std::launch::async, [&] {
        DeviceHold hold(table, handle);
        held = hold.held();
        Eventually([&] { return mayLeave.load(); });
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    std::future<bool> firstClose = std::async(std::launch::async, [&] { return table.Close(handle); });
    ASSERT_TRUE(Eventually([&] { return Wakes(number) > 0; }));
    // The first close waits in the table too: the second's own wait is the one looked for.
    std::promise<std::thread::id> secondStarted;
    std::future<int> secondClose = std::async(std::launch::async, [&] {
        secondStarted.set_value(std::this_thread::get_id());
        bool closed = table.Close(handle);
        return closed ? -1 : Releases(number); // the releases it saw on its return
    });
    EXPECT_TRUE(WaitsIn(secondStarted.get_future().get())) << "the second close never waited";
    mayLeave = true;
    holder.get();
    EXPECT_TRUE(firstClose.get());
    EXPECT_EQ(secondClose.get(), 1) << "-1: closed twice; 0: returned before the release";
    EXPECT_EQ(Releases(number), 1);
}

// Where one wake may be missed (a transfer that reaches the system just after the cancel), the
// close wakes again until the holders have left.
TEST(DeviceTable, CloseWakesAgainUntilTheHoldersHaveLeft) {
    using RewakeDevice = CountedDeviceOf<1>;
    DeviceTable<RewakeDevice, CountingMonitor> table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(RewakeDevice{number, false});
    std::atomic<bool> held{false};
    std::future<bool> holder = std::async(std::launch::async, [&] {
        DeviceHold hold(table, handle);
        held = hold.held();
        return Eventually([&] { return Wakes(number) >= 3; }); // missed the first two
    });
    ASSERT_TRUE(Eventually([&] { return held.load(); }));
    EXPECT_TRUE(table.Close(handle));
    EXPECT_TRUE(holder.get()) << "woken once only";
    EXPECT_EQ(Releases(number), 1);
}

TEST(DeviceTable, CloseWithoutHoldersReleasesAtOnceAndReportsARefusal) {
    Table table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(CountedDevice{number, true}, Settings{});
    EXPECT_FALSE(table.Close(handle)) << "the system refused the release";
    EXPECT_EQ(Releases(number), 1);
    EXPECT_EQ(Wakes(number), 0);
    CountedDevice device{};
    EXPECT_FALSE(table.Hold(handle, &device)) << "the handle is retired all the same";
}

TEST(DeviceTable, FullTableRefusesAnOpenUntilASlotComesBack) {
    Table table;
    std::vector<CommHandle> handles;
    for (;;) {
        CommHandle handle = table.Insert(CountedDevice{0, false}, Settings{});
        if (handle == nullptr)
            break;
        handles.push_back(handle);
        ASSERT_LT(handles.size(), 1000u) << "no bound on open handles";
    }
    EXPECT_GE(handles.size(), 64u);
    ASSERT_TRUE(table.Close(handles[10]));
    CommHandle again = table.Insert(CountedDevice{0, false}, Settings{});
    EXPECT_NE(again, nullptr);
    EXPECT_NE(again, handles[10]);
}

// The turn goes to one caller at a time: a second waits until the first unlocks, and the
// turn holds the device like any call.
TEST(DeviceTable, LockWaitsWhileAnotherHasTheTurn) {
    Table table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(CountedDevice{number, false}, Settings{});
    ASSERT_TRUE(table.Lock(handle));
    const int waitsBefore = gWaits.load();
    std::atomic<bool> secondLocked{false};
    std::future<bool> second = std::async(std::launch::async, [&] {
        bool locked = table.Lock(handle);
        secondLocked = locked;
        return locked;
    });
    ASSERT_TRUE(SomeoneWaitsSince(waitsBefore));
    EXPECT_FALSE(secondLocked.load()) << "the turn was given while its holder had it";
    table.Unlock(handle);
    EXPECT_TRUE(second.get());
    EXPECT_EQ(Releases(number), 0);
    table.Unlock(handle);
    EXPECT_TRUE(table.Close(handle));
    EXPECT_EQ(Releases(number), 1);
    EXPECT_FALSE(table.Lock(handle));
}

// A close while one caller has the turn (a discard reading in a loop) and another waits for
// it: the waiting one gives up at once, without the turn; the one with it sees its device
// closing, its calls fail, it unlocks, and only then does the close release and return.
TEST(DeviceTable, CloseFailsTheCallerWaitingForTheTurnAndWaitsForTheOneWithIt) {
    Table table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(CountedDevice{number, false}, Settings{});
    std::atomic<bool> firstLocked{false}, unlocked{false}, waiterReturned{false};
    struct Inside {
        bool sawClosing, callsFailed, waiterGaveUpMeanwhile;
    };
    std::future<Inside> first = std::async(std::launch::async, [&] {
        Inside inside{};
        if (!table.Lock(handle))
            return inside;
        firstLocked = true;
        inside.sawClosing = Eventually([&] { return table.Closing(handle); });
        inside.callsFailed = !DeviceHold(table, handle).held();
        inside.waiterGaveUpMeanwhile = Eventually([&] { return waiterReturned.load(); });
        unlocked = true;
        table.Unlock(handle);
        return inside;
    });
    ASSERT_TRUE(Eventually([&] { return firstLocked.load(); }));
    const int waitsBefore = gWaits.load();
    std::future<bool> waiter = std::async(std::launch::async, [&] {
        bool locked = table.Lock(handle);
        waiterReturned = true;
        if (locked)
            table.Unlock(handle);
        return locked;
    });
    ASSERT_TRUE(SomeoneWaitsSince(waitsBefore));
    EXPECT_FALSE(waiterReturned.load()) << "the turn was given while its holder had it";

    EXPECT_TRUE(table.Close(handle));
    EXPECT_TRUE(unlocked.load()) << "the close returned while the turn's holder was inside";
    EXPECT_EQ(Releases(number), 1);
    EXPECT_FALSE(waiter.get()) << "a caller waiting for the turn of a closed device got it";
    const Inside inside = first.get();
    EXPECT_TRUE(inside.sawClosing);
    EXPECT_TRUE(inside.callsFailed);
    EXPECT_TRUE(inside.waiterGaveUpMeanwhile) << "the waiter was not woken by the close";
    EXPECT_FALSE(table.Lock(handle));
}

// Holders on many threads and a close among them: the device is released exactly once.
TEST(DeviceTable, ConcurrentHoldersAndACloseReleaseOnce) {
    Table table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(CountedDevice{number, false}, Settings{});
    std::atomic<bool> start{false};
    std::vector<std::thread> holders;
    for (int i = 0; i < 4; ++i)
        holders.emplace_back([&] {
            while (!start.load())
                std::this_thread::yield();
            for (int round = 0; round < 1000; ++round) {
                DeviceHold hold(table, handle);
                if (!hold.held())
                    return;
                table.WithKept(handle, [](Settings &kept) { ++kept.value; });
            }
        });
    start = true;
    EXPECT_TRUE(table.Close(handle));
    for (std::thread &holder : holders)
        holder.join();
    EXPECT_EQ(Releases(number), 1);
}

} // namespace
} // namespace kelnf::platform
