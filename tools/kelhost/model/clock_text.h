// Wall-clock time stamps for log and change lines.
#pragma once

#include <chrono>
#include <string>

namespace kelhost {

// "2026-12-11 15:02:03.123", local time.
std::string ClockText();

} // namespace kelhost

namespace kelhost {

// "15:02:03".
std::string ClockTextShort();

// "2026-12-11T15:02:03.123Z": UTC, so the text sorts in time order whatever the local zone.
std::string UtcClockText();
std::string UtcClockText(std::chrono::system_clock::time_point when);

} // namespace kelhost
