#include "kelhost/journal/event_journal.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "kelhost/model/clock_text.h"
#include "kelhost/journal/journal_damage.h"
#include "kelhost/journal/journal_path.h"
#include "kelhost/journal/journal_schema.h"

namespace kelhost {
namespace {

constexpr const char *kInsertRow =
    "INSERT INTO events (time, port, kind, address, old_value, new_value, bits, source, result, text, sequence,"
    " record, panel) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// Oldest first through the time index, so a batch costs the same however long the journal.
constexpr const char *kDeleteOldRows =
    "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time < ?1 ORDER BY time LIMIT ?2)";

// An empty text is stored as NULL: a column that does not apply to the row's kind.
void BindText(sqlite3_stmt *statement, int index, const std::string &text) {
    if (text.empty())
        sqlite3_bind_null(statement, index);
    else
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void BindInteger(sqlite3_stmt *statement, int index, const std::optional<int64_t> &value) {
    if (value)
        sqlite3_bind_int64(statement, index, *value);
    else
        sqlite3_bind_null(statement, index);
}

bool InsertRow(sqlite3_stmt *insert, const JournalRow &row) {
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    BindText(insert, 1, row.time);
    // The port is never NULL; a journal row written before any event names none.
    sqlite3_bind_text(insert, 2, row.port.data(), static_cast<int>(row.port.size()), SQLITE_TRANSIENT);
    BindText(insert, 3, row.kind);
    BindText(insert, 4, row.address);
    BindInteger(insert, 5, row.oldValue);
    BindInteger(insert, 6, row.newValue);
    BindText(insert, 7, row.bits);
    BindText(insert, 8, row.source);
    BindInteger(insert, 9, row.result);
    BindText(insert, 10, row.text);
    BindInteger(insert, 11, row.sequence);
    BindText(insert, 12, row.record);
    // Every row names its panel: one served alone (no name in a site) by its port.
    const std::string &panel = row.panel.empty() ? row.port : row.panel;
    sqlite3_bind_text(insert, 13, panel.data(), static_cast<int>(panel.size()), SQLITE_TRANSIENT);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
}

// A word row: the words table's row for the word made what it says (none, for a zero), or with
// no address, every word of the panel gone. Its three statements are prepared once, into
// `statements`, and kept for the next rows.
bool WriteWord(sqlite3 *database, WordStatements &statements, const JournalRow &row) {
    const bool gone = row.address.empty() || row.newValue.value_or(0) == 0;
    const int which = row.address.empty() ? 0 : gone ? 1 : 2;
    static const char *const sql[3] = {
        "DELETE FROM words WHERE panel = ?1", "DELETE FROM words WHERE panel = ?1 AND address = ?2",
        "INSERT OR REPLACE INTO words (panel, address, value, text, time) VALUES (?1, ?2, ?3, ?4, ?5)"};
    sqlite3_stmt *&statement = statements.statements[which];
    if (statement == nullptr && sqlite3_prepare_v2(database, sql[which], -1, &statement, nullptr) != SQLITE_OK)
        return false;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    const std::string &panel = row.panel.empty() ? row.port : row.panel;
    sqlite3_bind_text(statement, 1, panel.data(), static_cast<int>(panel.size()), SQLITE_TRANSIENT);
    if (!row.address.empty())
        BindText(statement, 2, row.address);
    if (!gone) {
        sqlite3_bind_int64(statement, 3, *row.newValue);
        BindText(statement, 4, row.text);
        sqlite3_bind_text(statement, 5, row.time.data(), static_cast<int>(row.time.size()), SQLITE_TRANSIENT);
    }
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return done;
}

// Which of `rows` are word rows that a later word row of the same transaction makes moot (the
// same word again, or every word of its panel gone): only each word's last value is written.
std::vector<bool> SupersededWords(const std::vector<JournalRow> &rows) {
    std::vector<bool> superseded(rows.size(), false);
    std::set<std::pair<std::string, std::string>> later; // (panel, address)
    std::set<std::string> clearedLater;
    for (std::size_t i = rows.size(); i-- > 0;) {
        const JournalRow &row = rows[i];
        if (row.kind != kWordKind)
            continue;
        const std::string &panel = row.panel.empty() ? row.port : row.panel;
        superseded[i] = clearedLater.count(panel) != 0 || !later.emplace(panel, row.address).second;
        if (row.address.empty())
            clearedLater.insert(panel);
    }
    return superseded;
}

// The rows in one transaction, committed before this returns: all of them or none.
bool WriteRows(sqlite3 *database, sqlite3_stmt *insert, WordStatements &words, const std::vector<JournalRow> &rows,
               std::string &error) {
    if (database == nullptr) {
        error = "the journal is not open";
        return false;
    }
    if (rows.empty())
        return true;
    // IMMEDIATE takes the write lock now, waiting out another writer by the busy timeout,
    // rather than failing half way.
    if (!ExecuteSql(database, "BEGIN IMMEDIATE", error))
        return false;
    const std::vector<bool> superseded = SupersededWords(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const JournalRow &row = rows[i];
        if (superseded[i])
            continue;
        if (row.kind == kWordKind ? !WriteWord(database, words, row) : !InsertRow(insert, row)) {
            error = sqlite3_errmsg(database);
            std::string ignored;
            ExecuteSql(database, "ROLLBACK", ignored);
            return false;
        }
    }
    if (!ExecuteSql(database, "COMMIT", error)) {
        std::string ignored;
        ExecuteSql(database, "ROLLBACK", ignored);
        return false;
    }
    return true;
}

// A commit that changes nothing but is written all the same (the layout version, set to what it
// is): the file, its WAL and its folder take writes now, not only at the first event.
bool ProveWritable(sqlite3 *database, std::string &error) {
    static_assert(kJournalSchemaVersion == 4);
    if (!ExecuteSql(database, "BEGIN IMMEDIATE", error))
        return false;
    if (ExecuteSql(database, "PRAGMA user_version = 4", error) && ExecuteSql(database, "COMMIT", error))
        return true;
    std::string ignored;
    ExecuteSql(database, "ROLLBACK", ignored);
    return false;
}

} // namespace

void WordStatements::Finalize() {
    for (sqlite3_stmt *&statement : statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
}

EventJournal::~EventJournal() { Close(); }

namespace {

enum class Opened { Ready, Refused, Damaged };

// SQLite's words on a damaged file, on one line and of bounded length: they go into a row and a
// printed line.
std::string OneLine(std::string text) {
    constexpr std::size_t kLongest = 300;
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    if (text.size() > kLongest)
        text = text.substr(0, kLongest) + "...";
    return text;
}

// Opens FILE as the recorder does (see EventJournal::Open). Damaged: the file names itself a
// journal but SQLite finds it malformed; it is closed without a checkpoint, so not one byte of
// it or of its WAL has changed, and `error` holds SQLite's finding. `note`: what the operator
// should hear of a file opened all the same (checked only in part).
Opened OpenDatabase(const std::string &path, std::chrono::milliseconds busyTimeout, sqlite3 *&opened,
                    sqlite3_stmt *&insertRow, std::string &error, std::string &note) {
    std::string reason;
    if (LookAtJournalPath(path, reason) == JournalPathState::Other) {
        error = path + " " + reason;
        return Opened::Refused;
    }
    sqlite3 *database = nullptr;
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        error = path + ": " + sqlite3_errmsg(database);
        sqlite3_close(database);
        return Opened::Refused;
    }
    sqlite3_busy_timeout(database, static_cast<int>(busyTimeout.count()));
    // A file SQLite could open only read-only (the file or its file system refuses writes) is
    // refused before anything reads it: reading a WAL file would try to make its -wal.
    if (sqlite3_db_readonly(database, "main") == 1) {
        error = path + " cannot be written: it opens read-only (a read-only file or file system)";
        sqlite3_close(database);
        return Opened::Refused;
    }
    // Nothing is written to a file that turns out to be something else, or damaged.
    JournalIdentity identity = IdentifyJournal(database, reason);
    bool ready = identity != JournalIdentity::Other;
    bool damaged = !ready && IsDamageError(database) && HeaderSaysJournal(path);
    std::string finding = damaged ? sqlite3_errmsg(database) : "";
    if (!ready)
        error = path + " " + reason;
    if (ready && identity != JournalIdentity::EmptyDatabase) {
        switch (CheckForDamage(database, kDamageCheckBudget, finding)) {
        case DamageCheck::Sound:
            break;
        case DamageCheck::Damaged:
            damaged = true;
            break;
        case DamageCheck::Unfinished:
            note = path + " was checked for damage for " + std::to_string(kDamageCheckBudget.count() / 1000) +
                   " s, not to its end: sqlite3 " + path + " \"PRAGMA quick_check\" checks it whole";
            break;
        case DamageCheck::Failed:
            ready = false;
            error = path + " cannot be checked for damage: " + finding;
            break;
        }
    }
    if (damaged) {
        // Closed as it is: a checkpoint would write the WAL's pages into the damaged file.
        sqlite3_db_config(database, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close(database);
        error = OneLine(finding);
        return Opened::Damaged;
    }
    // WAL: a reader (kelhost history) never waits for the recorder, nor the recorder for it,
    // and a commit is one append to the log. The mode stays with the file.
    if (ready) {
        sqlite3_stmt *mode = nullptr;
        ready = sqlite3_prepare_v2(database, "PRAGMA journal_mode = WAL", -1, &mode, nullptr) == SQLITE_OK &&
                sqlite3_step(mode) == SQLITE_ROW &&
                sqlite3_stricmp(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "wal") == 0;
        sqlite3_finalize(mode);
        if (!ready)
            error = path + ": cannot be put in WAL mode: " + sqlite3_errmsg(database);
    }
    // FULL: every commit is synced to the disk before it returns, so a row that was written
    // survives a power loss as well as a killed process. NORMAL would keep the file sound but
    // may lose the last commits to a power loss; a fire panel's history is worth the one sync
    // per batch.
    if (ready && !ExecuteSql(database, "PRAGMA synchronous = FULL", reason)) {
        ready = false;
        error = path + ": " + reason;
    }
    // A new file gets its table; BEGIN IMMEDIATE so two recorders starting on one new file
    // do not both create it.
    if (ready && identity == JournalIdentity::EmptyDatabase) {
        ready = ExecuteSql(database, "BEGIN IMMEDIATE", reason);
        if (ready && IdentifyJournal(database, reason) == JournalIdentity::EmptyDatabase)
            ready = CreateJournalSchema(database, reason);
        ready = ready && ExecuteSql(database, "COMMIT", reason);
        if (!ready) {
            std::string ignored;
            ExecuteSql(database, "ROLLBACK", ignored);
            error = path + ": cannot create the journal's table: " + reason;
        }
    }
    // A journal of an earlier layout is brought to this one, every row kept with its id, in one
    // transaction: a failure leaves it as it was.
    if (ready && identity == JournalIdentity::EarlierJournal && !UpgradeJournalSchema(database, reason)) {
        ready = false;
        error = path + " cannot be brought to layout " + std::to_string(kJournalSchemaVersion) + ": " + reason;
    }
    if (ready && !ProveWritable(database, reason)) {
        ready = false;
        error = path + " cannot be written: " + reason;
    }
    sqlite3_stmt *insert = nullptr;
    if (ready && sqlite3_prepare_v2(database, kInsertRow, -1, &insert, nullptr) != SQLITE_OK) {
        ready = false;
        error = path + ": " + sqlite3_errmsg(database);
    }
    if (!ready) {
        sqlite3_finalize(insert);
        sqlite3_close(database);
        return Opened::Refused;
    }
    opened = database;
    insertRow = insert;
    return Opened::Ready;
}

} // namespace

bool EventJournal::Open(const std::string &path, std::string &error, std::chrono::milliseconds busyTimeout) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (database_ != nullptr) {
        error = "a journal is open already";
        return false;
    }
    std::string note;
    Opened opened = OpenDatabase(path, busyTimeout, database_, insert_, error, note);
    if (opened == Opened::Damaged) {
        // Kept beside the new journal as it was, for a reader and for recovery; the new journal
        // says so in its first row.
        const std::string finding = error;
        std::string keptAs, why;
        if (!SetDamagedFileAside(path, keptAs, why)) {
            error = path + " is damaged (" + finding + ") and " + why;
            return false;
        }
        opened = OpenDatabase(path, busyTimeout, database_, insert_, error, note);
        if (opened == Opened::Damaged)
            error = path + ": the new journal made there reads as damaged too: " + error;
        if (opened == Opened::Ready) {
            notes_.push_back(DamagedFileText(path, keptAs, finding));
            if (!WriteRows(database_, insert_, words_, {DamagedFileRow(UtcClockText(), path, keptAs, finding)}, error)) {
                error = path + " cannot be written: " + error;
                opened = Opened::Refused;
            }
        }
    }
    if (!note.empty())
        notes_.push_back(note);
    if (opened != Opened::Ready) {
        sqlite3_finalize(insert_);
        words_.Finalize();
        sqlite3_close(database_);
        insert_ = nullptr;
        database_ = nullptr;
        return false;
    }
    lastError_.clear();
    return true;
}

std::vector<std::string> EventJournal::TakeNotes() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> notes;
    notes.swap(notes_);
    return notes;
}

void EventJournal::SetBusyTimeout(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (database_ != nullptr)
        sqlite3_busy_timeout(database_, static_cast<int>(wait.count()));
}

void EventJournal::Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    sqlite3_finalize(insert_);
    words_.Finalize();
    sqlite3_close(database_);
    insert_ = nullptr;
    database_ = nullptr;
}

