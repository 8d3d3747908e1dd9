/*
 * Keeps a process-wide table of which driver instances hold a receive-thread mark, read and
 * changed only under one process lock. ClaimReceiveThread takes a mark before a start and
 * HasReceiveThread asks for it. ReleaseReceiveThread gives it back, and so does
 * ReleaseReceiveThreadAndClient, which also removes the client while the lock is still held.
 */
#include "panel/running_receive_threads.h"

#include <mutex>

#include "orbkit.h"
#include "platform/process_lock.h"

namespace kelnf {
namespace {

// A fixed table, keyed by the block's address: nothing is allocated.
platform::ProcessLock gLock;
const DriverInstance *gRunning[kMostRunningReceiveThreads];

// Requires the lock.
void ClearMark(const DriverInstance &instance) {
    for (const DriverInstance *&entry : gRunning) {
        if (entry == &instance)
            entry = nullptr;
    }
}

} // namespace

bool ClaimReceiveThread(const DriverInstance &instance) {
    std::lock_guard<platform::ProcessLock> hold(gLock);
    const DriverInstance **free = nullptr;
    for (const DriverInstance *&entry : gRunning) {
        if (entry == &instance)
            return false;
        // The first empty place is noted but filled only after the whole table is scanned, so an
        // instance already marked further on is still refused.
        if (entry == nullptr && free == nullptr)
            free = &entry;
    }
    if (free == nullptr)
        return false;
    *free = &instance;
    return true;
}

bool HasReceiveThread(const DriverInstance &instance) {
    std::lock_guard<platform::ProcessLock> hold(gLock);
    for (const DriverInstance *entry : gRunning) {
        if (entry == &instance)
            return true;
    }
    return false;
}

void ReleaseReceiveThread(const DriverInstance &instance) {
    std::lock_guard<platform::ProcessLock> hold(gLock);
    ClearMark(instance);
}

void ReleaseReceiveThreadAndClient(const DriverInstance &instance, uint8_t clientId) {
    std::lock_guard<platform::ProcessLock> hold(gLock);
    ClearMark(instance);
    Orb5RmClient(clientId);
}

} // namespace kelnf
