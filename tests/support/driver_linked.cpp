// The driver linked into the test program, so a test can put a fault under it in the platform
// layer; its calls still go through KelMain alone.
#include "support/driver_library.h"

namespace kelnf::test {

const DriverLibrary &Driver() {
    static const DriverLibrary library = {KelMain,          OrbKitSetLogSink,  Orb5MkClient,        Orb5RmClient,
                                          OrbKitStopClient, OrbKitWaitRemoved, OrbKitSetRemoveDelay};
    return library;
}

} // namespace kelnf::test
