#include "host/tag_operations.h"

#include "host/request.h"
#include "image/tag_access.h"
#include "image/tag_address.h"
#include "panel/panel_commands.h"

namespace kelnf {
namespace {

void SendRequestedCommand(DriverInstance &instance, TagCommand command) {
    switch (command) {
    case TagCommand::Acknowledge:
        SendPanelCommand(CurrentPort(instance), PanelCommand::Acknowledge);
        break;
    case TagCommand::Reset:
        SendPanelCommand(CurrentPort(instance), PanelCommand::Reset);
        break;
    case TagCommand::Silence:
        SendPanelCommand(CurrentPort(instance), PanelCommand::Silence);
        break;
    case TagCommand::None:
        break;
    }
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
    SendRequestedCommand(instance, WriteTagValue(instance.image, access.type, access.index, access.value->value));
    return KEL_RESULT_DONE;
}

} // namespace kelnf
