/*
 * The same test-line interface under wine, built on COM pairs linked before the program starts. A
 * process-wide pool, parsed once from KELNF_WINE_LINES and guarded by a mutex, gives each
 * PseudoTerminal the first free pair and marks it taken until the destructor frees it. The object
 * keeps the panel's end open for its whole life. Reads on that end return at once, so Receive and
 * Drain poll with 2 ms sleeps against their own deadlines. PendingTowardsDriver opens the driver's
 * end briefly to read its input queue.
 */
#include "support/pseudo_terminal.h"

#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace kelnf::test {
namespace {

using Clock = std::chrono::steady_clock;

struct LinePair {
    std::string driverEnd; // "COM11"
    std::string panelEnd;  // "COM21"
    bool taken = false;
};

// Splits on ';' and then at the first ':'. "COM11:COM21;COM12:COM22" gives {COM11, COM21} and
// {COM12, COM22}. A segment with no colon is skipped, and an unset or empty variable gives no
// pairs.
std::vector<LinePair> ParseLines(const char *text) {
    std::vector<LinePair> lines;
    std::string all = text != nullptr ? text : "";
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find(';', at);
        if (end == std::string::npos)
            end = all.size();
        const std::string pair = all.substr(at, end - at);
        const std::size_t colon = pair.find(':');
        if (colon != std::string::npos)
            lines.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
        // After the last segment, end + 1 passes the string's size and the loop ends.
        at = end + 1;
    }
    return lines;
}

struct LinePool {
    std::mutex lock;
    // As a function-local static, the pool is built and the variable read only once, at the first
    // call to Pool.
    std::vector<LinePair> lines = ParseLines(std::getenv("KELNF_WINE_LINES"));
};

LinePool &Pool() {
    static LinePool pool;
    return pool;
}

// "COM11" becomes \\.\COM11, the device namespace path.
std::string DevicePath(const std::string &comName) { return "\\\\.\\" + comName; }

HANDLE OpenEnd(const std::string &comName) {
    // OPEN_EXISTING makes an unknown COM name fail with INVALID_HANDLE_VALUE instead of creating a
    // file.
    return CreateFileA(DevicePath(comName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Whatever waits now, without blocking.
std::string ReadWaiting(HANDLE end) {
    char buffer[256];
    DWORD got = 0;
    // Under the constructor's timeouts, ReadFile hands back what is queued without waiting. A
    // failed read is treated as nothing waiting.
    if (!ReadFile(end, buffer, sizeof buffer, &got, nullptr))
        return {};
    return std::string(buffer, got);
}

} // namespace

PseudoTerminal::PseudoTerminal() {
    LinePool &pool = Pool();
    std::lock_guard<std::mutex> hold(pool.lock);
    // The loop stops at the first free pair, since line_ is then no longer negative.
    for (std::size_t index = 0; index < pool.lines.size() && line_ < 0; ++index) {
        if (!pool.lines[index].taken)
            line_ = static_cast<int>(index);
    }
    if (line_ < 0)
        throw std::runtime_error("no free line in KELNF_WINE_LINES (run the test through its wine launcher)");
    LinePair &pair = pool.lines[static_cast<std::size_t>(line_)];
    HANDLE panel = OpenEnd(pair.panelEnd);
    if (panel == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open the panel's end " + pair.panelEnd);
    // Reads return at once with what waits; the waiting below has its own deadlines.
    COMMTIMEOUTS atOnce{MAXDWORD, 0, 0, 0, 0};
    SetCommTimeouts(panel, &atOnce);
    // The pair is marked taken only after its panel's end has opened, still under the lock. A
    // failed open leaves the pair free for the next test.
    pair.taken = true;
    panel_ = panel;
    portName_ = pair.driverEnd;
    path_ = DevicePath(pair.driverEnd);
    // Lines are reused from test to test: what an earlier test left on them is not ours.
    Drain(std::chrono::milliseconds(50));
    HANDLE driverEnd = OpenEnd(pair.driverEnd);
    if (driverEnd != INVALID_HANDLE_VALUE) {
        // Clears both queues on the driver's end as well. If that end cannot be opened, this step
        // is skipped.
        PurgeComm(driverEnd, PURGE_RXCLEAR | PURGE_TXCLEAR);
        CloseHandle(driverEnd);
    }
}

PseudoTerminal::~PseudoTerminal() {
    CloseHandle(static_cast<HANDLE>(panel_));
    LinePool &pool = Pool();
    std::lock_guard<std::mutex> hold(pool.lock);
    // The pair is freed under the same lock that hands pairs out.
    pool.lines[static_cast<std::size_t>(line_)].taken = false;
}

void PseudoTerminal::Send(const std::string &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        DWORD put = 0;
        if (!WriteFile(static_cast<HANDLE>(panel_), bytes.data() + sent,
                       static_cast<DWORD>(bytes.size() - sent), &put, nullptr))
            throw std::runtime_error("write to the panel's end failed");
        sent += put;
        // A successful write of zero bytes gets a short pause before the next try.
        if (put == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string PseudoTerminal::Receive(std::size_t expected, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    // The deadline is checked before each read, so a zero `limit` returns empty.
    while (got.size() < expected && Clock::now() < deadline) {
        std::string more = ReadWaiting(static_cast<HANDLE>(panel_));
        if (more.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        got += more;
    }
    return got;
}

std::string PseudoTerminal::Drain(std::chrono::milliseconds quiet) {
    std::string got;
    auto quietUntil = Clock::now() + quiet;
    while (Clock::now() < quietUntil) {
        std::string more = ReadWaiting(static_cast<HANDLE>(panel_));
        if (more.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        got += more;
        // The quiet window restarts after each chunk, so Drain returns `quiet` after the last byte
        // came.
        quietUntil = Clock::now() + quiet;
    }
    return got;
}

int PseudoTerminal::PendingTowardsDriver() const {
    HANDLE driverEnd = OpenEnd(portName_);
    if (driverEnd == INVALID_HANDLE_VALUE)
        return -1;
    DWORD errors = 0;
    COMSTAT queues{};
    // ClearCommError fills COMSTAT, whose cbInQue counts the bytes waiting in the driver's end's
    // input queue. If it fails, the method returns -1.
    const bool known = ClearCommError(driverEnd, &errors, &queues) != 0;
    CloseHandle(driverEnd);
    return known ? static_cast<int>(queues.cbInQue) : -1;
}

std::string Bytes(std::initializer_list<uint8_t> bytes) {
    std::string text;
    for (uint8_t byte : bytes)
        text.push_back(static_cast<char>(byte));
    return text;
}

} // namespace kelnf::test
