// The driver as a host reaches it: both libraries loaded from the build, the driver first.
#include "support/driver_library.h"
#include "support/shared_library.h"

namespace kelnf::test {
namespace {

// Casts the address of a library symbol to the function pointer type that the caller names.
template <typename Function> Function Resolve(void *library, const char *name) {
    return reinterpret_cast<Function>(FindSymbol(library, name));
}

DriverLibrary LoadOnce() {
    void *driver = LoadSharedLibrary(KELNF_DRIVER_PATH);
    void *orbkit = LoadSharedLibrary(KELNF_ORBKIT_PATH);
    // decltype gives each member's own pointer type, so the table matches DriverLibrary field by
    // field.
    return {Resolve<decltype(DriverLibrary::kelMain)>(driver, "KelMain"),
            Resolve<decltype(DriverLibrary::setLogSink)>(orbkit, "OrbKitSetLogSink"),
            Resolve<decltype(DriverLibrary::mkClient)>(orbkit, "Orb5MkClient"),
            Resolve<decltype(DriverLibrary::rmClient)>(orbkit, "Orb5RmClient"),
            Resolve<decltype(DriverLibrary::stopClient)>(orbkit, "OrbKitStopClient"),
            Resolve<decltype(DriverLibrary::waitRemoved)>(orbkit, "OrbKitWaitRemoved"),
            Resolve<decltype(DriverLibrary::setRemoveDelay)>(orbkit, "OrbKitSetRemoveDelay")};
}

} // namespace

const DriverLibrary &Driver() {
    // A function-local static, so both libraries are loaded once, on the first call, and
    // concurrent first calls still load them only once.
    static const DriverLibrary library = LoadOnce();
    return library;
}

} // namespace kelnf::test
