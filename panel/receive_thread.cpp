#include "panel/receive_thread.h"

#include "orbkit.h"
#include "panel/frame_reader.h"
#include "panel/running_receive_threads.h"
#include "platform/thread.h"

namespace kelnf {
namespace {

// The pause after starting and before ending.
constexpr uint32_t kSettleMilliseconds = 1000;

void Receive(void *argument) {
    DriverInstance &instance = *static_cast<DriverInstance *>(argument);
    err(ORBKIT_LEVEL_DRIVER, "KelNF : Start Unsoliceted Thread");
    platform::SleepMilliseconds(kSettleMilliseconds);

    const uint8_t clientId = instance.clientId;
    uint8_t message[ORBKIT_MESSAGE_BYTES];
    while (Orb5WaitMsg(clientId, message, 1) != 0)
        ReceiveWaitingFrames(instance);

    platform::SleepMilliseconds(kSettleMilliseconds);
    // The last use of the instance: once the client is gone the host may start the instance
    // again or free it.
    ReleaseReceiveThreadAndClient(instance, clientId);
    err(ORBKIT_LEVEL_DRIVER, "KelNF : ShutDown !");
}

} // namespace

bool StartReceiveThread(DriverInstance &instance) {
    return platform::StartDetachedThread(Receive, &instance, kReceiveThreadStackBytes);
}

} // namespace kelnf