bool EventJournal::CloseMoved() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (database_ == nullptr)
        return true;
    // SQLite neither checkpoints a file that has moved when it closes it nor deletes its WAL,
    // which keeps the path's name: a journal made at the path would take the WAL's pages for
    // its own. So the rows in the WAL go into the old file here and the WAL is cut to nothing;
    // a reader of the old file still in its read makes that wait (busy, tried again later).
    sqlite3_stmt *checkpoint = nullptr;
    int step = SQLITE_ERROR;
    if (sqlite3_prepare_v2(database_, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &checkpoint, nullptr) == SQLITE_OK)
        step = sqlite3_step(checkpoint);
    const bool emptied = step == SQLITE_ROW && sqlite3_column_int(checkpoint, 0) == 0;
    if (!emptied)
        lastError_ = std::string("the moved file's WAL cannot be emptied yet: ") +
                     (step == SQLITE_ROW ? "a reader holds it" : sqlite3_errmsg(database_));
    sqlite3_finalize(checkpoint);
    if (!emptied)
        return false;
    sqlite3_finalize(insert_);
    words_.Finalize();
    sqlite3_close(database_);
    insert_ = nullptr;
    database_ = nullptr;
    return true;
}

bool EventJournal::Write(const std::vector<JournalRow> &rows) {
    std::lock_guard<std::mutex> hold(mutex_);
    return WriteRows(database_, insert_, words_, rows, lastError_);
}

