/*
 * Loads the driver through kelhost's loader, silences its log and finds four kernel library
 * functions in the library already loaded beside it; also raises the open-descriptor limit.
 */
#include "line/host_libraries.h"

#include <dlfcn.h>
#include <sys/resource.h>

namespace linebench {
namespace {

template <typename Function> bool Find(void *library, const char *name, Function &function, std::string &error) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr)
        error = std::string("missing function ") + name;
    return function != nullptr;
}

} // namespace

bool LoadHostLibraries(const std::string &driverPath, kelhost::DriverLibraries &libraries, KernelCalls &kernel,
                       std::string &error) {
    const std::string path = driverPath.empty() ? kelhost::DefaultDriverPath() : driverPath;
    if (!kelhost::LoadDriverLibraries(path, libraries, error))
        return false;
    libraries.setLogSink([](int, const char *, void *) {}, nullptr);
    // Already loaded beside the driver: this only finds it.
    const std::string orbkitPath = path.substr(0, path.rfind('/') + 1) + "liborbkit.so";
    void *orbkit = dlopen(orbkitPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (orbkit == nullptr) {
        error = "cannot find " + orbkitPath;
        return false;
    }
    // The chain stops at the first missing function, so error names that one and the pointers
    // after it stay unset.
    return Find(orbkit, "OrbKitSetTick", kernel.setTick, error) && Find(orbkit, "Orb5MkClient", kernel.makeClient, error) &&
           Find(orbkit, "Orb5WaitMsg", kernel.waitMessage, error) &&
           Find(orbkit, "Orb5RmClient", kernel.removeClient, error);
}

long RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back, since setrlimit's result is not checked and the figure returned should be the
        // limit in force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<long>(limit.rlim_cur);
}

} // namespace linebench
