// Which instances have a receive thread running, kept by the driver itself: a host owes the
// driver nothing in a new instance block but a null port, so the mark cannot live in the block.
#pragma once

#include <cstdint>

#include "instance/driver_instance.h"

namespace kelnf {

// Instances that may have a receive thread at once, in the whole process.
constexpr int kMostRunningReceiveThreads = 256;

// Takes the instance's mark before a start changes anything. False if the instance's thread
// still runs, or if every place is taken.
bool ClaimReceiveThread(const DriverInstance &instance);

// Whether the instance's mark is held: a start took it and its thread has not yet ended.
bool HasReceiveThread(const DriverInstance &instance);

// Gives the mark back: the start that took it returns without a thread.
void ReleaseReceiveThread(const DriverInstance &instance);

// The ending thread's last step: gives the mark back and removes its client in one step under
// the table's lock. A start that finds the mark gone finds the client gone too, so it cannot
// fail for a name still registered; and the host learns of the end only from the client's
// removal, after which no ending thread touches the table, so a block freed and reused for a
// new instance keeps its new mark.
void ReleaseReceiveThreadAndClient(const DriverInstance &instance, uint8_t clientId);

} // namespace kelnf
