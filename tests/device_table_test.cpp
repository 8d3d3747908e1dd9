// The device table both backends share, with a device record that counts what the table does to
// it: stale handles, holds across a close, the lock held across its wait, and a full table.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/device_table.h"

namespace kelnf::platform {
namespace {

// What the table did to each device, by its number.
struct Seen {
    std::atomic<int> wakes[300];
    std::atomic<int> releases[300];
};
Seen gSeen;

struct CountedDevice {
    int number;
    bool refusesRelease;

    void Wake() const { ++gSeen.wakes[number]; }
    bool Release() const {
        ++gSeen.releases[number];
        return !refusesRelease;
    }
};

// A mutex that counts the callers that found it taken, so a test can see that another thread
// waits for it.
std::atomic<int> gContended{0};

class CountingMutex {
  public:
    void lock() {
        if (mutex_.try_lock())
            return;
        ++gContended;
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

struct Settings {
    int value;
};

using Table = DeviceTable<CountedDevice, CountingMutex, Settings>;

// Each test gets device numbers no other test uses, so the counts start at zero.
int NextNumber() {
    static int next = 1;
    return next++;
}

int Wakes(int number) { return gSeen.wakes[number].load(); }
int Releases(int number) { return gSeen.releases[number].load(); }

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

TEST(DeviceTable, CloseWakesTheHoldersAndTheLastToLeaveReleases) {
    Table table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(CountedDevice{number, false}, Settings{});
    {
        DeviceHold first(table, handle);
        DeviceHold second(table, handle);
        ASSERT_TRUE(first.held());
        ASSERT_TRUE(second.held());
        EXPECT_EQ(first.device().number, number);

        EXPECT_TRUE(table.Close(handle));
        EXPECT_EQ(Wakes(number), 1);
        EXPECT_EQ(Releases(number), 0) << "released under its holders";
        EXPECT_TRUE(table.Closing(handle));
        EXPECT_FALSE(table.Close(handle)) << "closed once only";
        EXPECT_FALSE(DeviceHold(table, handle).held()) << "a closing device takes no new holder";
        EXPECT_FALSE(table.WithKept(handle, [](Settings &) {}));
    }
    EXPECT_EQ(Releases(number), 1);
    EXPECT_EQ(Wakes(number), 1);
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

// A caller waiting for the lock holds the device, so a close in the meantime neither ends its
// wait nor releases the device under it; the device goes once both lockers have unlocked.
TEST(DeviceTable, LockWaitsWhileAnotherHoldsItAndCloseWaitsForBoth) {
    Table table;
    const int number = NextNumber();
    CommHandle handle = table.Insert(CountedDevice{number, false}, Settings{});
    ASSERT_TRUE(table.Lock(handle));

    const int contendedBefore = gContended.load();
    std::atomic<bool> secondLocked{false};
    std::future<bool> second = std::async(std::launch::async, [&] {
        bool locked = table.Lock(handle);
        secondLocked = true;
        if (locked)
            table.Unlock(handle);
        return locked;
    });
    while (gContended.load() == contendedBefore)
        std::this_thread::yield(); // until the second caller waits for the lock

    EXPECT_TRUE(table.Close(handle));
    EXPECT_EQ(Wakes(number), 1);
    EXPECT_FALSE(secondLocked.load()) << "the lock was given while its holder had it";
    EXPECT_EQ(Releases(number), 0) << "released while a caller waits for its lock";
    table.Unlock(handle);
    EXPECT_TRUE(second.get()) << "a closing device ends no lock early";
    EXPECT_EQ(Releases(number), 1);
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
