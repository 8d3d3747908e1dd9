// kelhost serve --config: a whole site, every panel its file names, in one serve.
#pragma once

#include <string>

#include "kelhost/driver_libraries.h"
#include "kelhost/log_feed.h"

namespace kelhost {

struct SiteServeOptions {
    std::string configPath;
    double seconds = 0;             // 0: until a stop is asked for
    unsigned pollMilliseconds = 50; // between rounds of looks
    std::string mqttUrl;            // --mqtt: the broker, in place of the file's [mqtt] url
};

// Reads and checks the site's file; every mistake goes to stderr as "FILE:LINE: what is wrong".
// Returns 0 when the file is right, else kExitConfig.
int CheckSiteFile(const std::string &path, bool sayWhenRight);

// Serves the site until a stop is asked for; a hang-up (SIGHUP) reads the file again. The exit
// status, as kelhost's.
int ServeSite(const DriverLibraries &libraries, const SiteServeOptions &options, LogFeed &log);

} // namespace kelhost
