#include "kelhost/journal/journal_schema.h"

#include <sqlite3.h>

namespace kelhost {
namespace {

// The panel's column, last: ALTER TABLE ADD COLUMN puts it there in a journal of layout 2 and
// writes this very text into the table's, so both layouts' tables read the same. The default
// only lets ADD COLUMN take NOT NULL; every row written names its panel.
constexpr const char *kPanelColumn = "panel TEXT NOT NULL DEFAULT ''";

// The events table's columns: one row per event. `time` is UTC with milliseconds and a Z
// ("2026-12-12T16:00:00.123Z"), so text order is time order. docs/event-journal.md describes
// every column. The name is quoted as SQLite writes it when it renames a table, so a journal
// brought to this layout holds the very text a new one does.
constexpr const char *kEventsColumns =
    " ("
    " id INTEGER PRIMARY KEY,"
    " time TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " kind TEXT NOT NULL CHECK (kind IN ('change', 'command', 'link', 'journal', 'record', 'variant', 'cut',"
    " 'lost')),"
    " address TEXT,"
    " old_value INTEGER,"
    " new_value INTEGER,"
    " bits TEXT,"
    " source TEXT,"
    " result INTEGER,"
    " text TEXT,"
    " sequence INTEGER,"
    " record TEXT";

constexpr const char *kPanelIndex = "CREATE INDEX events_by_panel ON events (panel, time);";
// The words each panel last had that were not zero, kept with the rows that changed them, so a
// restart serves what the panel last said until it says it again. `time`: when the panel last
// confirmed the word; `text`: the last record that named it.
constexpr const char *kWordsTable = "CREATE TABLE words ("
                                    " panel TEXT NOT NULL,"
                                    " address TEXT NOT NULL,"
                                    " value INTEGER NOT NULL,"
                                    " text TEXT,"
                                    " time TEXT NOT NULL,"
                                    " PRIMARY KEY (panel, address)"
                                    ") WITHOUT ROWID;";
constexpr const char *kCreateIndexes = "CREATE INDEX events_by_time ON events (time);"
                                       "CREATE INDEX events_by_address ON events (address, time);";

// The columns layout 1 has, all of which the later layouts keep.
constexpr const char *kLayoutOneColumns = "id, time, port, kind, address, old_value, new_value, bits, source, "
                                          "result, text";

std::string CreateEventsTable(const char *name) {
    return std::string("CREATE TABLE \"") + name + "\"" + kEventsColumns + ", " + kPanelColumn + ");";
}

// A PRAGMA's one integer.
bool QueryInteger(sqlite3 *database, const char *sql, int64_t &value) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK)
        return false;
    bool read = sqlite3_step(statement) == SQLITE_ROW;
    if (read)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return read;
}

// The events table rebuilt in the current layout, inside the caller's transaction, the way
// SQLite's documentation gives for a change ALTER TABLE cannot make (here: the check on `kind`):
// a new table, the rows copied with their ids, the old table dropped (its indexes with it), the
// new one renamed and the indexes made again. legacy_alter_table keeps the rename from checking
// or rewriting views a reader may have made on `events`, which name it as before.
bool RebuildEventsTable(sqlite3 *database, std::string &error) {
    // Rows from before sites had names were written by serve --port: the port names the panel.
    const std::string copy = std::string("INSERT INTO events_new (") + kLayoutOneColumns + ", panel) SELECT " +
                             kLayoutOneColumns + ", port FROM events ORDER BY id;";
    if (!ExecuteSql(database, CreateEventsTable("events_new").c_str(), error) ||
        !ExecuteSql(database, copy.c_str(), error) || !ExecuteSql(database, "DROP TABLE events", error) ||
        !ExecuteSql(database, "PRAGMA legacy_alter_table = ON", error))
        return false;
    const bool renamed = ExecuteSql(database, "ALTER TABLE events_new RENAME TO events", error);
    std::string ignored;
    ExecuteSql(database, "PRAGMA legacy_alter_table = OFF", ignored);
    static_assert(kJournalSchemaVersion == 4);
    return renamed && ExecuteSql(database, kCreateIndexes, error) && ExecuteSql(database, kPanelIndex, error) &&
           ExecuteSql(database, kWordsTable, error) && ExecuteSql(database, "PRAGMA user_version = 4", error);
}

// Layout 2 to 3: the panel's column and its index, inside the caller's transaction. ADD COLUMN
// changes only the table's text; the UPDATE then names each row's panel by its port, as
// serve --port names a panel, the only name those rows have.
bool AddPanelColumn(sqlite3 *database, std::string &error) {
    static_assert(kJournalSchemaVersion == 4);
    return ExecuteSql(database, (std::string("ALTER TABLE events ADD COLUMN ") + kPanelColumn).c_str(), error) &&
           ExecuteSql(database, "UPDATE events SET panel = port", error) &&
           ExecuteSql(database, kPanelIndex, error) && ExecuteSql(database, kWordsTable, error) &&
           ExecuteSql(database, "PRAGMA user_version = 4", error);
}

// Layout 3 to 4: the words table, empty: what stood before is not known until the panel says it.
bool AddWordsTable(sqlite3 *database, std::string &error) {
    static_assert(kJournalSchemaVersion == 4);
    return ExecuteSql(database, kWordsTable, error) && ExecuteSql(database, "PRAGMA user_version = 4", error);
}

} // namespace

bool ExecuteSql(sqlite3 *database, const char *sql, std::string &error) {
    char *message = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message != nullptr ? message : sqlite3_errmsg(database);
    sqlite3_free(message);
    return false;
}

int JournalLayout(sqlite3 *database) {
    int64_t version = 0;
    return QueryInteger(database, "PRAGMA user_version", version) ? static_cast<int>(version) : 0;
}

JournalIdentity IdentifyJournal(sqlite3 *database, std::string &reason) {
    int64_t applicationId = 0;
    int64_t version = 0;
    int64_t tables = 0;
    // The first read of the file: where it is no SQLite file at all, this is where it shows.
    if (!QueryInteger(database, "PRAGMA application_id", applicationId) ||
        !QueryInteger(database, "PRAGMA user_version", version) ||
        !QueryInteger(database, "SELECT count(*) FROM sqlite_master", tables)) {
        if (sqlite3_errcode(database) == SQLITE_NOTADB)
            reason = "is not a kelhost journal: not an SQLite database";
        else
            reason = std::string("cannot be read: ") + sqlite3_errmsg(database);
        return JournalIdentity::Other;
    }
    if (applicationId == 0 && version == 0 && tables == 0)
        return JournalIdentity::EmptyDatabase;
    if (applicationId != kJournalApplicationId) {
        reason = "is not a kelhost journal: an SQLite database of another kind";
        return JournalIdentity::Other;
    }
    if (version == kJournalSchemaVersion)
        return JournalIdentity::Journal;
    if (version >= 1 && version < kJournalSchemaVersion)
        return JournalIdentity::EarlierJournal;
    reason = "is a kelhost journal of layout " + std::to_string(version) + "; this kelhost knows layouts 1 to " +
             std::to_string(kJournalSchemaVersion);
    return JournalIdentity::Other;
}

bool CreateJournalSchema(sqlite3 *database, std::string &error) {
    // The marks are written with the tables, in the same transaction. PRAGMA takes no
    // parameters, hence the numbers written out.
    static_assert(kJournalApplicationId == 1262832714 && kJournalSchemaVersion == 4);
    return ExecuteSql(database, CreateEventsTable("events").c_str(), error) &&
           ExecuteSql(database, kCreateIndexes, error) && ExecuteSql(database, kPanelIndex, error) &&
           ExecuteSql(database, kWordsTable, error) &&
           ExecuteSql(database, "PRAGMA application_id = 1262832714; PRAGMA user_version = 4;", error);
}

bool UpgradeJournalSchema(sqlite3 *database, std::string &error) {
    // IMMEDIATE: two recorders opening one file take turns, and the second finds it done.
    if (!ExecuteSql(database, "BEGIN IMMEDIATE", error))
        return false;
    std::string reason;
    bool done = false;
    switch (IdentifyJournal(database, reason)) {
    case JournalIdentity::Journal:
        done = true;
        break;
    case JournalIdentity::EarlierJournal:
        switch (JournalLayout(database)) {
        case 1:
            done = RebuildEventsTable(database, error);
            break;
        case 2:
            done = AddPanelColumn(database, error);
            break;
        default:
            done = AddWordsTable(database, error);
            break;
        }
        break;
    case JournalIdentity::EmptyDatabase:
        error = "the journal's table is missing";
        break;
    case JournalIdentity::Other:
        error = reason;
        break;
    }
    if (done && ExecuteSql(database, "COMMIT", error))
        return true;
    std::string ignored;
    ExecuteSql(database, "ROLLBACK", ignored);
    return false;
}

} // namespace kelhost