bool EventJournal::RecordChanges(const std::string &time, const std::string &port, const ImageSnapshot &before,
                                 const ImageSnapshot &after) {
    std::vector<JournalRow> rows;
    AppendChangeRows(time, port, before, after, rows);
    return Write(rows);
}

bool EventJournal::RecordCommand(const std::string &time, const std::string &port, const std::string &address,
                                 uint16_t value, const std::string &source, int32_t result) {
    return Write({CommandRow(time, port, address, value, source, result)});
}

bool EventJournal::RecordLink(const std::string &time, const std::string &port, bool ok, const std::string &text) {
    return Write({LinkRow(time, port, ok, text)});
}

bool EventJournal::RecordChanges(const std::string &port, const ImageSnapshot &before, const ImageSnapshot &after) {
    return RecordChanges(UtcClockText(), port, before, after);
}

bool EventJournal::RecordCommand(const std::string &port, const std::string &address, uint16_t value,
                                 const std::string &source, int32_t result) {
    return RecordCommand(UtcClockText(), port, address, value, source, result);
}

bool EventJournal::RecordLink(const std::string &port, bool ok, const std::string &text) {
    return RecordLink(UtcClockText(), port, ok, text);
}

bool EventJournal::FileMoved() {
    std::lock_guard<std::mutex> hold(mutex_);
    int moved = 0;
    return database_ != nullptr &&
           sqlite3_file_control(database_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

bool EventJournal::DeleteRowsBefore(const std::string &before, int limit, int &deleted) {
    std::lock_guard<std::mutex> hold(mutex_);
    deleted = 0;
    if (database_ == nullptr) {
        lastError_ = "the journal is not open";
        return false;
    }
    sqlite3_stmt *remove = nullptr;
    if (sqlite3_prepare_v2(database_, kDeleteOldRows, -1, &remove, nullptr) != SQLITE_OK) {
        lastError_ = sqlite3_errmsg(database_);
        return false;
    }
    sqlite3_bind_text(remove, 1, before.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(remove, 2, limit);
    // One statement is one transaction: its own, as short as one batch.
    const bool done = sqlite3_step(remove) == SQLITE_DONE;
    if (done)
        deleted = sqlite3_changes(database_);
    else
        lastError_ = sqlite3_errmsg(database_);
    sqlite3_finalize(remove);
    return done;
}

std::string EventJournal::LastError() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastError_;
}

} // namespace kelhost
