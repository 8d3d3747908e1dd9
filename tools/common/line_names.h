// Line settings as a person names them on a command line ("--parity even", "--stop-bits 1.5",
// "--baud 19200"), checked against what the driver takes and turned into its codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// The rates the driver takes: the standard ones its 16-bit baud field can carry, 50 to 57600.
const std::vector<unsigned> &DriverBaudRates();

// "" when `baud` is one of them, or why not, listing them.
std::string CheckDriverBaud(long long baud);

// The data bits the line carries: 5 to 8.
constexpr int kFewestDataBits = 5;
constexpr int kMostDataBits = 8;

// "" for 5 to 8 data bits, or why not.
std::string CheckDataBits(long long bits);

// none, odd, even, mark, space: the parity code (0 to 4). False for any other name.
bool ParityCode(const std::string &name, uint16_t &code);
// 1, 1.5, 2: the stop-bits code (0 one, 1 one and a half, 2 two). False for any other name.
bool StopBitsCode(const std::string &name, uint16_t &code);

// "" for a name the two above take, or why not, listing the names.
std::string CheckParityName(const std::string &name);
std::string CheckStopBitsName(const std::string &name);

// "" when the stop bits (a code from StopBitsCode) go with that many data bits, as the line
// sends them: 1.5 only with 5 data bits, 2 only with more; or why not.
std::string CheckStopBitsWithDataBits(uint16_t stopCode, long long dataBits);

// The names back from the codes; the code in brackets for one that has none.
std::string ParityName(uint16_t code);
std::string StopBitsName(uint16_t code);

} // namespace tools
