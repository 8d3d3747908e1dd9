// A line-oriented command interface to one channel, for scripts and tests: one answer line
// per command. Answers start with the driver's result code (0 done, 1 refused, 2 failed) or
// with "error:" for a line that is not a command.
//
//   check ADDRESS          0 type TYPE index INDEX
//   read ADDRESS           0 VALUE
//   write ADDRESS VALUE    0
//   op 2|11|12|13          RESULT   (discard input, close, close, reopen)
//   op 15 PORT [BAUD [DATA-BITS [STOP-BITS [PARITY]]]]
//                          RESULT   (reconfigure; PORT may be any path; baud 0 keeps)
//   status                 G 0x.. R . C . points 123=0x0002 ... troubles T05=0x0001 ...
//   help                   the commands
//   quit                   bye, and the shell ends
#pragma once

#include <string>

#include "kelhost/channel/driver_channel.h"

namespace kelhost {

class Shell {
  public:
    explicit Shell(DriverChannel &channel) : channel_(channel) {}

    // The answer to one line; empty for a blank or comment line. Sets `quit` on quit.
    std::string Execute(const std::string &line, bool &quit);

  private:
    DriverChannel &channel_;
};

// Reads commands from stdin until end of input, quit or a stop; answers on stdout.
void RunShell(Shell &shell);

} // namespace kelhost
