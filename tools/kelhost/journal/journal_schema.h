// The event journal's file layout, shared by the recorder and the history reader: one table of
// events with its indexes, and the marks that tell a journal from any other SQLite file (its
// application id and, as the layout's version, its user version).
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace kelhost {

constexpr int32_t kJournalApplicationId = 0x4B454C4A; // "KELJ"
constexpr int kJournalSchemaVersion = 1;

// How long a connection waits for another's lock before it gives up: a reader while the writer
// checkpoints, or a recorder opening a file another holds. The journal writer's thread waits far
// less per attempt (JournalSettings::busyTimeout) and tries again, keeping the rows meanwhile.
constexpr int kJournalBusyTimeoutMs = 10000;

enum class JournalIdentity {
    Journal,       // this layout: ready to use
    EmptyDatabase, // no tables and no marks yet: a new file
    Other,         // anything else; the reason says what
};

// What the open database is. For Other, `reason` completes "FILE ..." ("is not a kelhost journal:
// not an SQLite database").
JournalIdentity IdentifyJournal(sqlite3 *database, std::string &reason);

// The table, its indexes and the marks, into an empty database, inside the caller's transaction.
bool CreateJournalSchema(sqlite3 *database, std::string &error);

// Lets a journal made before rows of kind 'journal' existed take them: its table's check on
// `kind` is widened in place. Nothing to do for a newer file.
bool AllowJournalKind(sqlite3 *database, std::string &error);

// Runs SQL without parameters or rows, such as a PRAGMA or BEGIN.
bool ExecuteSql(sqlite3 *database, const char *sql, std::string &error);

} // namespace kelhost
