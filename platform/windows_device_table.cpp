#include "platform/windows_device_table.h"

#include <cstdint>

namespace kelnf::platform {
namespace {

// Slot numbers take the low byte of a handle, generations the bits above it.
constexpr uintptr_t kSlotBits = 8;
constexpr uintptr_t kSlotCount = (uintptr_t{1} << kSlotBits) - 1;
constexpr uintptr_t kGenerationMask = ~uintptr_t{0} >> kSlotBits;

struct DeviceSlot {
    uintptr_t generation;
    bool inUse;
    bool closing;
    int users;
    HANDLE device;
    SRWLOCK turn = SRWLOCK_INIT; // outlives every handle of the slot
};

SRWLOCK gLock = SRWLOCK_INIT;
DeviceSlot gSlots[kSlotCount];

class TableLock {
  public:
    TableLock() { AcquireSRWLockExclusive(&gLock); }
    ~TableLock() { ReleaseSRWLockExclusive(&gLock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

CommHandle HandleOf(uintptr_t index, uintptr_t generation) {
    return reinterpret_cast<CommHandle>((generation << kSlotBits) | (index + 1));
}

// The live slot a handle names, or null. Called under the lock.
DeviceSlot *SlotOf(CommHandle handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    uintptr_t number = value & kSlotCount;
    if (number == 0)
        return nullptr;
    DeviceSlot &slot = gSlots[number - 1];
    if (!slot.inUse || slot.closing || slot.generation != (value >> kSlotBits))
        return nullptr;
    return &slot;
}

// The slot of a handle that a caller holds, closing or not.
DeviceSlot *HeldSlotOf(CommHandle handle) {
    uintptr_t number = reinterpret_cast<uintptr_t>(handle) & kSlotCount;
    return number == 0 ? nullptr : &gSlots[number - 1];
}

// Closes the system handle and retires the slot's handle. Called under the lock.
bool Retire(DeviceSlot &slot) {
    bool closed = CloseHandle(slot.device) != 0;
    slot.device = nullptr;
    slot.inUse = false;
    slot.closing = false;
    slot.generation = (slot.generation + 1) & kGenerationMask;
    return closed;
}

} // namespace

CommHandle InsertWindowsDevice(HANDLE device) {
    TableLock lock;
    for (uintptr_t index = 0; index < kSlotCount; ++index) {
        DeviceSlot &slot = gSlots[index];
        if (slot.inUse)
            continue;
        slot.inUse = true;
        slot.closing = false;
        slot.users = 0;
        slot.device = device;
        return HandleOf(index, slot.generation);
    }
    return nullptr;
}

bool HoldWindowsDevice(CommHandle handle, HANDLE *device) {
    TableLock lock;
    DeviceSlot *slot = SlotOf(handle);
    if (slot == nullptr)
        return false;
    ++slot->users;
    *device = slot->device;
    return true;
}

void ReleaseWindowsDevice(CommHandle handle) {
    TableLock lock;
    DeviceSlot *held = HeldSlotOf(handle);
    if (held == nullptr)
        return;
    DeviceSlot &slot = *held;
    if (!slot.inUse || slot.users == 0)
        return;
    if (--slot.users == 0 && slot.closing)
        Retire(slot);
}

bool LockWindowsDevice(CommHandle handle) {
    DeviceSlot *slot = nullptr;
    {
        TableLock lock;
        slot = SlotOf(handle);
        if (slot == nullptr)
            return false;
        ++slot->users; // the slot cannot be retired while this caller waits
    }
    AcquireSRWLockExclusive(&slot->turn);
    return true;
}

void UnlockWindowsDevice(CommHandle handle) {
    DeviceSlot *slot = HeldSlotOf(handle);
    if (slot == nullptr)
        return;
    ReleaseSRWLockExclusive(&slot->turn);
    ReleaseWindowsDevice(handle);
}

bool WindowsDeviceClosing(CommHandle handle) {
    TableLock lock;
    DeviceSlot *slot = HeldSlotOf(handle);
    return slot == nullptr || slot->closing;
}

bool CloseWindowsDevice(CommHandle handle) {
    TableLock lock;
    DeviceSlot *slot = SlotOf(handle);
    if (slot == nullptr)
        return false;
    slot->closing = true;
    if (slot->users == 0)
        return Retire(*slot);
    // A read waits for its timeout otherwise, holding the device from its next user. Where the
    // system cannot cancel a synchronous transfer (wine), it still ends at its timeout.
    CancelIoEx(slot->device, nullptr);
    return true;
}

} // namespace kelnf::platform
