#include "host/channel_start.h"

#include <cstdio>
#include <cstring>

#include "host/banner.h"
#include "host/channel_port.h"
#include "host/request.h"
#include "orbkit.h"
#include "panel/event_feed.h"
#include "panel/receive_thread.h"
#include "panel/running_receive_threads.h"
#include "serial/port_access.h"

namespace kelnf {
namespace {

// The name as given, cut to the 12 bytes of the start record so a name without a terminator
// is never read past the record.
struct PrintableName {
    char text[kPortNameBytes + 1];
};

PrintableName PrintableNameOf(const char (&portName)[kPortNameBytes]) {
    PrintableName printable{};
    std::memcpy(printable.text, portName, kPortNameBytes);
    printable.text[kPortNameBytes] = '\0';
    return printable;
}

bool HasTerminator(const char (&portName)[kPortNameBytes]) {
    return std::memchr(portName, '\0', kPortNameBytes) != nullptr;
}

// An enabled start on an instance that no receive thread uses. Done only when the thread runs.
int32_t OpenAndListen(DriverInstance &instance, const DriverRequest &request, const StartArgs &args) {
    PortSettings settings{};
    std::memcpy(settings.name, args.portName, kPortNameBytes);
    settings.line = args.line;
    settings.controlFlags = kControlFlagsLinesOff;

    PortHandle handle = nullptr;
    if (!HasTerminator(args.portName) || PortOpen(settings, &handle) != kPortOk) {
        err(ORBKIT_LEVEL_DRIVER, "KEL%s : Fail to open %s", kDriverName, PrintableNameOf(args.portName).text);
        return KEL_RESULT_FAILED;
    }

    ReplacePort(instance, handle);
    ResetEventFeed(instance);
    ImageClear(instance.image);
    RegisterWrite(instance.image.R, 0);
    RegisterWrite(instance.image.C, 1);
    PortSetReadTimeout(handle, static_cast<int32_t>(args.readTimeout));
    instance.settings = settings;
    instance.readTimeout = args.readTimeout;
    instance.instanceNumber = static_cast<uint8_t>(request.instanceNumber & 0xFF);

    char clientName[KEL_CLIENT_NAME_BYTES];
    std::snprintf(clientName, sizeof clientName, KEL_CLIENT_NAME_FORMAT, request.instanceNumber);
    if (Orb5MkClient(clientName, 1, 0, &instance.clientId) != 0)
        return KEL_RESULT_REFUSED;

    if (!StartReceiveThread(instance)) {
        // Nobody would ever remove a client without its thread, and a later start of this
        // instance number would be refused for it.
        Orb5RmClient(instance.clientId);
        err(ORBKIT_LEVEL_DRIVER, "KelNF : Can Not open Unsolicetd thread !!!");
        return KEL_RESULT_FAILED;
    }
    return KEL_RESULT_DONE;
}

} // namespace

int32_t StartChannel(const DriverRequest &request) {
    DriverInstance &instance = InstanceOf(request);
    const StartArgs &args = ArgsOf<const StartArgs>(request);

    const auto hold = HoldPortSettings();
    // A start with enable 0 only stores it, whatever else is true of the instance.
    if (args.enable == 0) {
        instance.enabled = 0;
        return KEL_RESULT_DONE;
    }
    // A second receive thread would share the receive buffer with the first.
    if (!ClaimReceiveThread(instance))
        return KEL_RESULT_REFUSED;
    instance.enabled = args.enable;
    const int32_t result = OpenAndListen(instance, request, args);
    if (result != KEL_RESULT_DONE)
        ReleaseReceiveThread(instance);
    return result;
}

} // namespace kelnf
