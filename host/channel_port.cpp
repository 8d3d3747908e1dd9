/*
 * Carries out the port operations declared in the header: each handler finds its instance from the
 * request and works on the handle through CurrentPort, ExchangePort and ForgetPort. Reopen and
 * reconfigure hold the settings lock while they read the stored settings and open; discard and
 * close do not take it. Every new handle goes in through ReplacePort.
 */
#include "host/channel_port.h"

#include <cstring>

#include "host/request.h"
#include "serial/port_access.h"

namespace kelnf {
namespace {

// No open port counts as done. The handle is forgotten only after the system closes it, so a
// refused close leaves it in place.
int32_t CloseInstancePort(DriverInstance &instance) {
    PortHandle handle = CurrentPort(instance);
    if (handle == nullptr)
        return KEL_RESULT_DONE;
    if (PortClose(handle) != kPortOk)
        return KEL_RESULT_FAILED;
    ForgetPort(instance, handle);
    return KEL_RESULT_DONE;
}

platform::ProcessLock gPortSettingsLock;

} // namespace

std::unique_lock<platform::ProcessLock> HoldPortSettings() {
    return std::unique_lock<platform::ProcessLock>(gPortSettingsLock);
}

// If the open hands back the handle already stored, closing the displaced one would close the new
// port.
void ReplacePort(DriverInstance &instance, PortHandle opened) {
    PortHandle displaced = ExchangePort(instance, opened);
    if (displaced != nullptr && displaced != opened)
        PortClose(displaced);
}

int32_t DiscardPendingInput(const DriverRequest &request) {
    PortHandle handle = CurrentPort(InstanceOf(request));
    if (handle != nullptr)
        PortDiscardInput(handle);
    return KEL_RESULT_DONE;
}

int32_t ClosePort(const DriverRequest &request) { return CloseInstancePort(InstanceOf(request)); }

int32_t ReopenPort(const DriverRequest &request) {
    DriverInstance &instance = InstanceOf(request);
    const auto hold = HoldPortSettings();
    PortHandle handle = nullptr;
    if (PortOpen(instance.settings, &handle) != kPortOk)
        return KEL_RESULT_FAILED;
    instance.enabled = 1;
    ReplacePort(instance, handle);
    return KEL_RESULT_DONE;
}

int32_t ReconfigurePort(const DriverRequest &request) {
    DriverInstance &instance = InstanceOf(request);
    const ReconfigureArgs &args = ArgsOf<const ReconfigureArgs>(request);

    // With a 12-byte stored field, an 11-character name is copied after the memset and keeps a
    // terminator, while a name of 12 or more is refused.
    const std::size_t nameLength = strnlen(args.portName, sizeof args.portName);
    if (nameLength >= kPortNameBytes)
        return KEL_RESULT_FAILED;

    const auto hold = HoldPortSettings();
    PortSettings &stored = instance.settings;
    // A different name closes the old port before the new one opens. The same name keeps it open
    // until ReplacePort closes it.
    if (std::strncmp(args.portName, stored.name, kPortNameBytes) != 0)
        CloseInstancePort(instance);
    std::memset(stored.name, 0, kPortNameBytes);
    std::memcpy(stored.name, args.portName, nameLength);
    if (args.line.baud != 0)
        stored.line = args.line;

    PortHandle handle = nullptr;
    if (PortOpen(stored, &handle) != kPortOk)
        return KEL_RESULT_FAILED;
    ReplacePort(instance, handle);
    instance.enabled = 1;
    // A fresh handle does not carry the old timeout, so the instance's stored one is set again.
    PortSetReadTimeout(handle, static_cast<int32_t>(instance.readTimeout));
    return KEL_RESULT_DONE;
}

} // namespace kelnf
