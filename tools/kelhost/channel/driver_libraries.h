// The driver and the host kernel library, loaded at run time as a supervisory host loads them.
#pragma once

#include <cstdint>
#include <string>

#include "kelnf.h"
#include "orbkit.h"

namespace kelhost {

struct DriverLibraries {
    int32_t (*kelMain)(DriverRequest *request) = nullptr;
    void (*setLogSink)(OrbKitLogSink sink, void *context) = nullptr;
    int (*stopClient)(const char *name) = nullptr;
    int (*waitRemoved)(const char *name, unsigned timeoutMilliseconds) = nullptr;
    std::string driverPath;
};

// libkelnf.so in the library folder beside `programFolder`, as an installed tree lays them out
// (../lib, or Debian's ../lib/x86_64-linux-gnu) or as the build does (../lib): the first that
// exists, or the installed tree's if none does.
std::string DriverPathBeside(const std::string &programFolder);

// DriverPathBeside for the running program's folder.
std::string DefaultDriverPath();

// Loads liborbkit.so from the driver's folder, then the driver. False with `error` set if
// either library or one of its functions is missing.
bool LoadDriverLibraries(const std::string &driverPath, DriverLibraries &libraries, std::string &error);

// The folder the running program lives in.
std::string ProgramFolder();

} // namespace kelhost
