// The time-stamped lines on standard output, written by a thread of their own. Whoever adds a
// line never waits for the reader of stdout: a pipe nobody reads, a terminal paused with
// Ctrl-S or `| less` not scrolled only fill this printer's queue, and once that is full further
// lines are counted and shown as "N lines not shown" when the output moves again.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "kelhost/gateway/queued_output.h"

namespace kelhost {

class LinePrinter {
  public:
    // Writes to `fd` (standard output by default); keeps at most `capacity` lines waiting.
    explicit LinePrinter(int fd = 1, std::size_t capacity = 20000);
    ~LinePrinter(); // as Stop with a short limit
    LinePrinter(const LinePrinter &) = delete;
    LinePrinter &operator=(const LinePrinter &) = delete;

    // Stamps `text` with the time now and queues it; lines come out in the order they were
    // added, so their stamps never go backwards. Control characters in `text` (a port path
    // holding a newline) are shown escaped, so one call is always one line.
    void Add(const std::string &text);

    // Lines waiting to be written.
    std::size_t waiting();
    // False when the writing thread has been held by one write for `limit` or more: standard
    // output takes nothing (a pipe nobody reads, a log service that hangs).
    bool Alive(std::chrono::steady_clock::duration limit) const;

    // Writes what waits, for at most `limit`; a reader that takes nothing by then keeps the
    // rest. Adds after this are dropped.
    void Stop(std::chrono::milliseconds limit);

  private:
    std::mutex stamping_; // a stamp and its place in the queue are taken together
    // A thread still blocked on a reader that never reads is left to end with the process.
    QueuedOutput<std::string> output_;
};

// `text` with control characters shown as \n, \r, \t or \xHH.
std::string PrintableText(const std::string &text);

} // namespace kelhost
