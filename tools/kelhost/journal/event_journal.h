// The event journal's file: an SQLite file in WAL mode with one row per record the panel sent
// (and per change seen in the status image), per command sent and per link state change. Each call commits its rows before it
// returns, so a process killed at any moment loses nothing already written. Synchronous: a call
// may wait for the database (its busy timeout), so kelhost serve writes through JournalWriter,
// whose own thread is the only one to call this. Safe to call from several threads all the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kelhost/model/image_snapshot.h"
#include "kelhost/journal/journal_rows.h"
#include "kelhost/journal/journal_schema.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelhost {

// The words table's statements of one open database, prepared when first used.
struct WordStatements {
    sqlite3_stmt *statements[3] = {nullptr, nullptr, nullptr};
    void Finalize();
};

class EventJournal {
  public:
    EventJournal() = default;
    ~EventJournal();
    EventJournal(const EventJournal &) = delete;
    EventJournal &operator=(const EventJournal &) = delete;

    // Opens FILE, creating it and its tables when new or bringing a journal of layout 1 or 2 to
    // this layout (every row kept, with its id), and proves it can be written (one commit that
    // changes nothing). Refused, with `error` set and the file left as it was: something other
    // than a regular file, a file that is not a journal (or one of a later layout), a file or
    // folder that cannot be written.
    // A journal SQLite finds damaged (a quick check, cut off after kDamageCheckBudget) is not
    // written to: it is renamed, with its companions, to FILE.damaged-TIME, as it was, and a new
    // journal made at FILE whose first row (kind "journal") says so; TakeNotes says it too.
    // `busyTimeout`: how long it waits for another connection's lock, here and in every later
    // call (SetBusyTimeout changes it).
    bool Open(const std::string &path, std::string &error,
              std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(kJournalBusyTimeoutMs));
    bool isOpen() const { return database_ != nullptr; }
    // What the opens since the last call found that the operator should hear: a damaged file
    // set aside, a file too large to check whole in the time given.
    std::vector<std::string> TakeNotes();
    void SetBusyTimeout(std::chrono::milliseconds wait);
    void Close();
    // Closes a file that FileMoved found moved, once the rows in its WAL are in the file and
    // the WAL (still at the path's name) is empty; false, and open still, while a reader of
    // the old file keeps that from happening.
    bool CloseMoved();

    // The rows, in order, in one transaction: all of them or none. A row without a panel's name
    // is named by its port.
    bool Write(const std::vector<JournalRow> &rows);

    // The rows of one event each, with the time the caller saw it (JournalTimeText).
    bool RecordChanges(const std::string &time, const std::string &port, const ImageSnapshot &before,
                       const ImageSnapshot &after);
    // A write of `value` to a command or register address (!A, !R, !S, !C) and the driver's
    // result. `source` says who asked: "kelhost", "modbus 127.0.0.1:40112".
    bool RecordCommand(const std::string &time, const std::string &port, const std::string &address, uint16_t value,
                       const std::string &source, int32_t result);
    // The link became silent (`ok` false) or came back, with the watchdog's words.
    bool RecordLink(const std::string &time, const std::string &port, bool ok, const std::string &text);

    // The same, stamped with the time of the call: for callers that write as events happen. These
    // are a panel served alone: its port names it.
    bool RecordChanges(const std::string &port, const ImageSnapshot &before, const ImageSnapshot &after);
    bool RecordCommand(const std::string &port, const std::string &address, uint16_t value, const std::string &source,
                       int32_t result);
    bool RecordLink(const std::string &port, bool ok, const std::string &text);

    // Whether the path now names another file or none: the open file was deleted, renamed or
    // replaced. SQLite's own check, of the path against the open file's device and inode.
    bool FileMoved();

    // Deletes up to `limit` rows older than `before` (journal time), in one transaction; how
    // many went in `deleted`.
    bool DeleteRowsBefore(const std::string &before, int limit, int &deleted);

    // Why the last call that failed did, for the caller to show ("database or disk is full").
    std::string LastError();

  private:
    std::mutex mutex_;
    sqlite3 *database_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    WordStatements words_;
    std::string lastError_;
    std::vector<std::string> notes_;
};

} // namespace kelhost
