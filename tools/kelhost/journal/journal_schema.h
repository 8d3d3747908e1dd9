// The event journal's file layout, shared by the recorder and the history reader: one table of
// events with its indexes, and the marks that tell a journal from any other SQLite file (its
// application id and, as the layout's version, its user version).
//
// Layout 1: a row per change seen in the image, per command and per link notice. Layout 2 adds
// the panel's own records (kinds 'record', 'variant', 'cut', 'lost') and the columns `sequence`
// and `record`. Layout 3 adds `panel`, the panel's name in a site, for a journal several panels
// share. A recorder brings an earlier file to layout 3 when it opens it; a reader reads each as
// it is.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace kelhost {

constexpr int32_t kJournalApplicationId = 0x4B454C4A; // "KELJ"
constexpr int kJournalSchemaVersion = 4;

// How long a connection waits for another's lock before it gives up: a reader while the writer
// checkpoints, or a recorder opening a file another holds. The journal writer's thread waits far
// less per attempt (JournalSettings::busyTimeout) and tries again, keeping the rows meanwhile.
constexpr int kJournalBusyTimeoutMs = 10000;

enum class JournalIdentity {
    Journal,         // this layout: ready to use
    EarlierJournal,  // layout 1 to 3: read as it is, or brought to this layout by UpgradeJournalSchema
    EmptyDatabase,   // no tables and no marks yet: a new file
    Other,           // anything else, a journal of a later layout among them; the reason says what
};

// What the open database is. For Other, `reason` completes "FILE ..." ("is not a kelhost journal:
// not an SQLite database").
JournalIdentity IdentifyJournal(sqlite3 *database, std::string &reason);

// The table, its indexes and the marks, into an empty database, inside the caller's transaction.
bool CreateJournalSchema(sqlite3 *database, std::string &error);

// The layout of a journal (its user version); 0 when it cannot be read.
int JournalLayout(sqlite3 *database);

// Brings a journal of layout 1 (either of its two forms: with or without the kind 'journal')
// or 2 to this layout in one transaction of its own, keeping every row with its id; each row
// from before names its panel by its port. Nothing to do for a file of this layout, also when
// another recorder upgraded it first.
bool UpgradeJournalSchema(sqlite3 *database, std::string &error);

// Runs SQL without parameters or rows, such as a PRAGMA or BEGIN.
bool ExecuteSql(sqlite3 *database, const char *sql, std::string &error);

} // namespace kelhost
