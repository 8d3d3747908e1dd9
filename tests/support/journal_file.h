// A journal file looked at, or set up, with SQLite directly, the way any other reader of the
// file would.
#pragma once

#include <string>
#include <vector>

#include <sqlite3.h>

namespace kelnf::test {

using Rows = std::vector<std::vector<std::string>>;

// Every row `sql` gives, each column as text; NULL reads "NULL". An "error: ..." row when the
// file or the statement fails. A missing file is made.
inline Rows QueryJournal(const std::string &path, const std::string &sql) {
    Rows rows;
    sqlite3 *database = nullptr;
    bool failed = sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
                  SQLITE_OK;
    if (failed)
        rows.push_back({std::string("error: ") + sqlite3_errmsg(database)});
    // Statement by statement, for SQL with several.
    const char *next = sql.c_str();
    while (!failed && *next != '\0') {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(database, next, -1, &statement, &next) != SQLITE_OK) {
            rows.push_back({std::string("error: ") + sqlite3_errmsg(database)});
            failed = true;
        }
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const unsigned char *text = sqlite3_column_text(statement, column);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char *>(text) : "NULL");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(database);
    return rows;
}

// One value: the first column of the first row.
inline std::string QueryJournalValue(const std::string &path, const std::string &sql) {
    Rows rows = QueryJournal(path, sql);
    return rows.empty() || rows[0].empty() ? "(no row)" : rows[0][0];
}

} // namespace kelnf::test
