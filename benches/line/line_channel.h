// One panel channel as a host runs it, on a simulated panel's pseudo-terminal: the driver
// loaded as a host loads it, started on the line, and a run of planned records played at the
// line's pace while a host thread watches each record's word through operation 5.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kelhost/channel/driver_channel.h"
#include "line/record_mix.h"
#include "panelsim/panel_line.h"

namespace linebench {

using Clock = std::chrono::steady_clock;

struct PlayOptions {
    std::chrono::milliseconds pollEvery{0};    // a poll byte this often between records; 0 none
    bool hostCommands = false;                 // the host writes !A and !S now and then
    bool oneAtATime = false;                   // each record only once the previous one is seen
    std::chrono::microseconds watchEvery{50};  // the watching thread's pause between reads
    std::chrono::milliseconds giveUp{3000};    // a record not seen this long after its last byte is lost
    // 0: the simulator paces every byte. N: the line is written N bytes at a time, each chunk
    // when its bytes' line time at `chunkBaud` has passed, as a UART's receive FIFO or a USB
    // adapter hands bytes over; the channel's simulator must then be unpaced (baud 0).
    std::size_t chunkBytes = 0;
    unsigned chunkBaud = 0;
    unsigned seed = 1;
    // The CPU clock of a thread doing only the timed wait beside the channel, read over the
    // same window as the receive thread's; none if empty.
    std::function<double()> floorCpuSeconds;
};

struct PlayResult {
    std::size_t sent = 0, seen = 0;
    std::vector<double> latencySeconds; // from a record's last byte until its word shows it, seen ones
    std::size_t recordBytes = 0, strayBytes = 0, pollBytes = 0;
    long pollReplies = 0, commandsWritten = 0, commandsSeen = 0, commandsFailed = 0;
    long slowRecords = 0;               // records whose sending paused longer than the read timeout
    long lostAfterSlowSend = 0;         // lost records among those
    double receiveCpuSeconds = 0;       // the receive thread's CPU over the run
    double floorCpuSeconds = 0;         // the timed-wait floor's CPU over the same window
    double seconds = 0;                 // from the first byte sent until the last record seen
};

class LineChannel {
  public:
    // `panelBaud` paces the simulator (0: as fast as the line takes them); `lineBaud` is the
    // rate the driver is started with.
    LineChannel(const kelhost::DriverLibraries &libraries, int32_t instanceNumber, unsigned panelBaud,
                unsigned lineBaud);
    ~LineChannel();

    // Starts the channel (read timeout in units of 10 ms). False if the driver refused or no
    // new thread was found. The receive thread reads nothing in its first second.
    bool Start(uint32_t readTimeout);
    // Tells the receive thread to end without waiting: many channels then end in one pause.
    void AskToStop();
    // Stops the thread, waits for its client's removal and closes the port.
    bool Stop();

    PlayResult Play(const std::vector<PlannedRecord> &plan, const PlayOptions &options);

    // The receive thread's CPU, in seconds; its id is found as the thread the start made.
    double ReceiveCpuSeconds() const;
    pid_t receiveThread() const { return receiveThread_; }
    unsigned lineBaud() const { return lineBaud_; }

  private:
    const kelhost::DriverLibraries &libraries_;
    unsigned panelBaud_;
    unsigned lineBaud_;
    uint32_t readTimeout_ = 0;
    panelsim::PanelLine line_;
    kelhost::DriverChannel channel_;
    pid_t receiveThread_ = 0;
};

// Waits until receive threads started now are past their first pause.
void WaitPastFirstPause();

// A record's time on the line: 10 bit times a byte.
double LineSeconds(std::size_t bytes, unsigned baud);

} // namespace linebench
