// The event feed: the receive thread's one-writer side of the ring a host attaches, and the
// attachment itself.
#pragma once

#include <cstdint>

#include "instance/driver_instance.h"
#include "kelnf.h"
#include "panel/record_interpretation.h"

namespace kelnf {

// An enabled start's first step for the feed: nothing attached, nothing being written.
void ResetEventFeed(DriverInstance &instance);

// Whether a host's ring has the layout the writer relies on: aligned, entries of this
// driver's size, a power-of-two count within bounds.
bool IsUsableEventRing(const KelEventRing *ring);

// Puts `ring` (null: none) in place of the attached one and returns once the receive thread no
// longer touches the one replaced.
void ReplaceEventRing(DriverInstance &instance, KelEventRing *ring);

// The entries the receive thread makes, each written only if a ring is attached. The frame is
// the receive buffer: [0] the escape byte, then the record.
void FeedRecord(DriverInstance &instance, const uint8_t *frame, const RecordEffect &effect);
void FeedVariant(DriverInstance &instance, const uint8_t *frame, const uint8_t *trailer, uint32_t trailerBytes);
void FeedCutRecord(DriverInstance &instance, const uint8_t *frame, uint32_t recordBytes);

} // namespace kelnf
