#include "kelhost/journal/event_journal.h"

#include <optional>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "kelhost/clock_text.h"
#include "kelhost/journal/journal_schema.h"
#include "kelhost/status_bits.h"

namespace kelhost {
namespace {

// One row of the events table, as the Record calls fill it; time and port are the call's.
struct Row {
    const char *kind;
    std::string address;
    std::optional<int64_t> oldValue;
    std::optional<int64_t> newValue;
    std::string bits;
    std::string source;
    std::optional<int64_t> result;
    std::string text;
};

constexpr const char *kInsertRow =
    "INSERT INTO events (time, port, kind, address, old_value, new_value, bits, source, result, text)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Names the bits set in a word: PointBitNames, TroubleBitNames and the registers' below.
using BitNamer = std::string (*)(uint16_t);

// "set: monitor alarm; cleared: trouble": the bits that came and went, each part only when
// there are such bits.
std::string ChangedBits(uint16_t before, uint16_t after, BitNamer names) {
    const auto set = static_cast<uint16_t>(after & ~before);
    const auto cleared = static_cast<uint16_t>(before & ~after);
    std::string text;
    if (set != 0)
        text = "set: " + names(set);
    if (cleared != 0)
        text += (text.empty() ? "" : "; ") + std::string("cleared: ") + names(cleared);
    return text;
}

std::string SummaryBitNames(uint16_t bits) { return SummaryNames(static_cast<uint8_t>(bits)); }
std::string ResetBitNames(uint16_t) { return "system reset"; }
std::string ResetValueNames(uint16_t value) { return value != 0 ? "system reset" : "clear"; }

// A change: the bits that came and went, and every bit now set (`valueNames`).
Row ChangeRow(std::string address, uint16_t before, uint16_t after, BitNamer names, BitNamer valueNames) {
    return Row{"change", std::move(address), before, after, ChangedBits(before, after, names), {}, {},
               valueNames(after)};
}

// "acknowledge (~L): done", "write 0 to !C: refused".
std::string CommandText(const std::string &address, uint16_t value, int32_t result) {
    std::string what = "write " + std::to_string(value) + " to " + address;
    if (value == 1 && address == "!A")
        what = "acknowledge (~L)";
    else if (value == 1 && address == "!R")
        what = "reset (~N)";
    else if (value == 1 && address == "!S")
        what = "silence (~M)";
    switch (result) {
    case 0:
        return what + ": done";
    case 1:
        return what + ": refused";
    case 2:
        return what + ": failed";
    default:
        return what + ": result " + std::to_string(result);
    }
}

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

bool InsertRow(sqlite3_stmt *insert, const std::string &time, const std::string &port, const Row &row) {
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    BindText(insert, 1, time);
    BindText(insert, 2, port);
    BindText(insert, 3, row.kind);
    BindText(insert, 4, row.address);
    BindInteger(insert, 5, row.oldValue);
    BindInteger(insert, 6, row.newValue);
    BindText(insert, 7, row.bits);
    BindText(insert, 8, row.source);
    BindInteger(insert, 9, row.result);
    BindText(insert, 10, row.text);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
}

// The rows in one transaction, committed before this returns: all of them or none.
bool WriteRows(sqlite3 *database, sqlite3_stmt *insert, const std::string &port, const std::vector<Row> &rows,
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
    const std::string time = UtcClockText();
    for (const Row &row : rows)
        if (!InsertRow(insert, time, port, row)) {
            error = sqlite3_errmsg(database);
            std::string ignored;
            ExecuteSql(database, "ROLLBACK", ignored);
            return false;
        }
    if (!ExecuteSql(database, "COMMIT", error)) {
        std::string ignored;
        ExecuteSql(database, "ROLLBACK", ignored);
        return false;
    }
    return true;
}

} // namespace

EventJournal::~EventJournal() {
    sqlite3_finalize(insert_);
    sqlite3_close(database_);
}

bool EventJournal::Open(const std::string &path, std::string &error) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (database_ != nullptr) {
        error = "a journal is open already";
        return false;
    }
    sqlite3 *database = nullptr;
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        error = path + ": " + sqlite3_errmsg(database);
        sqlite3_close(database);
        return false;
    }
    sqlite3_busy_timeout(database, kJournalBusyTimeoutMs);
    // Nothing is written to a file that turns out to be something else.
    std::string reason;
    JournalIdentity identity = IdentifyJournal(database, reason);
    bool ready = identity != JournalIdentity::Other;
    if (!ready)
        error = path + " " + reason;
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
    // FULL: every commit is synced to the disk before it returns, so a row that was recorded
    // (and a change line shown after it) survives a power loss as well as a killed process.
    // NORMAL would keep the file sound but may lose the last commits to a power loss; a fire
    // panel's history is worth the one sync per event.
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
    sqlite3_stmt *insert = nullptr;
    if (ready && sqlite3_prepare_v2(database, kInsertRow, -1, &insert, nullptr) != SQLITE_OK) {
        ready = false;
        error = path + ": " + sqlite3_errmsg(database);
    }
    if (!ready) {
        sqlite3_finalize(insert);
        sqlite3_close(database);
        return false;
    }
    database_ = database;
    insert_ = insert;
    return true;
}

bool EventJournal::RecordChanges(const std::string &port, const ImageSnapshot &before, const ImageSnapshot &after) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < after.points.size(); ++i)
        if (before.points[i] != after.points[i])
            rows.push_back(ChangeRow(PointAddress(i), before.points[i], after.points[i], PointBitNames, PointBitNames));
    for (std::size_t i = 0; i < after.troubles.size(); ++i)
        if (before.troubles[i] != after.troubles[i])
            rows.push_back(
                ChangeRow(TroubleAddress(i), before.troubles[i], after.troubles[i], TroubleBitNames, TroubleBitNames));
    if (before.summary != after.summary)
        rows.push_back(ChangeRow("!G", before.summary, after.summary, SummaryBitNames, SummaryBitNames));
    if (before.reset != after.reset)
        rows.push_back(ChangeRow("!R", before.reset, after.reset, ResetBitNames, ResetValueNames));
    std::lock_guard<std::mutex> hold(mutex_);
    return WriteRows(database_, insert_, port, rows, lastError_);
}

bool EventJournal::RecordCommand(const std::string &port, const std::string &address, uint16_t value,
                                 const std::string &source, int32_t result) {
    std::vector<Row> rows{Row{"command", address, {}, value, {}, source, result, CommandText(address, value, result)}};
    std::lock_guard<std::mutex> hold(mutex_);
    return WriteRows(database_, insert_, port, rows, lastError_);
}

bool EventJournal::RecordLink(const std::string &port, bool ok, const std::string &text) {
    std::vector<Row> rows{
        Row{"link", {}, ok ? 0 : 1, ok ? 1 : 0, {}, {}, {}, text.empty() ? (ok ? "link ok" : "link silent") : text}};
    std::lock_guard<std::mutex> hold(mutex_);
    return WriteRows(database_, insert_, port, rows, lastError_);
}

std::string EventJournal::LastError() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lastError_;
}

} // namespace kelhost
