/*
 * Turns the names a person types for parity and stop bits into driver codes and back, and checks
 * baud rates, data bits and stop-bit combinations. Each check returns "" when the value is taken,
 * or a message saying what is taken. A code is the name's position in its table, so CodeOf and
 * NameOf agree by construction: "even" is 2 and 2 is "even". Stop-bit codes are then checked
 * against the data bits.
 */
#include "common/line_names.h"

namespace tools {
namespace {

constexpr const char *kParityNames[] = {"none", "odd", "even", "mark", "space"};
constexpr const char *kStopBitsNames[] = {"1", "1.5", "2"};

// Linear search in table order; `code` is written only on a match and left as it was otherwise, so
// "Even" or " 1" is refused.
template <std::size_t N> bool CodeOf(const std::string &name, const char *const (&names)[N], uint16_t &code) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) {
            code = static_cast<uint16_t>(i);
            return true;
        }
    return false;
}

template <std::size_t N> std::string NameOf(uint16_t code, const char *const (&names)[N]) {
    // A code past the table, say 7 for parity, comes back as "(code 7)" instead of indexing out of
    // range.
    return code < N ? names[code] : "(code " + std::to_string(code) + ")";
}

} // namespace

const std::vector<unsigned> &DriverBaudRates() {
    // The POSIX rates up to the widest a 16-bit field holds; 115200 and above do not fit.
    static const std::vector<unsigned> rates = {50,   75,   110,  134,  150,  200,   300,   600,
                                                1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600};
    return rates;
}

std::string CheckDriverBaud(long long baud) {
    for (unsigned rate : DriverBaudRates())
        if (static_cast<long long>(rate) == baud)
            return "";
    // The list comes from the same table the check used, so the message and the check cannot
    // disagree.
    std::string text = std::to_string(baud) + " is not a rate the driver takes; it takes ";
    const std::vector<unsigned> &rates = DriverBaudRates();
    for (std::size_t i = 0; i < rates.size(); ++i)
        text += (i == 0 ? "" : i + 1 == rates.size() ? " or " : ", ") + std::to_string(rates[i]);
    return text + " (its baud field is 16 bits wide)";
}

std::string CheckDataBits(long long bits) {
    if (bits >= kFewestDataBits && bits <= kMostDataBits)
        return "";
    return std::to_string(bits) + " is not a number of data bits: 5, 6, 7 or 8";
}

bool ParityCode(const std::string &name, uint16_t &code) { return CodeOf(name, kParityNames, code); }

bool StopBitsCode(const std::string &name, uint16_t &code) { return CodeOf(name, kStopBitsNames, code); }

std::string CheckParityName(const std::string &name) {
    uint16_t code = 0;
    return ParityCode(name, code) ? "" : "\"" + name + "\" is not a parity: none, odd, even, mark or space";
}

std::string CheckStopBitsName(const std::string &name) {
    uint16_t code = 0;
    return StopBitsCode(name, code) ? "" : "\"" + name + "\" is not a number of stop bits: 1, 1.5 or 2";
}

std::string CheckStopBitsWithDataBits(uint16_t stopCode, long long dataBits) {
    // Stop code 1 is one and a half bits and code 2 is two bits; code 0 goes with any data bits.
    if (stopCode == 1 && dataBits != 5)
        return "1.5 stop bits go only with 5 data bits, not " + std::to_string(dataBits);
    if (stopCode == 2 && dataBits == 5)
        return "2 stop bits do not go with 5 data bits";
    return "";
}

std::string ParityName(uint16_t code) { return NameOf(code, kParityNames); }

std::string StopBitsName(uint16_t code) { return NameOf(code, kStopBitsNames); }

} // namespace tools
