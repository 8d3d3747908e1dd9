#include "kelhost/journal/journal_schema.h"

#include <sqlite3.h>

namespace kelhost {
namespace {

// One row per event. `time` is UTC with milliseconds and a Z ("2026-12-12T16:00:00.123Z"), so
// text order is time order. docs/event-journal.md describes every column.
constexpr const char *kCreateTables =
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY,"
    " time TEXT NOT NULL,"
    " port TEXT NOT NULL,"
    " kind TEXT NOT NULL CHECK (kind IN ('change', 'command', 'link')),"
    " address TEXT,"
    " old_value INTEGER,"
    " new_value INTEGER,"
    " bits TEXT,"
    " source TEXT,"
    " result INTEGER,"
    " text TEXT);"
    "CREATE INDEX events_by_time ON events (time);"
    "CREATE INDEX events_by_address ON events (address, time);";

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

} // namespace

bool ExecuteSql(sqlite3 *database, const char *sql, std::string &error) {
    char *message = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message != nullptr ? message : sqlite3_errmsg(database);
    sqlite3_free(message);
    return false;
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
    if (version != kJournalSchemaVersion) {
        reason = "is a kelhost journal of layout " + std::to_string(version) + "; this kelhost knows layout " +
                 std::to_string(kJournalSchemaVersion);
        return JournalIdentity::Other;
    }
    return JournalIdentity::Journal;
}

bool CreateJournalSchema(sqlite3 *database, std::string &error) {
    // The marks are written with the tables, in the same transaction. PRAGMA takes no
    // parameters, hence the numbers written out.
    static_assert(kJournalApplicationId == 1262832714 && kJournalSchemaVersion == 1);
    return ExecuteSql(database, kCreateTables, error) &&
           ExecuteSql(database, "PRAGMA application_id = 1262832714; PRAGMA user_version = 1;", error);
}

} // namespace kelhost
