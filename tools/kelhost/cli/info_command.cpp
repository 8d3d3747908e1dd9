/*
 * Adds the info command, which takes no options, and prints what DescribeDriver reports about the
 * loaded driver: the banner first, then one labelled line per field.
 */
#include <cstdio>

#include "common/line_names.h"
#include "kelhost/cli/commands.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/feed/code_page_437.h"

namespace kelhost {

CLI::App *AddInfoCommand(CLI::App &app) {
    CLI::App *info = app.add_subcommand("info", "Show the driver's self-description and banner");
    info->footer(kExitStatusText);
    return info;
}

int RunInfoCommand(const DriverLibraries &libraries) {
    DriverInfo info = DescribeDriver(libraries);
    // The banner and the name may be null and are then printed as empty. The banner is turned from
    // code page 437 into UTF-8 before it is printed.
    std::printf("%s\n", Cp437ToUtf8(info.banner ? info.banner : "").c_str());
    std::printf("name             %s\n", info.name ? info.name : "");
    std::printf("driver type      %d\n", static_cast<int>(info.driverType));
    std::printf("library          %s\n", libraries.driverPath.c_str());
    std::printf("instance block   %u bytes\n", static_cast<unsigned>(info.instanceSize));
    std::printf("default line     %u baud, %u data bits, %s stop bit%s, parity %s\n", info.defaultLine.baud,
                info.defaultLine.dataBits, tools::StopBitsName(info.defaultLine.stopBits).c_str(),
                info.defaultLine.stopBits == 0 ? "" : "s", tools::ParityName(info.defaultLine.parity).c_str());
    // The driver counts this timeout in tens of milliseconds, so a value of 5 means 50 ms.
    std::printf("read timeout     %u (x 10 ms)\n", static_cast<unsigned>(info.defaultReadTimeout));
    std::printf("control flags    %u\n", static_cast<unsigned>(info.controlFlags));
    return kExitDone;
}

} // namespace kelhost
