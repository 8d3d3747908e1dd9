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
    " kind TEXT NOT NULL CHECK (kind IN ('change', 'command', 'link', 'journal')),"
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

// The kinds' check as files made before the journal's own rows had it, and as it reads now.
constexpr const char *kOldKinds = "kind IN ('change', 'command', 'link')";
constexpr const char *kKinds = "kind IN ('change', 'command', 'link', 'journal')";

// The events table's CREATE statement as the file holds it.
bool EventsTableSql(sqlite3 *database, std::string &sql, std::string &error) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(database, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'events'", -1,
                           &statement, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(database);
        return false;
    }
    const bool found = sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr;
    if (found)
        sql = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    else
        error = "the events table is missing";
    sqlite3_finalize(statement);
    return found;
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

bool AllowJournalKind(sqlite3 *database, std::string &error) {
    std::string sql;
    if (!EventsTableSql(database, sql, error))
        return false;
    const std::size_t at = sql.find(kOldKinds);
    if (at == std::string::npos)
        return true; // made with the kind already
    // Loosening a check leaves every stored row valid and the file's format as it was, so
    // SQLite's documented way applies: the table's text rewritten in sqlite_master with
    // writable_schema, and the schema version stepped so every connection reads it anew. The
    // layout version stays 1: readers of layout 1 read the new kind like any other.
    sql.replace(at, std::string(kOldKinds).size(), kKinds);
    if (!ExecuteSql(database, "BEGIN IMMEDIATE", error))
        return false;
    int64_t schemaVersion = 0;
    bool done = QueryInteger(database, "PRAGMA schema_version", schemaVersion);
    if (!done)
        error = sqlite3_errmsg(database);
    done = done && ExecuteSql(database, "PRAGMA writable_schema = ON", error);
    if (done) {
        sqlite3_stmt *update = nullptr;
        constexpr const char *kRewrite = "UPDATE sqlite_master SET sql = ?1 WHERE type = 'table' AND name = 'events'";
        done = sqlite3_prepare_v2(database, kRewrite, -1, &update, nullptr) == SQLITE_OK &&
               sqlite3_bind_text(update, 1, sql.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
               sqlite3_step(update) == SQLITE_DONE;
        if (!done)
            error = sqlite3_errmsg(database);
        sqlite3_finalize(update);
        const std::string step = "PRAGMA schema_version = " + std::to_string(schemaVersion + 1);
        done = done && ExecuteSql(database, step.c_str(), error);
        std::string ignored;
        ExecuteSql(database, "PRAGMA writable_schema = OFF", ignored);
    }
    if (!done || !ExecuteSql(database, "COMMIT", error)) {
        std::string ignored;
        ExecuteSql(database, "ROLLBACK", ignored);
        return false;
    }
    return true;
}

} // namespace kelhost
