#include "host/tag_operations.h"

#include "host/request.h"
#include "image/tag_access.h"
#include "image/tag_address.h"
#include "orbkit.h"
#include "panel/panel_commands.h"

namespace kelnf {
namespace {

// Done, or failed with one log line when the command did not go out whole: a host that wrote
// !A, !R or !S must know that the panel was not told.
int32_t SendRequestedCommand(DriverInstance &instance, PanelCommand command) {
    if (command == PanelCommand::None)
        return KEL_RESULT_DONE;
    if (SendPanelCommand(CurrentPort(instance), command))
        return KEL_RESULT_DONE;
    const uint8_t *bytes = PanelCommandBytes(command);
    err(ORBKIT_LEVEL_DRIVER, "KelNF : Fail to send %c%c", bytes[0], bytes[1]);
    return KEL_RESULT_FAILED;
}

} // namespace

int32_t CheckTagAddress(const DriverRequest &request) { return ParseAddress(ArgsOf<TagAddress>(request)); }

int32_t ReadTag(const DriverRequest &request) {
    const TagAccess &access = ArgsOf<const TagAccess>(request);
    if (access.value == nullptr)
        return KEL_RESULT_REFUSED;
    return ReadTagValue(InstanceOf(request).image, access.type, access.index, &access.value->value);
}

int32_t WriteTag(const DriverRequest &request) {
    const TagAccess &access = ArgsOf<const TagAccess>(request);
    if (access.value == nullptr)
        return KEL_RESULT_REFUSED;
    DriverInstance &instance = InstanceOf(request);
    const uint16_t value = access.value->value;
    // The panel is told first: !R reads 1 only once "~N" has been sent or has failed, and is
    // stored either way.
    const int32_t result = SendRequestedCommand(instance, TagWriteCommand(access.type, value));
    StoreTagValue(instance.image, access.type, access.index, value);
    return result;
}

} // namespace kelnf
