#include "panel/frame_reader.h"

#include "image/status_image.h"
#include "kelnf_line.h"
#include "panel/panel_commands.h"
#include "panel/record_interpretation.h"
#include "serial/exact_transfer.h"

namespace kelnf {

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

} // namespace kelnf
