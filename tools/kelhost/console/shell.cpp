/*
 * Turns one text line into a call on the driver channel and one answer line. Execute splits the
 * line on whitespace and picks a command by its first word and its word count. It checks numbers
 * with ParseNumber and returns the driver's result code as text. RunShell feeds stdin lines to
 * Execute one at a time and prints each non-empty answer, flushing so a script that pipes commands
 * sees each answer before it writes the next line. Either the quit flag that Execute sets or the
 * process-wide stop request ends the loop.
 */
#include "kelhost/console/shell.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "kelhost/channel/image_reading.h"
#include "kelhost/channel/port_path.h"
#include "kelhost/service/stop_signal.h"

namespace kelhost {
namespace {

// Accepts decimal, or hex after a 0x or 0X prefix, and only when every remaining character is a
// digit of that base and the value lies in [low, high]. "0x1F" gives 31. "12a" fails because `end`
// stops short, and "0x" alone fails because the digits are empty. from_chars accepts a leading
// minus, so with low 0 it is the range check that rejects "-5".
bool ParseNumber(const std::string &text, long low, long high, long &value) {
    int base = 10;
    std::string_view digits = text;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && value >= low &&
           value <= high;
}

std::string Result(int32_t result) { return std::to_string(result); }

// Builds the status answer from a fresh snapshot plus the !C word, which is read separately. It
// gives the summary in hex and the reset and !C values, then every non-zero point and trouble word
// by its address. Zero words are left out, so a quiet panel gives a short line that still ends in
// " troubles".
std::string StatusLine(DriverChannel &channel) {
    ImageSnapshot image;
    TakeSnapshot(channel, image);
    uint16_t activity = 0;
    channel.ReadAddress("!C", activity);
    char text[64];
    std::snprintf(text, sizeof text, "G 0x%02x R %u C %u points", image.summary, image.reset, activity);
    std::string line = text;
    for (std::size_t i = 0; i < image.points.size(); ++i)
        if (image.points[i] != 0) {
            std::snprintf(text, sizeof text, " %s=0x%04x", PointAddress(i).c_str(), image.points[i]);
            line += text;
        }
    line += " troubles";
    for (std::size_t i = 0; i < image.troubles.size(); ++i)
        if (image.troubles[i] != 0) {
            std::snprintf(text, sizeof text, " %s=0x%04x", TroubleAddress(i).c_str(), image.troubles[i]);
            line += text;
        }
    return line;
}

// Expects "op 15 PORT" and then either no line settings or all four, in the order baud, data bits,
// stop bits, parity, each from 0 to 65535. The port is resolved first, then every given value is
// parsed, and only then is a count of 4 to 6 words refused, so a bad port or a bad value is
// reported before a missing one. Example: "op 15 COM3 9600 8 1 0" sends baud 9600, data bits 8,
// stop bits 1, parity 0. Three words send the zeroed LineSettings.
std::string Reconfigure(DriverChannel &channel, const std::vector<std::string> &words) {
    if (words.size() < 3 || words.size() > 7)
        return "error: op 15 PORT [BAUD [DATA-BITS [STOP-BITS [PARITY]]]]";
    PortName port = ResolvePortPath(words[2]);
    if (!port.ok)
        return "error: " + port.error;
    LineSettings line{};
    // Word i fills fields[i - 3], so word 3 is the baud and word 6 the parity. The size check
    // above keeps i - 3 below 4.
    uint16_t *fields[] = {&line.baud, &line.dataBits, &line.stopBits, &line.parity};
    for (std::size_t i = 3; i < words.size(); ++i) {
        long value = 0;
        if (!ParseNumber(words[i], 0, 65535, value))
            return "error: not a line setting: \"" + words[i] + "\"";
        *fields[i - 3] = static_cast<uint16_t>(value);
    }
    if (words.size() > 3 && words.size() < 7)
        return "error: give all four line settings, or none to keep them";
    return Result(channel.Reconfigure(port.name, line));
}

} // namespace

// The empty check runs before words[0][0] is read, so a blank line never touches a missing word. A
// first word starting with # makes the whole line a comment. Each verb is matched together with
// its word count, so "read" with a wrong count falls through to the final error, which quotes the
// whole input line.
std::string Shell::Execute(const std::string &text, bool &quit) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty() || words[0][0] == '#')
        return {};
    const std::string &verb = words[0];

    if (verb == "check" && words.size() == 2) {
        int32_t type = 0, index = 0;
        // Type and index are reported only on a done result; any other code is returned alone.
        int32_t result = channel_.Check(words[1], type, index);
        if (result != KEL_RESULT_DONE)
            return Result(result);
        return "0 type " + std::to_string(type) + " index " + std::to_string(index);
    }
    if (verb == "read" && words.size() == 2) {
        uint16_t value = 0;
        int32_t result = channel_.ReadAddress(words[1], value);
        return result == KEL_RESULT_DONE ? "0 " + std::to_string(value) : Result(result);
    }
    if (verb == "write" && words.size() == 3) {
        long value = 0;
        if (!ParseNumber(words[2], 0, 65535, value))
            return "error: not a value from 0 to 65535: \"" + words[2] + "\"";
        return Result(channel_.WriteAddress(words[1], static_cast<uint16_t>(value)));
    }
    // Op 15 goes to Reconfigure with any word count, which that function then checks itself. Ops
    // 2, 11, 12 and 13 must stand alone. stoi is reached only for those four known strings, so it
    // cannot throw.
    if (verb == "op" && words.size() >= 2) {
        if (words[1] == "15")
            return Reconfigure(channel_, words);
        if (words.size() == 2 && (words[1] == "2" || words[1] == "11" || words[1] == "12" || words[1] == "13"))
            return Result(channel_.Operation(std::stoi(words[1])));
        return "error: op takes 2, 11, 12, 13 or 15";
    }
    if (verb == "status" && words.size() == 1)
        return StatusLine(channel_);
    // Help ignores any extra words.
    if (verb == "help")
        return "commands: check ADDRESS | read ADDRESS | write ADDRESS VALUE | op 2|11|12|13 | "
               "op 15 PORT [BAUD DATA-BITS STOP-BITS PARITY] | status | quit";
    if (verb == "quit" || verb == "exit") {
        quit = true;
        return "bye";
    }
    return "error: not a command: \"" + text + "\" (try help)";
}

// The stop request is checked before each read, not during one, and end of input also ends the
// loop.
void RunShell(Shell &shell) {
    bool quit = false;
    std::string line;
    while (!quit && !StopRequested() && std::getline(std::cin, line)) {
        std::string answer = shell.Execute(line, quit);
        if (!answer.empty()) {
            std::printf("%s\n", answer.c_str());
            std::fflush(stdout);
        }
    }
}

} // namespace kelhost
