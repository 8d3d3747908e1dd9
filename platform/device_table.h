// The open comm devices of this process, for one backend. A handle names a slot and the slot's
// generation, so a handle that was closed never reaches a device that a later open got, even
// when the system hands out the same descriptor or HANDLE value again. A call holds its slot for
// as long as it runs. Closing wakes the holders, waits until the last of them has left and
// releases the device before it returns, so the next open of the line finds it free. Fixed
// slots and no allocation: the driver allocates nothing.
//
// A backend supplies:
//   Device:  what a holder sees and what the system gave, copied out by Hold. It has
//            `void Wake() const`, which ends the waits of calls in progress on it,
//            `bool Release() const`, which gives the device back to the system (false if the
//            system refuses; the slot is retired all the same), and
//            `static constexpr uint32_t kWakeAgainMilliseconds`: 0 where one wake ends every
//            later wait too; else a call that was about to wait when the wake came can miss it,
//            and closing wakes again at this period until the holders have left.
//   Monitor: a lock with lock() and unlock() and a condition under it: wait() and
//            notify_all(), and wait_for(milliseconds) where a device wakes again. Constant-
//            initialised, allocating nothing.
//   Kept:    what the backend keeps per open device beside the system's own state, read and
//            written under the table's lock.
#pragma once

#include <cstdint>

#include "platform/comm.h"

namespace kelnf::platform {

struct NoKeptState {};

template <typename DeviceT, typename Monitor, typename Kept = NoKeptState> class DeviceTable {
  public:
    using Device = DeviceT;

    constexpr DeviceTable() = default;
    DeviceTable(const DeviceTable &) = delete;
    DeviceTable &operator=(const DeviceTable &) = delete;

    // Enters an open device. Null if every slot is taken; the caller then still owns `device`.
    CommHandle Insert(const Device &device, const Kept &kept = Kept{}) {
        Guard guard(monitor_);
        for (uintptr_t index = 0; index < kSlotCount; ++index) {
            Slot &slot = slots_[index];
            if (slot.inUse)
                continue;
            slot.inUse = true;
            slot.closing = false;
            slot.turnTaken = false;
            slot.users = 0;
            slot.device = device;
            slot.kept = kept;
            return HandleOf(index, slot.generation);
        }
        return nullptr;
    }

    // Holds the device for one call: false for a handle that is unknown, stale or closing.
    bool Hold(CommHandle handle, Device *device) {
        Guard guard(monitor_);
        Slot *slot = LiveSlotOf(handle);
        if (slot == nullptr)
            return false;
        ++slot->users;
        *device = slot->device;
        return true;
    }

    // Ends a hold; the last holder to leave a closing device lets the close go on.
    void Leave(CommHandle handle) {
        Guard guard(monitor_);
        Slot *slot = HeldSlotOf(handle);
        if (slot == nullptr || slot->users == 0)
            return;
        if (--slot->users == 0 && slot->closing)
            monitor_.notify_all();
    }

    // A device's turn, for callers that must not overlap: waits while another caller has it,
    // then holds the device as Hold does until Unlock. False, and nothing to unlock, for a
    // handle that is unknown, stale or closing, also when it is closed while this caller waits.
    bool Lock(CommHandle handle) {
        Guard guard(monitor_);
        for (;;) {
            Slot *slot = LiveSlotOf(handle);
            if (slot == nullptr)
                return false;
            if (!slot->turnTaken) {
                slot->turnTaken = true;
                ++slot->users;
                return true;
            }
            monitor_.wait();
        }
    }

    void Unlock(CommHandle handle) {
        Guard guard(monitor_);
        Slot *slot = HeldSlotOf(handle);
        if (slot == nullptr || !slot->turnTaken || slot->users == 0)
            return;
        slot->turnTaken = false;
        --slot->users;
        monitor_.notify_all(); // the next caller waiting for the turn, or a close waiting for this one
    }

    // Whether the device a caller holds has been closed under it.
    bool Closing(CommHandle handle) {
        Guard guard(monitor_);
        Slot *slot = HeldSlotOf(handle);
        return slot == nullptr || slot->closing;
    }

    // Marks the device closing, so it takes no new holder and callers waiting for its turn give
    // up; wakes every call inside it; waits until the last has left; releases the device. False
    // for a handle that is unknown or stale, and when the system refuses the release. A close
    // of a handle that another thread is closing waits for that release, then answers false.
    // A thread must not close a handle while it holds it: the close would wait for itself.
    bool Close(CommHandle handle) {
        Guard guard(monitor_);
        Slot *slot = LiveSlotOf(handle);
        if (slot == nullptr) {
            while ((slot = HeldSlotOf(handle)) != nullptr && slot->closing)
                monitor_.wait();
            return false;
        }
        slot->closing = true;
        monitor_.notify_all();
        if (slot->users > 0) {
            slot->device.Wake();
            while (slot->users > 0) {
                if constexpr (Device::kWakeAgainMilliseconds == 0) {
                    monitor_.wait();
                } else {
                    monitor_.wait_for(Device::kWakeAgainMilliseconds);
                    if (slot->users > 0)
                        slot->device.Wake();
                }
            }
        }
        const bool released = Retire(*slot);
        monitor_.notify_all(); // closes of the same handle on other threads
        return released;
    }

    // Runs `work` on the kept state of a live device under the table's lock; false if the
    // handle is unknown, stale or closing.
    template <typename Work> bool WithKept(CommHandle handle, Work work) {
        Guard guard(monitor_);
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
        bool turnTaken = false; // a Lock caller has the device's turn
        int users = 0;          // holders, the one with the turn among them
        Device device{};
        Kept kept{};
    };

    class Guard {
      public:
        explicit Guard(Monitor &monitor) : monitor_(monitor) { monitor_.lock(); }
        ~Guard() { monitor_.unlock(); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

      private:
        Monitor &monitor_;
    };

    static CommHandle HandleOf(uintptr_t index, uintptr_t generation) {
        return reinterpret_cast<CommHandle>((generation << kSlotBits) | (index + 1));
    }

    static uintptr_t GenerationOf(CommHandle handle) { return reinterpret_cast<uintptr_t>(handle) >> kSlotBits; }

    // The slot a handle names while it is open, closing or not; null once it is retired.
    // Called under the table's lock.
    Slot *HeldSlotOf(CommHandle handle) {
        uintptr_t number = reinterpret_cast<uintptr_t>(handle) & kSlotCount;
        if (number == 0)
            return nullptr;
        Slot *slot = &slots_[number - 1];
        return slot->inUse && slot->generation == GenerationOf(handle) ? slot : nullptr;
    }

    // The slot of a handle that is open and not closing, or null. Called under the table's lock.
    Slot *LiveSlotOf(CommHandle handle) {
        Slot *slot = HeldSlotOf(handle);
        return slot == nullptr || slot->closing ? nullptr : slot;
    }

    // Releases the device and retires the slot's handle. Called under the table's lock.
    static bool Retire(Slot &slot) {
        bool released = slot.device.Release();
        slot.device = Device{};
        slot.inUse = false;
        slot.closing = false;
        slot.turnTaken = false;
        slot.users = 0;
        slot.generation = (slot.generation + 1) & kGenerationMask;
        return released;
    }

    Monitor monitor_{};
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
