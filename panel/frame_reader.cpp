/*
 * Splits what arrives on the port into frames for the receive thread. ReceiveFrame reads one byte
 * and either answers a poll, reads an escaped record and its optional trailer, or drops the byte.
 * ReceiveWaitingFrames repeats ReceiveFrame over the bytes that were waiting.
 */
#include "panel/frame_reader.h"

#include <cstring>

#include "image/status_image.h"
#include "kelnf_line.h"
#include "panel/event_feed.h"
#include "panel/panel_commands.h"
#include "panel/record_interpretation.h"
#include "serial/exact_transfer.h"

namespace kelnf {

uint32_t ReceiveFrame(DriverInstance &instance) {
    uint8_t *rx = instance.rx;
    rx[0] = 0;
    uint32_t taken = 0;
    if (!ReceiveExact(CurrentPort(instance), rx, 1, &taken))
        return taken;
    if (rx[0] == KEL_LINE_POLL) {
        RegisterWrite(instance.image.C, 1);
        SendPanelCommand(CurrentPort(instance), PanelCommand::PollReply);
        return taken;
    }
    if (rx[0] != KEL_LINE_ESCAPE)
        return taken;
    uint32_t got = 0;
    const bool whole = ReceiveExact(CurrentPort(instance), rx + 1, KEL_RECORD_BYTES, &got);
    taken += got;
    // The count is the first byte plus what came: a record cut after 40 bytes gives 1 + 40 = 41.
    if (!whole) {
        FeedCutRecord(instance, rx, got);
        return taken;
    }
    if (rx[KEL_RECORD_VARIANT_AT] == KEL_RECORD_VARIANT_MARK) {
        // The trailer lands in rx[0..3] as ever, once the feed has the record it overwrites.
        uint8_t trailer[KEL_RECORD_VARIANT_TRAILER_BYTES] = {};
        // The result is not checked: the feed and the copy back use the length that actually came,
        // and a full variant takes 1 + 85 + 4 = 90 bytes.
        ReceiveExact(CurrentPort(instance), trailer, KEL_RECORD_VARIANT_TRAILER_BYTES, &got);
        FeedVariant(instance, rx, trailer, got);
        std::memcpy(rx, trailer, got);
        return taken + got;
    }
    FeedRecord(instance, rx, InterpretRecord(rx, instance.image));
    return taken;
}

void ReceiveWaitingFrames(DriverInstance &instance) {
    const uint32_t waiting = BytesWaiting(CurrentPort(instance));
    // The count is fixed when the pass begins, so bytes arriving meanwhile wait for the next pass:
    // 172 waiting bytes end the pass after two whole records of 86.
    for (uint32_t handled = 0; handled < waiting;) {
        const uint32_t taken = ReceiveFrame(instance);
        if (taken == 0)
            return;
        handled += taken;
    }
}

} // namespace kelnf
