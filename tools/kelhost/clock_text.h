// Wall-clock time stamps for log and change lines.
#pragma once

#include <string>

namespace kelhost {

// "2026-12-11 15:02:03.123", local time.
std::string ClockText();

} // namespace kelhost

namespace kelhost {

// "15:02:03".
std::string ClockTextShort();

} // namespace kelhost
