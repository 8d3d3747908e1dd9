/*
 * Reads what a journal holds for each panel, with the file opened read-only. It takes the time of
 * each panel's last row, then of its last 'record' or 'variant' row, then each nonzero word from
 * the words table when that table exists. Every read goes into one map keyed by the panel's name,
 * so a panel named only in the words table still gets an entry. Each query stops after kMostWords
 * rows.
 */
#include "kelhost/journal/journal_words.h"

#include <cstdint>

#include <sqlite3.h>

#include "kelhost/journal/journal_schema.h"

namespace kelhost {
namespace {

// A file is hostile too: no more words than a site of the most panels can have.
constexpr int kMostWords = 100 * (1000 + 100);

// A NULL column reads as "", so rows with no panel gather under the empty name.
std::string Text(sqlite3_stmt *statement, int column) {
    const unsigned char *text = sqlite3_column_text(statement, column);
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(text));
}

// Runs `sql`, handing each row to `take`; false with `error` on a failure.
template <typename Take>
bool EachRow(sqlite3 *database, const char *sql, Take take, std::string &error) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(database);
        return false;
    }
    // Starting at SQLITE_ROW means that a loop stopped by the cap leaves `step` at SQLITE_ROW.
    int step = SQLITE_ROW;
    for (int rows = 0; rows < kMostWords && (step = sqlite3_step(statement)) == SQLITE_ROW; ++rows)
        take(statement);
    // Reaching the cap counts as success, and the rows past it are dropped without an error. A
    // step that ends in neither ROW nor DONE is a failure.
    const bool done = step == SQLITE_DONE || step == SQLITE_ROW;
    if (!done)
        error = sqlite3_errmsg(database);
    sqlite3_finalize(statement);
    return done;
}

bool HasWordsTable(sqlite3 *database) {
    bool found = false;
    std::string ignored;
    // The error is ignored, so a query that fails reads as no words table.
    EachRow(database, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'words'",
            [&](sqlite3_stmt *) { found = true; }, ignored);
    return found;
}

} // namespace

bool ReadJournalMemory(const std::string &path, std::map<std::string, JournalMemory> &panels, std::string &error) {
    sqlite3 *database = nullptr;
    // A handle can come back even when opening fails, so its message is taken and it is closed. A
    // null handle means none could be made.
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = database != nullptr ? sqlite3_errmsg(database) : "out of memory";
        sqlite3_close(database);
        return false;
    }
    // Waits up to kJournalBusyTimeoutMs for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(database, kJournalBusyTimeoutMs);
    // The && runs the second query only when the first succeeds, and the words are read only when
    // both did.
    bool read = EachRow(database, "SELECT panel, max(time) FROM events GROUP BY panel",
                        [&](sqlite3_stmt *row) { panels[Text(row, 0)].lastRow = Text(row, 1); }, error) &&
                EachRow(database,
                        "SELECT panel, max(time) FROM events WHERE kind IN ('record', 'variant') GROUP BY panel",
                        [&](sqlite3_stmt *row) { panels[Text(row, 0)].lastRecord = Text(row, 1); }, error);
    if (read && HasWordsTable(database))
        read = EachRow(database, "SELECT panel, address, value, text, time FROM words WHERE value != 0",
                       [&](sqlite3_stmt *row) {
                           const int64_t value = sqlite3_column_int64(row, 2);
                           // The SQL already skips 0. This also skips negatives and anything past
                           // 16 bits, so the cast below never wraps: 70000 is skipped rather than
                           // stored as 4464.
                           if (value <= 0 || value > 0xFFFF)
                               return; // not a word: a hand-made row
                           KnownWord &word = panels[Text(row, 0)].words[Text(row, 1)];
                           word.value = static_cast<uint16_t>(value);
                           word.text = Text(row, 3);
                           word.time = Text(row, 4);
                       },
                       error);
    // Reached after the reads whether they succeeded or not.
    sqlite3_close(database);
    return read;
}

} // namespace kelhost
