#include "panel/receive_thread.h"

#include "image/status_image.h"
#include "kelnf_line.h"
#include "orbkit.h"
#include "panel/panel_commands.h"
#include "panel/record_interpretation.h"
#include "panel/running_receive_threads.h"
#include "platform/thread.h"
#include "serial/exact_transfer.h"

namespace kelnf {
namespace {

// The pause after starting and before ending.
constexpr uint32_t kSettleMilliseconds = 1000;

// Handles one frame: its first byte, and whatever that byte says follows. Nothing here keeps
// state between frames, so a frame cut short is dropped and the search goes on with the next
// byte. Every read takes the port afresh from the instance: the host may close or replace it
// at any time.
void ReceiveFrame(DriverInstance &instance) {
    uint8_t *rx = instance.rx;
    rx[0] = 0;
    ReceiveExact(CurrentPort(instance), rx, 1);
    if (rx[0] == KEL_LINE_POLL) {
        RegisterWrite(instance.image.C, 1);
        SendPanelCommand(CurrentPort(instance), PanelCommand::PollReply);
        return;
    }
    if (rx[0] != KEL_LINE_ESCAPE)
        return;
    if (!ReceiveExact(CurrentPort(instance), rx + 1, KEL_RECORD_BYTES))
        return;
    if (rx[KEL_RECORD_VARIANT_AT] == KEL_RECORD_VARIANT_MARK) {
        ReceiveExact(CurrentPort(instance), rx, KEL_RECORD_VARIANT_TRAILER_BYTES);
        return;
    }
    InterpretRecord(rx, instance.image);
}

void Receive(void *argument) {
    DriverInstance &instance = *static_cast<DriverInstance *>(argument);
    err(ORBKIT_LEVEL_DRIVER, "KelNF : Start Unsoliceted Thread");
    platform::SleepMilliseconds(kSettleMilliseconds);

    const uint8_t clientId = instance.clientId;
    uint8_t message[ORBKIT_MESSAGE_BYTES];
    while (Orb5WaitMsg(clientId, message, 1) != 0) {
        if (InputWaiting(CurrentPort(instance)))
            ReceiveFrame(instance);
    }

    platform::SleepMilliseconds(kSettleMilliseconds);
    // The last use of the instance: once the client is gone the host may start the instance
    // again or free it.
    ReleaseReceiveThread(instance);
    Orb5RmClient(clientId);
    err(ORBKIT_LEVEL_DRIVER, "KelNF : ShutDown !");
}

} // namespace

bool StartReceiveThread(DriverInstance &instance) {
    return platform::StartDetachedThread(Receive, &instance, kReceiveThreadStackBytes);
}

} // namespace kelnf
