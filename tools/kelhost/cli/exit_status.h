// kelhost's exit status, as the --help footer and docs/kelhost.md list them.
#pragma once

namespace kelhost {

constexpr int kExitDone = 0;    // done; a stop by Ctrl-C is a clean end
constexpr int kExitChannel = 1; // the driver refused or failed the start, or a stop took too long
constexpr int kExitSetup = 2;   // libraries, port path, the demo's simulator or the journal file
constexpr int kExitUsage = 64;  // the command line is wrong
constexpr int kExitDamaged = 65; // history: the journal is damaged; the rows that could be read are listed (EX_DATAERR)
constexpr int kExitConfig = 78; // the site's file is missing or wrong (sysexits' EX_CONFIG)

} // namespace kelhost
