// One panel channel as a host drives it: an instance block of the size the driver asks for,
// started on a port, read and written through tag addresses, stopped the way the host kernel
// library stops a client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "kelhost/channel/driver_libraries.h"
#include "kelhost/feed/event_ring.h"
#include "kelhost/feed/feed_entry.h"

namespace kelhost {

// The receive thread's last log line, logged just after its client is removed: a host that
// wants the driver's whole log waits for it after the removal, before it exits.
constexpr const char *kReceiveThreadLastLine = "KelNF : ShutDown !";

// Operation 14's answer.
DriverInfo DescribeDriver(const DriverLibraries &libraries);

class DriverChannel {
  public:
    DriverChannel(const DriverLibraries &libraries, int32_t instanceNumber);
    ~DriverChannel();
    DriverChannel(const DriverChannel &) = delete;
    DriverChannel &operator=(const DriverChannel &) = delete;

    // Operation 1. The name must fit the driver's field (at most 11 characters).
    int32_t Start(const std::string &portName, const LineSettings &line, uint32_t readTimeout);
    // Operations without an argument record: 2, 11, 12, 13.
    int32_t Operation(int32_t operation);
    // Operation 15; baud 0 keeps the line settings.
    int32_t Reconfigure(const std::string &portName, const LineSettings &line);

    int32_t Check(const std::string &address, int32_t &type, int32_t &index);
    int32_t Read(int32_t type, int32_t index, uint16_t &value);
    int32_t Write(int32_t type, int32_t index, uint16_t value);
    // Check, then read or write.
    int32_t ReadAddress(const std::string &address, uint16_t &value);
    int32_t WriteAddress(const std::string &address, uint16_t value);

    // Operation 16 with a ring of `entries` (a power of two) of the channel's own; after Start.
    // The ring lives as long as the channel. Returns the driver's result.
    int32_t AttachEventFeed(uint32_t entries = 8192);
    // The feed's entries since the last call, in order (nothing if no ring is attached).
    void TakeEvents(std::vector<FeedEntry> &out);
    // Operation 16 with null: the ring stays, with the entries not yet taken, and losses after
    // the last entry show as a Lost entry on the next TakeEvents.
    int32_t DetachEventFeed();

    // Stops the receive thread, waits for its client's removal and closes the port. True if
    // the client is gone (or was never made).
    bool Stop();
    // Stop in two halves, so many channels stop together: the receive thread pauses a second
    // before it removes its client, and those seconds pass side by side, not one after another.
    void AskToStop();
    bool FinishStop();

    const std::string &clientName() const { return clientName_; }
    const std::string &portName() const { return portName_; }

  private:
    int32_t Call(int32_t operation, void *args);

    const DriverLibraries &libraries_;
    int32_t instanceNumber_;
    std::unique_ptr<uint64_t[]> instance_; // zeroed, 8-byte aligned
    std::string clientName_;
    std::string portName_;
    bool started_ = false;
    bool stopAsked_ = false; // AskToStop done, FinishStop not yet
    std::unique_ptr<EventRing> events_;
    bool eventsAttached_ = false;
};

} // namespace kelhost
