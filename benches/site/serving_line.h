// What the site benchmarks wait for before they measure: the line kelhost serve prints once it
// serves a site on Modbus, which names the port it bound.
#pragma once

#include <string>
#include <sys/types.h>

namespace sitebench {

// serve's Modbus port, from the serving line of site `site` in its output `log`; 0 if none came
// within `limit` seconds, or serve (process `pid`) ended first.
int WaitForServing(const std::string &log, pid_t pid, const std::string &site, double limit);

} // namespace sitebench
