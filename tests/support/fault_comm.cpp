/*
 * A comm backend that counts each call in the active FaultyComm, then either refuses it as that
 * object's faults ask or passes it to the system backend. Constructing a FaultyComm stores it in
 * gActive and installs kFaultyBackend; destroying it puts back the default. Every function here
 * dereferences gActive, so only one FaultyComm should live at a time, and the platform may call
 * these functions only while it exists.
 */
#include "support/fault_comm.h"

#include <chrono>
#include <thread>

namespace kelnf::test {
namespace {

using namespace platform;

FaultyComm *gActive = nullptr;

const CommBackend &System() { return SystemCommBackend(); }

CommHandle Open(const char *name) {
    // Counted before any fault is applied, so the counts include refused calls.
    ++gActive->calls.open;
    return System().open(name);
}

// A refused close still releases the device, so a test that injects it leaks nothing.
bool Close(CommHandle h) {
    ++gActive->calls.close;
    // A refused close leaves the handle open and usable.
    return !gActive->faults.failClose && System().close(h);
}

bool GetState(CommHandle h, CommState *s) {
    ++gActive->calls.getState;
    return !gActive->faults.failGetState && System().getState(h, s);
}

bool SetState(CommHandle h, const CommState *s) {
    ++gActive->calls.setState;
    // Kept even when the call is refused, so a test can see what the driver tried to set.
    gActive->lastStateWritten = *s;
    return !gActive->faults.failSetState && System().setState(h, s);
}

bool GetTimeouts(CommHandle h, CommTimeouts *t) {
    ++gActive->calls.getTimeouts;
    return !gActive->faults.failGetTimeouts && System().getTimeouts(h, t);
}

bool SetTimeouts(CommHandle h, const CommTimeouts *t) {
    ++gActive->calls.setTimeouts;
    return !gActive->faults.failSetTimeouts && System().setTimeouts(h, t);
}

bool SetQueueSizes(CommHandle h, uint32_t in, uint32_t out) {
    ++gActive->calls.setQueueSizes;
    return !gActive->faults.failSetQueueSizes && System().setQueueSizes(h, in, out);
}

bool ClearError(CommHandle h, CommStatus *s) {
    ++gActive->calls.clearError;
    return !gActive->faults.failClearError && System().clearError(h, s);
}

uint32_t Limited(uint32_t count, int32_t atMost) {
    // A negative limit means no limit: a count of 64 with a limit of 10 gives 10, and with -1 it
    // stays 64.
    return atMost >= 0 && count > static_cast<uint32_t>(atMost) ? static_cast<uint32_t>(atMost) : count;
}

bool Read(CommHandle h, void *b, uint32_t n, uint32_t *moved) {
    ++gActive->calls.read;
    if (n > gActive->calls.largestReadRequest)
        gActive->calls.largestReadRequest = n;
    // The delay comes before the fault check, so a refused read is delayed as well.
    if (int32_t delay = gActive->faults.readDelayMs; delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    *moved = 0;
    return !gActive->faults.failRead && System().read(h, b, Limited(n, gActive->faults.readAtMost), moved);
}

bool Write(CommHandle h, const void *b, uint32_t n, uint32_t *moved) {
    ++gActive->calls.write;
    // Runs before the fault check, so it also sees writes that are then refused.
    if (gActive->faults.beforeWrite != nullptr)
        gActive->faults.beforeWrite(gActive->faults.beforeWriteContext);
    *moved = 0;
    return !gActive->faults.failWrite && System().write(h, b, Limited(n, gActive->faults.writeAtMost), moved);
}

bool Lock(CommHandle h) {
    // Lock and unlock are only counted; no fault applies to them.
    ++gActive->calls.lock;
    return System().lock(h);
}

void Unlock(CommHandle h) {
    ++gActive->calls.unlock;
    System().unlock(h);
}

constexpr CommBackend kFaultyBackend = {
    .open = Open,
    .close = Close,
    .getState = GetState,
    .setState = SetState,
    .getTimeouts = GetTimeouts,
    .setTimeouts = SetTimeouts,
    .setQueueSizes = SetQueueSizes,
    .clearError = ClearError,
    .read = Read,
    .write = Write,
    .lock = Lock,
    .unlock = Unlock,
};

} // namespace

FaultyComm::FaultyComm() {
    // gActive is set before the backend is installed, so no call can find it null.
    gActive = this;
    UseCommBackend(&kFaultyBackend);
}

FaultyComm::~FaultyComm() {
    // The backend is switched away before gActive is cleared, in the reverse of the constructor's
    // order.
    UseCommBackend(nullptr);
    gActive = nullptr;
}

} // namespace kelnf::test
