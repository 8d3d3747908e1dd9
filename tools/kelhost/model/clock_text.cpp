/*
 * Formats the current time, or a given system_clock time, as text to the millisecond: local time
 * with a space, or UTC with a T and a Z. In both forms the milliseconds are the remainder of the
 * count since the epoch.
 */
#include "kelhost/model/clock_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kelhost {

std::string ClockText() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // to_time_t supplies only whole seconds, so the milliseconds come separately as the epoch
    // count modulo 1000.
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

} // namespace kelhost

namespace kelhost {

// Characters 11 to 18 of "2026-12-11 15:02:03.123" are "15:02:03": the time without its date or
// milliseconds.
std::string ClockTextShort() { return ClockText().substr(11, 8); }

std::string UtcClockText() { return UtcClockText(std::chrono::system_clock::now()); }

std::string UtcClockText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
    if (millis < 0) // before 1970: to_time_t rounded toward zero
        millis += 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

} // namespace kelhost
