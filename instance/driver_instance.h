// The per-instance record. The host allocates it (operation 14 tells the size) and passes it
// back on every call; every piece of driver state lives here. Its layout is fixed: the host
// sizes its memory from it, and the offsets are checked at compile time. A plain record, with
// the few fields that two threads share read and written through the accessors below.
#pragma once

#include <atomic>
#include <cstdint>

#include "image/status_image.h"
#include "kelnf.h"
#include "serial/port_settings.h"

namespace kelnf {

// The receive area of 1000 bytes: the frame buffer at its start, the event feed's attachment
// in what the frame never reaches, so the record keeps its size and every offset after it.
constexpr int kReceiveAreaBytes = 1000;
constexpr int kReceiveBufferBytes = 88; // [0] frame byte, [1..85] the record, then padding

// The event ring the host attached, shared by the host's threads and the receive thread. Set
// by every enabled start; a new block's garbage is never read.
struct EventFeedAttachment {
    KelEventRing *ring; // null: nothing attached
    uint32_t writing;   // 1 while the receive thread may be writing to the ring it loaded
    uint32_t slotMask;  // the ring's entry count less one, taken when it was attached
};

constexpr int kReceiveAreaSpareBytes =
    kReceiveAreaBytes - kReceiveBufferBytes - static_cast<int>(sizeof(EventFeedAttachment));

struct DriverInstance {
    uint32_t readTimeout; // port read timeout, units of 10 ms, as given to start
    uint32_t enabled;     // start's enable value; 1 after reopen and reconfigure
    PortHandle port;      // null when closed; a fresh instance must come with null here
    PortSettings settings;
    uint8_t clientId;                // the host messaging client of the receive thread
    uint8_t instanceNumber;          // low byte of the host's number, as given to start
    uint8_t rx[kReceiveBufferBytes]; // [0] frame byte, [1..85] the event record after it
    EventFeedAttachment feed;
    uint8_t spare[kReceiveAreaSpareBytes];
    StatusImage image;
};

// The port field is shared by the host's threads and the receive thread: each reads it afresh
// and whole, and a new handle is stored whole.
inline PortHandle CurrentPort(DriverInstance &instance) {
    return std::atomic_ref<PortHandle>(instance.port).load(std::memory_order_acquire);
}

inline void StorePort(DriverInstance &instance, PortHandle port) {
    std::atomic_ref<PortHandle>(instance.port).store(port, std::memory_order_release);
}

// Stores a new handle and gives back the one it displaced.
inline PortHandle ExchangePort(DriverInstance &instance, PortHandle port) {
    return std::atomic_ref<PortHandle>(instance.port).exchange(port, std::memory_order_acq_rel);
}

// Sets the port field to null only if it still holds `port`, so a handle that another thread
// has stored meanwhile is kept.
inline void ForgetPort(DriverInstance &instance, PortHandle port) {
    std::atomic_ref<PortHandle>(instance.port)
        .compare_exchange_strong(port, nullptr, std::memory_order_acq_rel);
}

} // namespace kelnf
