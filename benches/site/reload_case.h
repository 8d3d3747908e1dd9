// The site benchmark's reload case: one kelhost serve with `changed` panels that hang-ups
// restart again and again (each one changes their read timeout) and one more panel the file
// leaves alone. That panel's records, one at a time and paced byte by byte, are timed from
// their last byte on its line until a Modbus client reads the change: first with no reload,
// then while the others restart.
#pragma once

#include <string>

namespace sitebench {

struct ReloadCaseSettings {
    std::string kelhost;
    std::string folder;    // for the site file, serve's output and its journal
    unsigned baud = 57600; // every line's
    unsigned pollMs = 50;  // serve's look period
    unsigned timeout = 4;  // the untouched panel's read timeout, tens of ms
    int changed = 20;      // panels the hang-ups restart
    double steadySeconds = 5;
    double reloadSeconds = 30;
    unsigned seed = 20261213;
};

// Runs the case, prints what it measured and puts it in `json` (an object). 0 when it ran to
// its end; 1 when serve did not start, a reload did not end, or serve did not stop cleanly.
int RunReloadCase(const ReloadCaseSettings &settings, std::string &json);

} // namespace sitebench
