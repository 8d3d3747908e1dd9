// The port a process listens on, read back from the kernel: for a program told to serve on port
// 0, so no test picks a free port that another test may take before the program binds it.
#pragma once

#include <sys/types.h>

#include <vector>

namespace kelnf::test {

// The TCP ports on which `pid` has a socket listening at 127.0.0.1 (its open sockets against
// the kernel's table of listening ones), in the table's order.
std::vector<int> ListeningPorts(pid_t pid);

// The first of them, or 0 while it has none.
int ListeningPort(pid_t pid);

} // namespace kelnf::test
