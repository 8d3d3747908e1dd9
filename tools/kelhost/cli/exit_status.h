// kelhost's exit status, as the --help footer and docs/kelhost.md list them.
#pragma once

namespace kelhost {

constexpr int kExitDone = 0;    // done; a stop by Ctrl-C is a clean end
constexpr int kExitChannel = 1; // the driver refused or failed the start, or a stop took too long
constexpr int kExitSetup = 2;   // libraries, port path, the demo's simulator or the journal file
constexpr int kExitUsage = 64;  // the command line is wrong
constexpr int kExitDamaged = 65; // history: the journal is damaged; the rows that could be read are listed (EX_DATAERR)
constexpr int kExitConfig = 78; // the site's file is missing or wrong (sysexits' EX_CONFIG)

// Every command's --help ends with these.
inline constexpr const char *kExitStatusText =
    "Exit status: 0 done, Ctrl-C included; 1 the driver refused or failed to start the channel,\n"
    "or its receive thread did not end in time; 2 the driver or liborbkit could not be loaded,\n"
    "the port leads to no serial device, the demo's simulator did not start, the journal is\n"
    "missing or not a journal, or serve could not open its journal or listen on its Modbus\n"
    "address; 64 a wrong command line; 65 history read a damaged journal: the rows that could be\n"
    "read are listed, and stderr says which could not be; 78 the site's file (serve --config) is\n"
    "missing or wrong.";

} // namespace kelhost
