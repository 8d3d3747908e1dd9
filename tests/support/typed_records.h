// Whole event records typed out byte for byte, column by column, from the panel's layout: the
// escape byte at 0, the keyword at 4 to 9, the device kind at 11 to 17, a label at 20 to 44,
// the normal text at 45 to 62 and the number at 81 to 83. Nothing here comes from
// kelnf_line.h, so a wrong offset there fails the tests that compare with these.
#pragma once

#include <string_view>

namespace kelnf::test::typed {

// Columns:                  0       1-3    4-9      10   11-17      18-19 20-44 (label)
//                           45-62 (normal text)     63-80                 81-83  84-85
constexpr std::string_view kAlarmMonitor045 = "\x1b"
                                              "   "
                                              "ALARM:"
                                              " "
                                              "MONITOR"
                                              "  "
                                              "Stair 2 level 3          "
                                              "                  "
                                              "                  "
                                              "045"
                                              "  ";
constexpr std::string_view kAlarmControl046 = "\x1b"
                                              "   "
                                              "ALARM:"
                                              " "
                                              "CONTROL"
                                              "  "
                                              "Door release east        "
                                              "                  "
                                              "                  "
                                              "046"
                                              "  ";
constexpr std::string_view kTroubleT07 = "\x1b"
                                         "   "
                                         "TROUBL"
                                         " "
                                         "       "
                                         "  "
                                         "Battery charger          "
                                         "                  "
                                         "                  "
                                         "T07"
                                         "  ";
// The keyword, spelt out in full, runs on over the kind's field: the kind reads "PRE-ALA".
constexpr std::string_view kPreAlarm047 = "\x1b"
                                          "   "
                                          "STATUS"
                                          " "
                                          "PRE-ALA"
                                          "RM"
                                          "Plant room               "
                                          "                  "
                                          "                  "
                                          "047"
                                          "  ";
// A blank at 81 moves the number on: " 17" and the 5 at 84 read as point 175.
constexpr std::string_view kAlarmMonitor175 = "\x1b"
                                              "   "
                                              "ALARM:"
                                              " "
                                              "MONITOR"
                                              "  "
                                              "Loading bay              "
                                              "                  "
                                              "                  "
                                              " 17"
                                              "5 ";
// "SYSTEM RESET" at 8 to 19: over the keyword's last two columns, the blank at 10 and the kind.
constexpr std::string_view kSystemReset = "\x1b"
                                          "   "
                                          "    "
                                          "SYSTEM RESET"
                                          "Reset at the panel       "
                                          "                  "
                                          "                  "
                                          "   "
                                          "  ";
constexpr std::string_view kAllSystemsNormal = "\x1b"
                                               "   "
                                               "      "
                                               " "
                                               "       "
                                               "  "
                                               "                         "
                                               "ALL SYSTEMS NORMAL"
                                               "                  "
                                               "   "
                                               "  ";

static_assert(kAlarmMonitor045.size() == 86 && kAlarmControl046.size() == 86 && kTroubleT07.size() == 86 &&
              kPreAlarm047.size() == 86 && kAlarmMonitor175.size() == 86 && kSystemReset.size() == 86 &&
              kAllSystemsNormal.size() == 86);

} // namespace kelnf::test::typed
