// A scenario: what the simulated panel does, one step a line.
//
//   alarm 123 monitor [label...]    an event record on point 123 of a monitor device
//   trouble T05                     an event record on trouble entry 5
//   ack-trouble 40 control          (kinds: monitor, control, or any other word of up to 7
//   clear-alarm 123 monitor          letters, such as smoke or heat; none means "SMOKE")
//   status 7                        a pre-alarm status record on point 7
//   reset | normal                  "SYSTEM RESET" | "ALL SYSTEMS NORMAL"
//   poll                            the poll byte
//   variant [b1 b2 b3 b4]           the 0x07 variant record and its four extra bytes (hex)
//   wait 200                        a pause in milliseconds
//   raw 1b 41 ...                   bytes given in hex, sent as they are
//
// Event names: alarm, ack-alarm, clear-alarm, clear-ack-alarm, trouble, ack-trouble,
// clear-trouble, clear-ack-trouble, status. Blank lines and lines starting with # are skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace panelsim {

struct ScenarioStep {
    enum class Kind { Nothing, Send, Wait };
    Kind kind = Kind::Nothing;
    std::string bytes;     // Send: what goes on the line
    int milliseconds = 0;  // Wait
    std::string text;      // the line, trimmed, for reports
};

// Parses one line. False with `error` set when the line is not a step.
bool ParseScenarioLine(std::string_view line, ScenarioStep &step, std::string &error);

// One message for each line that is not a step, naming where it is as compilers do:
// "scenario.txt:12: unknown step "frobnicate"". Lines count from 1.
std::vector<std::string> ScenarioErrors(const std::vector<std::string> &lines, const std::string &source);

// "SOURCE:LINE: ERROR".
std::string WhereError(const std::string &source, std::size_t lineNumber, const std::string &error);

// The built-in scenario: every kind of event, paced for a person watching.
const std::vector<std::string> &DefaultScenario();

} // namespace panelsim
