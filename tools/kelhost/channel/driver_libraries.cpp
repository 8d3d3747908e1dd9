/*
 * Finds the driver library beside the running program and loads it together with the host kernel
 * library, filling DriverLibraries with its four entry points. DriverPathBeside tries folders
 * relative to the program's folder in a fixed order and falls back to the first.
 * LoadDriverLibraries opens liborbkit.so before the driver and with RTLD_GLOBAL, so its symbols
 * are already available when the driver is loaded with immediate binding.
 */
#include "kelhost/channel/driver_libraries.h"

#include <climits>
#include <dlfcn.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace kelhost {
namespace {

std::string FolderOf(const std::string &path) {
    // A bare name without a slash lives in the current folder, so "." is returned for it.
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// On a missing symbol, `function` is left null and `error` names the symbol. The && chain in
// LoadDriverLibraries therefore stops at the first one missing.
template <typename Function> bool Find(void *library, const char *name, Function &function, std::string &error) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (function == nullptr)
        error = std::string("missing function ") + name;
    return function != nullptr;
}

} // namespace

std::string ProgramFolder() {
    char path[PATH_MAX];
    // readlink does not end the string with a null byte, so one byte is held back and the returned
    // length builds the string. On failure or an empty result, "." is used instead.
    ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? FolderOf(std::string(path, static_cast<std::size_t>(size))) : ".";
}

std::string DriverPathBeside(const std::string &programFolder) {
    namespace fs = std::filesystem;
    // The installed layout first (the library folder this build installs into, then Debian's
    // multiarch folder), then the build's own bin and lib folders.
    std::vector<std::string> folders = {KELHOST_LIBDIR_FROM_BINDIR};
    // An empty architecture macro adds no multiarch folder.
    if (!std::string(KELHOST_LIBRARY_ARCHITECTURE).empty())
        folders.push_back(std::string("../lib/") + KELHOST_LIBRARY_ARCHITECTURE);
    folders.push_back("../lib");
    std::error_code error;
    for (const std::string &folder : folders) {
        // lexically_normal folds the "../" steps without touching the file system.
        fs::path candidate = (fs::path(programFolder) / folder / "libkelnf.so").lexically_normal();
        // An error from exists is held in `error` and counts as not found, so no exception
        // escapes.
        if (fs::exists(candidate, error))
            return candidate.string();
    }
    // If no candidate exists, the installed layout's path is returned, so a later load failure
    // names that path.
    return (fs::path(programFolder) / folders.front() / "libkelnf.so").lexically_normal().string();
}

std::string DefaultDriverPath() { return DriverPathBeside(ProgramFolder()); }

bool LoadDriverLibraries(const std::string &driverPath, DriverLibraries &libraries, std::string &error) {
    std::string orbkitPath = FolderOf(driverPath) + "/liborbkit.so";
    void *orbkit = dlopen(orbkitPath.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (orbkit == nullptr) {
        error = "cannot load " + orbkitPath + ": " + dlerror();
        return false;
    }
    // RTLD_LOCAL keeps the driver's own symbols out of the global namespace.
    void *driver = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (driver == nullptr) {
        error = "cannot load " + driverPath + ": " + dlerror();
        return false;
    }
    // The path is recorded once both libraries have opened, even if a function then turns out to
    // be missing.
    libraries.driverPath = driverPath;
    return Find(driver, "KelMain", libraries.kelMain, error) &&
           Find(orbkit, "OrbKitSetLogSink", libraries.setLogSink, error) &&
           Find(orbkit, "OrbKitStopClient", libraries.stopClient, error) &&
           Find(orbkit, "OrbKitWaitRemoved", libraries.waitRemoved, error);
}

} // namespace kelhost
