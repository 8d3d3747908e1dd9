#include "host/event_attachment.h"

#include "host/channel_port.h"
#include "host/request.h"
#include "panel/event_feed.h"
#include "panel/running_receive_threads.h"

namespace kelnf {

int32_t AttachEvents(const DriverRequest &request) {
    DriverInstance &instance = InstanceOf(request);
    auto *ring = static_cast<KelEventRing *>(request.args);
    // Taken in turn with start, which resets the attachment: an attach never lands between a
    // start's claim and its reset.
    const auto hold = HoldPortSettings();
    if (!HasReceiveThread(instance)) {
        // No thread writes, and the next start resets the attachment; a block that was never
        // started holds no attachment worth reading.
        return ring == nullptr ? KEL_RESULT_DONE : KEL_RESULT_REFUSED;
    }
    if (ring != nullptr && !IsUsableEventRing(ring))
        return KEL_RESULT_REFUSED;
    ReplaceEventRing(instance, ring);
    return KEL_RESULT_DONE;
}

} // namespace kelnf
