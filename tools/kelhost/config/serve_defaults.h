// What kelhost takes for a channel and for serve when the command line or a site file leaves a
// setting out, and the bounds both hold a setting to.
#pragma once

namespace kelhost {

// The line: 9600 baud, 8 data bits, 1 stop bit, no parity (the driver's own default line).
constexpr unsigned kDefaultBaud = 9600;
constexpr unsigned kDefaultDataBits = 8;
constexpr const char *kDefaultStopBits = "1";
constexpr const char *kDefaultParity = "none";
// How long a record's bytes may pause on the line, in tens of milliseconds.
constexpr unsigned kDefaultReadTimeout = 4;

// The link watchdog: its period (0 turns it off) and the longest pause between attempts to open
// a silent port again.
constexpr double kDefaultWatchdogSeconds = 5;
constexpr double kLongestWatchdogSeconds = 3600;
constexpr double kDefaultRetryMaxSeconds = 30;
constexpr double kShortestRetryMaxSeconds = 0.1;
constexpr double kLongestRetryMaxSeconds = 3600;

// Commands to one panel a second, from every client together, and as many at once: Modbus's
// writes per client, so one client alone finds the panel as before.
constexpr int kDefaultCommandRate = 5;
constexpr int kMostCommandRate = 100;

// Where serve listens for Modbus TCP clients.
constexpr const char *kDefaultModbusEndpoint = "127.0.0.1:1502";

// Days the journal keeps its rows; 0 keeps every row.
constexpr unsigned kMostKeepDays = 36500;

} // namespace kelhost
