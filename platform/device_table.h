// The open comm devices of this process, for one backend. A handle names a slot and the slot's
// generation, so a handle that was closed never reaches a device that a later open got, even
// when the system hands out the same descriptor or HANDLE value again. A call holds its slot for
// as long as it runs; closing wakes the holders and the device is released when the last of
// them leaves. Fixed slots and no allocation: the driver allocates nothing.
//
// A backend supplies:
//   Device: what a holder sees and what the system gave, copied out by Hold. It has
//           `void Wake() const`, which ends the waits of calls in progress on it, and
//           `bool Release() const`, which gives the device back to the system (false if the
//           system refuses; the slot is retired all the same).
//   Mutex:  a lock with lock() and unlock() that is constant-initialised and allocates nothing.
//   Kept:   what the backend keeps per open device beside the system's own state, read and
//           written under the table's lock.
#pragma once

#include <cstdint>

#include "platform/comm.h"

namespace kelnf::platform {

struct NoKeptState {};

template <typename DeviceT, typename Mutex, typename Kept = NoKeptState> class DeviceTable {
  public:
    using Device = DeviceT;

    constexpr DeviceTable() = default;
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;

    // Enters an open device. Null if every slot is taken; the caller then still owns `device`.
    CommHandle Insert(const Device &device, const Kept &kept = Kept{}) {
        Guard guard(lock_);
        for (uintptr_t index = 0; index < kSlotCount; ++index) {
            Slot &slot = slots_[index];
            if (slot.inUse)
                continue;
            slot.inUse = true;
            slot.closing = false;
            slot.users = 0;
            slot.device = device;
            slot.kept = kept;
            return HandleOf(index, slot.generation);
        }
        return nullptr;
    }

    // Holds the device for one call: false for a handle that is unknown, stale or closing.
    bool Hold(CommHandle handle, Device *device) {
        Guard guard(lock_);
        Slot *slot = LiveSlotOf(handle);
        if (slot == nullptr)
            return false;
        ++slot->users;
        *device = slot->device;
        return true;
    }

    // Ends a hold; the last holder to leave a closing device releases it.
    void Leave(CommHandle handle) {
        Guard guard(lock_);
        Slot *slot = HeldSlotOf(handle);
        if (slot == nullptr || !slot->inUse || slot->users == 0)
            return;
        if (--slot->users == 0 && slot->closing)
            Retire(*slot);
    }

    // A device's lock for callers that must not overlap. Holds the device as Hold does, then
    // waits for the lock without the table's; Unlock gives both back. A closing device ends no
    // lock early: the holder's calls just fail until it unlocks.
    bool Lock(CommHandle handle) {
        Slot *slot = nullptr;
        {
            Guard guard(lock_);
            slot = LiveSlotOf(handle);
            if (slot == nullptr)
                return false;
            ++slot->users; // the slot cannot be retired while this caller waits
        }
        slot->turn.lock();
        return true;
    }

    void Unlock(CommHandle handle) {
        Slot *slot = HeldSlotOf(handle);
        if (slot == nullptr)
            return;
        slot->turn.unlock();
        Leave(handle);
    }

    // Whether the device a caller holds has been closed under it.
    bool Closing(CommHandle handle) {
        Guard guard(lock_);
        Slot *slot = HeldSlotOf(handle);
        return slot == nullptr || slot->closing;
    }

    // Marks the device closing, wakes every call inside it, and releases it now or when the
    // last call leaves. False for a handle that is unknown, stale or already closing, and when
    // the system refuses a release made now.
    bool Close(CommHandle handle) {
        Guard guard(lock_);
        Slot *slot = LiveSlotOf(handle);
        if (slot == nullptr)
            return false;
        slot->closing = true;
        if (slot->users == 0)
            return Retire(*slot);
        slot->device.Wake();
        return true;
    }

    // Runs `work` on the kept state of a live device under the table's lock; false if the
    // handle is unknown, stale or closing.
    template <typename Work> bool WithKept(CommHandle handle, Work work) {
        Guard guard(lock_);
        Slot *slot = LiveSlotOf(handle);
        if (slot == nullptr)
            return false;
        work(slot->kept);
        return true;
    }

  private:
    // Slot numbers take the low byte of a handle, generations the bits above it.
    static constexpr uintptr_t kSlotBits = 8;
    static constexpr uintptr_t kSlotCount = (uintptr_t{1} << kSlotBits) - 1;
    static constexpr uintptr_t kGenerationMask = ~uintptr_t{0} >> kSlotBits;

    struct Slot {
        uintptr_t generation = 0;
        bool inUse = false;
        bool closing = false;
        int users = 0;
        Device device{};
        Kept kept{};
        Mutex turn{}; // outlives every handle of the slot
    };

    class Guard {
      public:
        explicit Guard(Mutex &mutex) : mutex_(mutex) { mutex_.lock(); }
        ~Guard() { mutex_.unlock(); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

      private:
        Mutex &mutex_;
    };

    static CommHandle HandleOf(uintptr_t index, uintptr_t generation) {
        return reinterpret_cast<CommHandle>((generation << kSlotBits) | (index + 1));
    }

    // The slot of a handle that a caller holds, closing or not.
    Slot *HeldSlotOf(CommHandle handle) {
        uintptr_t number = reinterpret_cast<uintptr_t>(handle) & kSlotCount;
        return number == 0 ? nullptr : &slots_[number - 1];
    }

    // The live slot a handle names, or null. Called under the table's lock.
    Slot *LiveSlotOf(CommHandle handle) {
        Slot *slot = HeldSlotOf(handle);
        if (slot == nullptr || !slot->inUse || slot->closing ||
            slot->generation != (reinterpret_cast<uintptr_t>(handle) >> kSlotBits))
            return nullptr;
        return slot;
    }

    // Releases the device and retires the slot's handle. Called under the table's lock.
    static bool Retire(Slot &slot) {
        bool released = slot.device.Release();
        slot.device = Device{};
        slot.inUse = false;
        slot.closing = false;
        slot.generation = (slot.generation + 1) & kGenerationMask;
        return released;
    }

    Mutex lock_{};
    Slot slots_[kSlotCount]{};
};

// Holds a handle's device in `table` for the length of one call.
template <typename Table> class DeviceHold {
  public:
    DeviceHold(Table &table, CommHandle handle)
        : table_(table), handle_(handle), held_(table.Hold(handle, &device_)) {}
    ~DeviceHold() {
        if (held_)
            table_.Leave(handle_);
    }
    DeviceHold(const DeviceHold &) = delete;
    DeviceHold &operator=(const DeviceHold &) = delete;

    bool held() const { return held_; }
    const typename Table::Device &device() const { return device_; }

  private:
    Table &table_;
    CommHandle handle_;
    typename Table::Device device_{};
    bool held_;
};

} // namespace kelnf::platform
