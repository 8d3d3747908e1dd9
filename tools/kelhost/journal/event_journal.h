// The event journal: an SQLite file in WAL mode with one row per change seen in the status
// image, per command sent and per link state change. Each call commits its rows before it
// returns, so a process killed at any moment loses nothing already recorded. Safe to call from
// several threads (the image poller and the Modbus server both record).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kelhost/image_snapshot.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelhost {

class EventJournal {
  public:
    EventJournal() = default;
    ~EventJournal();
    EventJournal(const EventJournal &) = delete;
    EventJournal &operator=(const EventJournal &) = delete;

    // Opens FILE, creating it and its tables when new. False with `error` set.
    bool Open(const std::string &path, std::string &error);
    bool isOpen() const { return database_ != nullptr; }

    // One row per word or register that differs between the two looks, in one transaction.
    bool RecordChanges(const std::string &port, const ImageSnapshot &before, const ImageSnapshot &after);
    // A write of `value` to a command or register address (!A, !R, !S, !C) and the driver's
    // result. `source` says who asked: "kelhost", "modbus 127.0.0.1:40112".
    bool RecordCommand(const std::string &port, const std::string &address, uint16_t value,
                       const std::string &source, int32_t result);
    // The link became silent (`ok` false) or came back, with the watchdog's words.
    bool RecordLink(const std::string &port, bool ok, const std::string &text);

    // Why the last Record call that failed did, for the caller to show ("database or disk is full").
    std::string LastError();

  private:
    std::mutex mutex_;
    sqlite3 *database_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    std::string lastError_;
};

} // namespace kelhost
