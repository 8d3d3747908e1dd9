#include "kelhost/journal/journal_history.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "kelhost/journal/journal_damage.h"
#include "kelhost/journal/journal_path.h"
#include "kelhost/journal/journal_schema.h"

namespace kelhost {

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
static std::string CsvField(const std::string &field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos)
        return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string CsvLine(const std::vector<std::string> &cells) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i)
        line += (i == 0 ? "" : ",") + CsvField(cells[i]);
    return line + '\n';
}

namespace {

// The columns as CSV names them, in its order: the layout-1 columns first, in their old places,
// so a reader of the CSV by position keeps working, then the feed's two, then the panel's name.
constexpr const char *kColumns[] = {"id",   "time",   "port",   "kind", "address",  "old_value", "new_value",
                                    "bits", "source", "result", "text", "sequence", "record",    "panel"};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];
enum Column { kKind = 3, kAddress = 4, kOldValue = 5, kNewValue = 6, kPanel = 13 }; // places in kColumns
// The table's columns, as places in kColumns: the panel next to the time, where a person looks
// first; the record as received, as long as a line, left out.
constexpr int kTableColumns[] = {0, 1, kPanel, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// The rows asked for, ordered by id: the order they were committed, which a clock set back
// cannot upset. A journal of layout 1 has no sequence or record: they read as blank. One before
// layout 3 has no panel's name: the port names each row's panel, as an upgrade would name it.
// `salvage`: every row from id :from on, through the table alone (no index, which may be what is
// damaged), the conditions then a last column that says whether the row is asked for; so a
// reader of a damaged file knows the last row it could read, asked for or not.
std::string HistorySql(const HistoryQuery &query, int layout, bool salvage = false) {
    const char *panel = layout >= 3 ? "panel" : "port";
    std::string sql = std::string("SELECT id, time, port, kind, address, old_value, new_value, bits, source, result, "
                                  "text, ") +
                      (layout >= 2 ? "sequence, record, " : "NULL, NULL, ") + panel;
    std::vector<std::string> conditions;
    if (!query.since.empty())
        conditions.emplace_back("time >= ?");
    if (!query.until.empty())
        conditions.emplace_back("time < ?");
    if (query.afterId > 0)
        conditions.emplace_back("id > ?");
    if (!query.address.empty())
        conditions.emplace_back("address = ?");
    if (!query.panel.empty())
        conditions.emplace_back(std::string(panel) + " = ?");
    // LIKE: case-insensitive for A to Z; each word's own % and _ are escaped by LikePattern.
    for (std::size_t i = 0; i < query.words.size(); ++i)
        conditions.emplace_back("text LIKE ? ESCAPE '\\'");
    std::string all;
    for (std::size_t i = 0; i < conditions.size(); ++i)
        all += (i == 0 ? "" : " AND ") + conditions[i];
    if (salvage)
        return sql + ", " + (all.empty() ? std::string("1") : "coalesce(" + all + ", 0)") +
               " FROM events NOT INDEXED WHERE id >= :from ORDER BY id";
    return sql + " FROM events" + (all.empty() ? "" : " WHERE " + all) + " ORDER BY id";
}

// A LIKE pattern for any text that contains `word` as it is: "50%" gives "%50\%%".
std::string LikePattern(const std::string &word) {
    std::string pattern = "%";
    for (char c : word) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

// Reads `count` digits at `at`.
bool ReadDigits(const std::string &text, std::size_t &at, int count, int &value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++at) {
        if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
            return false;
        value = value * 10 + (text[at] - '0');
    }
    return true;
}

bool Skip(const std::string &text, std::size_t &at, char expected) {
    if (at >= text.size() || text[at] != expected)
        return false;
    ++at;
    return true;
}

// Milliseconds from the digits of a fraction of a second; digits past the third are dropped.
bool ReadFraction(const std::string &text, std::size_t &at, int &millis) {
    int digits = 0;
    millis = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits)
        if (digits < 3)
            millis = millis * 10 + (text[at] - '0');
    for (int padding = digits; padding < 3; ++padding)
        millis *= 10;
    return digits > 0;
}

// "Z", or +HH[:MM] / -HH[MM] as minutes east of UTC.
bool ReadZone(const std::string &text, std::size_t &at, int &minutesEast) {
    minutesEast = 0;
    if (at == text.size())
        return true;
    if (text[at] == 'Z' || text[at] == 'z')
        return ++at == text.size();
    if (text[at] != '+' && text[at] != '-')
        return false;
    const int sign = text[at++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!ReadDigits(text, at, 2, hours))
        return false;
    if (at < text.size()) {
        Skip(text, at, ':');
        if (!ReadDigits(text, at, 2, minutes))
            return false;
    }
    minutesEast = sign * (hours * 60 + minutes);
    return at == text.size() && hours <= 14 && minutes < 60;
}

// Width as the terminal shows it: UTF-8 continuation bytes take no column.
std::size_t Columns(const std::string &text) {
    std::size_t columns = 0;
    for (char c : text)
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return columns;
}

std::string ColumnText(sqlite3_stmt *row, int column) {
    const unsigned char *text = sqlite3_column_text(row, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

// One row's cells. The table shows point and trouble words in hex, as the bit table reads,
// and keeps each row on one line; CSV keeps every number as the journal holds it, in decimal,
// and every text as it is.
std::vector<std::string> Cells(sqlite3_stmt *row, bool csv) {
    std::vector<std::string> cells;
    for (int column = 0; column < kColumnCount; ++column) {
        cells.push_back(ColumnText(row, column));
        if (!csv)
            for (char &c : cells.back())
                if (static_cast<unsigned char>(c) < 0x20)
                    c = ' ';
    }
    const std::string &address = cells[kAddress];
    const bool word = (cells[kKind] == "change" || cells[kKind] == "record") && !address.empty() && address[0] != '!';
    if (!csv && word)
        for (int column : {kOldValue, kNewValue}) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%04llx",
                          static_cast<unsigned long long>(sqlite3_column_int64(row, column)));
            cells[static_cast<std::size_t>(column)] = hex;
        }
    if (csv)
        return cells;
    std::vector<std::string> table;
    for (int column : kTableColumns)
        table.push_back(cells[static_cast<std::size_t>(column)]);
    return table;
}

void WriteCsvLine(const std::vector<std::string> &cells, std::FILE *out) { std::fputs(CsvLine(cells).c_str(), out); }

void WriteTableLine(const std::vector<std::string> &cells, const std::vector<std::size_t> &widths, std::FILE *out) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        // A cell wider than its column (a row the first pass did not see, where a damaged
        // file's read ended its transaction) pushes the rest right rather than underflowing.
        const std::size_t used = Columns(cells[i]);
        if (i + 1 < cells.size())
            line += std::string((widths[i] > used ? widths[i] - used : 0) + 2, ' ');
    }
    line.erase(line.find_last_not_of(' ') + 1);
    line += '\n';
    std::fputs(line.c_str(), out);
}

// Binds the query's values in the order HistorySql names them.
void BindQuery(sqlite3_stmt *statement, const HistoryQuery &query) {
    int parameter = 0;
    if (!query.since.empty())
        sqlite3_bind_text(statement, ++parameter, query.since.c_str(), -1, SQLITE_TRANSIENT);
    if (!query.until.empty())
        sqlite3_bind_text(statement, ++parameter, query.until.c_str(), -1, SQLITE_TRANSIENT);
    if (query.afterId > 0)
        sqlite3_bind_int64(statement, ++parameter, query.afterId);
    if (!query.address.empty())
        sqlite3_bind_text(statement, ++parameter, query.address.c_str(), -1, SQLITE_TRANSIENT);
    if (!query.panel.empty())
        sqlite3_bind_text(statement, ++parameter, query.panel.c_str(), -1, SQLITE_TRANSIENT);
    for (const std::string &word : query.words)
        sqlite3_bind_text(statement, ++parameter, LikePattern(word).c_str(), -1, SQLITE_TRANSIENT);
}

bool IsDamage(sqlite3 *database) {
    const int code = sqlite3_errcode(database) & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Stretches of a damaged table listed at most: past that the rest of the file is given up on.
constexpr std::size_t kMostGaps = 1000;

enum class Probe { Row, End, Damaged, Failed };

// Whether the first row from id `from` on reads, every column of it: where a damaged stretch
// of the table ends.
Probe ProbeFrom(sqlite3 *database, int64_t from, int64_t &id) {
    sqlite3_stmt *probe = nullptr;
    if (sqlite3_prepare_v2(database, "SELECT * FROM events NOT INDEXED WHERE id >= ? ORDER BY id LIMIT 1", -1, &probe,
                           nullptr) != SQLITE_OK)
        return IsDamage(database) ? Probe::Damaged : Probe::Failed;
    sqlite3_bind_int64(probe, 1, from);
    // A step decodes every column of its row: a row whose values are damaged fails here too.
    const int step = sqlite3_step(probe);
    Probe result = Probe::End;
    if (step == SQLITE_ROW) {
        id = sqlite3_column_int64(probe, 0);
        result = Probe::Row;
    } else if (step != SQLITE_DONE) {
        result = IsDamage(database) ? Probe::Damaged : Probe::Failed;
    }
    sqlite3_finalize(probe);
    return result;
}

// The first id after `from` whose row reads, found by doubling steps and then halving them: at
// most about 130 descents of the table's tree, however long the damaged stretch. False at the end
// of the table; `failed` for an error that is no damage.
bool NextReadableId(sqlite3 *database, int64_t from, int64_t &resume, bool &failed, std::string &error) {
    constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
    int64_t damaged = from; // known not to read
    int64_t readable = 0;
    Probe found = Probe::Damaged;
    int64_t id = 0;
    for (int64_t step = 1; found == Probe::Damaged; step = step > kLast / 2 ? kLast : step * 2) {
        if (damaged == kLast)
            return false;
        // Each step from the last point that did not read, so the points always move on.
        readable = damaged > kLast - step ? kLast : damaged + step;
        found = ProbeFrom(database, readable, id);
        if (found == Probe::Damaged)
            damaged = readable;
    }
    while (found != Probe::Failed && readable - damaged > 1) {
        const int64_t middle = damaged + (readable - damaged) / 2;
        int64_t middleId = 0;
        const Probe there = ProbeFrom(database, middle, middleId);
        if (there == Probe::Damaged) {
            damaged = middle;
        } else if (there == Probe::Failed) {
            found = there;
        } else {
            readable = middle;
            found = there;
            id = middleId;
        }
    }
    if (found == Probe::Failed) {
        failed = true;
        error = sqlite3_errmsg(database);
        return false;
    }
    resume = id;
    return found == Probe::Row;
}

// Steps `statement` to its end and finalizes it, handing each row whose values read to `row`
// (the statement still on it). True when every row came, or `row` returned false to stop (then
// `stopped`); false with `damaged` when it stopped in a damaged stretch, or with `error` when
// SQLite failed otherwise.
template <typename Row>
bool StepRows(sqlite3 *database, sqlite3_stmt *statement, bool csv, bool &damaged, std::string &error,
              Row row, bool &stopped) {
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        std::vector<std::string> cells = Cells(statement, csv);
        if ((sqlite3_errcode(database) & 0xff) == SQLITE_CORRUPT)
            break; // a value of the row does not read: the row is in the damaged stretch
        if (!row(cells)) {
            stopped = true;
            sqlite3_finalize(statement);
            damaged = false;
            return true;
        }
    }
    damaged = step == SQLITE_ROW || IsDamage(database);
    if (!damaged && step != SQLITE_DONE)
        error = sqlite3_errmsg(database);
    sqlite3_finalize(statement);
    return !damaged && step == SQLITE_DONE;
}

// The rows of a damaged table after the last row read (`readBefore`, `lastBefore`): read in id
// order until a row does not read, then on from the next one that does; each stretch skipped
// goes in `gaps`, at most kMostGaps of them.
template <typename Use>
bool SalvageRows(sqlite3 *database, const HistoryQuery &query, int layout, bool readBefore,
                 int64_t lastBefore, std::vector<HistoryGap> &gaps, std::string &error, Use use) {
    constexpr int64_t kFirst = std::numeric_limits<int64_t>::min();
    constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
    const std::string sql = HistorySql(query, layout, true);
    bool haveLast = readBefore;
    int64_t last = lastBefore;
    if (haveLast && last == kLast)
        return true;
    int64_t from = haveLast ? last + 1 : kFirst;
    for (;;) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(database);
            return false;
        }
        BindQuery(statement, query);
        sqlite3_bind_int64(statement, sqlite3_bind_parameter_index(statement, ":from"), from);
        bool damaged = false;
        bool stopped = false;
        const bool done = StepRows(
            database, statement, query.csv, damaged, error,
            [&](std::vector<std::string> &cells) {
                haveLast = true;
                last = sqlite3_column_int64(statement, 0);
                return sqlite3_column_int(statement, kColumnCount) == 0 || use(cells);
            },
            stopped);
        if (!damaged || stopped)
            return done;
        HistoryGap gap{haveLast, last, false, 0};
        if (gaps.size() + 1 >= kMostGaps || (haveLast && last == kLast)) {
            gaps.push_back(gap);
            return true;
        }
        // The row after `last` did not read, nor `from` if nothing did: reading goes on at the
        // first row after them that does, so each round starts further on.
        const int64_t next = std::max(haveLast ? last + 1 : kFirst, from);
        int64_t resume = 0;
        bool failed = false;
        const bool more = NextReadableId(database, next, resume, failed, error);
        if (failed)
            return false;
        gap.beforeRow = more;
        gap.nextRead = resume;
        gaps.push_back(gap);
        if (!more)
            return true;
        from = resume;
    }
}

// Runs the query once, handing each row's cells to `use` until it returns false. Where the file
// is damaged the rows that can be read are handed over all the same, and `gaps` says which could
// not.
template <typename Use>
bool EachRow(sqlite3 *database, const HistoryQuery &query, int layout, std::vector<HistoryGap> &gaps,
             std::string &error, Use use) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(database, HistorySql(query, layout).c_str(), -1, &statement, nullptr) !=
        SQLITE_OK) {
        error = sqlite3_errmsg(database);
        return false;
    }
    BindQuery(statement, query);
    bool any = false;
    int64_t last = 0;
    bool damaged = false;
    bool stopped = false;
    const bool done = StepRows(
        database, statement, query.csv, damaged, error,
        [&](std::vector<std::string> &cells) {
            any = true;
            last = sqlite3_column_int64(statement, 0);
            return use(cells);
        },
        stopped);
    if (!damaged || stopped)
        return done;
    // On through the table alone, after the last row handed over: rows come in id order.
    return SalvageRows(database, query, layout, any, last, gaps, error, use);
}

bool WriteRows(sqlite3 *database, const HistoryQuery &query, int layout, std::FILE *out,
               std::vector<HistoryGap> &gaps, std::string &error) {
    std::vector<std::string> header(kColumns, kColumns + kColumnCount);
    if (!query.csv) {
        header.clear();
        for (int column : kTableColumns)
            header.emplace_back(kColumns[column]);
    }
    if (query.csv) {
        WriteCsvLine(header, out);
        return EachRow(database, query, layout, gaps, error,
                       [out](const std::vector<std::string> &cells) {
                           WriteCsvLine(cells, out);
                           return true;
                       });
    }
    // Two passes, the widths first, so a long journal is never held in memory; both read the
    // same snapshot, as they run in one read transaction, and skip the same damaged stretches.
    std::vector<std::size_t> widths;
    for (const std::string &name : header)
        widths.push_back(Columns(name));
    if (!EachRow(database, query, layout, gaps, error, [&widths](const std::vector<std::string> &cells) {
            for (std::size_t i = 0; i < cells.size(); ++i)
                widths[i] = std::max(widths[i], Columns(cells[i]));
            return true;
        }))
        return false;
    WriteTableLine(header, widths, out);
    gaps.clear();
    return EachRow(database, query, layout, gaps, error,
                   [&widths, out](const std::vector<std::string> &cells) {
                       WriteTableLine(cells, widths, out);
                       return true;
                   });
}

// "ids 1201 to 1540", "ids up to 1540", "ids after 1200": where a gap is, by the rows on either
// side of it that did read.
std::string GapText(const HistoryGap &gap) {
    if (gap.afterRow && gap.beforeRow)
        return "ids " + std::to_string(gap.lastRead + 1) + " to " + std::to_string(gap.nextRead - 1);
    if (gap.beforeRow)
        return "ids before " + std::to_string(gap.nextRead);
    if (gap.afterRow)
        return "ids after " + std::to_string(gap.lastRead);
    return "every id";
}

// The reader's warning on a damaged file: what could not be read, and how to get more of it.
std::string DamageWarning(const std::string &path, const std::vector<HistoryGap> &gaps) {
    constexpr std::size_t kGapsNamed = 10;
    std::string where;
    for (std::size_t i = 0; i < gaps.size() && i < kGapsNamed; ++i)
        where += (i == 0 ? "" : ", ") + GapText(gaps[i]);
    if (gaps.size() > kGapsNamed)
        where += " and " + std::to_string(gaps.size() - kGapsNamed) + " more stretches";
    return path + " is damaged: the rows of " + where +
           " could not be read; every other row asked for is listed. " + RecoverCommand(path) +
           " recovers more of the file into a new one (an sqlite3 without a working .recover, as Debian 12's, "
           "takes .dump in its place: see docs/event-journal.md)";
}

// "file:/var/lib/kelhost/events.db?immutable=1": the path with every byte but the plain ones
// written as %XX, as SQLite's URIs take it.
std::string ImmutableUri(const std::string &path) {
    std::string uri = "file:";
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("/._~-", c) != nullptr) {
            uri += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            uri += escaped;
        }
    }
    return uri + "?immutable=1";
}

// A journal in WAL mode is read through its -wal and -shm files, which a reader makes when they
// are missing; where it may not write the folder it cannot. The file is then read as immutable
// (no locks, no WAL) if its WAL is missing or empty, as a journal closed cleanly leaves it: every
// row is in the main file. A recorder that opens the file while this reads could change pages
// under it; the error SQLite gives then is reported like any other.
bool ReadableOnlyAsImmutable(sqlite3 *database, const std::string &path) {
    const int code = sqlite3_errcode(database) & 0xff;
    if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN)
        return false;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty())
        folder = ".";
    if (access(folder.c_str(), W_OK) == 0)
        return false;
    struct stat wal {};
    return stat((path + "-wal").c_str(), &wal) != 0 || wal.st_size == 0;
}

// The file opened read-only, its first read tried (the one that needs the WAL's files); null
// with `error` when it cannot be.
sqlite3 *OpenToRead(const std::string &path, std::string &error) {
    sqlite3 *database = nullptr;
    if (sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(database);
        sqlite3_close(database);
        return nullptr;
    }
    sqlite3_busy_timeout(database, kJournalBusyTimeoutMs);
    if (ExecuteSql(database, "SELECT count(*) FROM sqlite_master", error) ||
        !ReadableOnlyAsImmutable(database, path))
        return database; // read, or failing for a reason IdentifyJournal will name
    sqlite3_close(database);
    database = nullptr;
    if (sqlite3_open_v2(ImmutableUri(path).c_str(), &database, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
        error = sqlite3_errmsg(database);
        sqlite3_close(database);
        return nullptr;
    }
    return database;
}

} // namespace

bool JournalTime(const std::string &text, std::string &journalTime) {
    std::size_t at = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0, minutesEast = 0;
    if (!ReadDigits(text, at, 4, year) || !Skip(text, at, '-') || !ReadDigits(text, at, 2, month) ||
        !Skip(text, at, '-') || !ReadDigits(text, at, 2, day))
        return false;
    if (Skip(text, at, 'T') || Skip(text, at, 't') || Skip(text, at, ' ')) {
        if (!ReadDigits(text, at, 2, hour) || !Skip(text, at, ':') || !ReadDigits(text, at, 2, minute))
            return false;
        if (Skip(text, at, ':')) {
            if (!ReadDigits(text, at, 2, second))
                return false;
            if ((Skip(text, at, '.') || Skip(text, at, ',')) && !ReadFraction(text, at, millis))
                return false;
        }
    }
    if (!ReadZone(text, at, minutesEast))
        return false;

    // Through the calendar and back: a date or time that does not exist comes back different.
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    std::time_t seconds = timegm(&fields);
    if (fields.tm_year != year - 1900 || fields.tm_mon != month - 1 || fields.tm_mday != day ||
        fields.tm_hour != hour || fields.tm_min != minute || fields.tm_sec != second)
        return false;
    seconds -= static_cast<std::time_t>(minutesEast) * 60;
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr || utc.tm_year + 1900 < 1000 || utc.tm_year + 1900 > 9999)
        return false;
    char formatted[64];
    std::snprintf(formatted, sizeof formatted, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    journalTime = formatted;
    return true;
}

bool JournalWords(const std::string &text, std::vector<std::string> &words) {
    std::size_t at = 0;
    bool any = false;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
        words.push_back(text.substr(at, end - at));
        any = true;
        at = end;
    }
    return any;
}

std::string CheckJournalWords(const std::vector<std::string> &words) {
    if (words.size() > kMostWords)
        return std::to_string(words.size()) + " words: a search takes at most " + std::to_string(kMostWords);
    for (const std::string &word : words)
        if (word.size() > kMostWordBytes) {
            // Named by its start, shown as the table shows text: one line, no control bytes.
            std::string start = word.substr(0, 20);
            for (char &c : start)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    c = ' ';
            return "a word of " + std::to_string(word.size()) + " bytes (\"" + start +
                   "...\"): a word is at most " + std::to_string(kMostWordBytes) + " bytes";
        }
    return "";
}

bool JournalAddress(const std::string &text, std::string &address) {
    auto allDigits = [](const std::string &digits) {
        for (char c : digits)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        return !digits.empty();
    };
    if (text.size() <= 3 && allDigits(text)) {
        address = std::string(3 - text.size(), '0') + text;
        return true;
    }
    if (text.size() >= 2 && text.size() <= 3 && (text[0] == 'T' || text[0] == 't') && allDigits(text.substr(1))) {
        address = "T" + std::string(3 - text.size(), '0') + text.substr(1);
        return true;
    }
    if (text.size() == 2 && text[0] == '!') {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
        if (std::string("GRCAS").find(letter) == std::string::npos)
            return false;
        address = std::string("!") + letter;
        return true;
    }
    return false;
}

namespace {

template <typename Read>
HistoryResult ReadJournal(const HistoryQuery &query, std::string &error, Read read) {
    // Looked at before it is opened: a FIFO would hang the first read, and an open that would
    // create a missing file is never tried.
    std::string reason;
    switch (LookAtJournalPath(query.journalPath, reason)) {
    case JournalPathState::Missing:
        error = query.journalPath + ": no such file";
        return HistoryResult::Refused;
    case JournalPathState::Other:
        error = query.journalPath + " " + reason;
        return HistoryResult::Refused;
    case JournalPathState::RegularFile:
        break;
    }
    // Read-only, so a file that is not a journal is left exactly as it was.
    sqlite3 *database = OpenToRead(query.journalPath, reason);
    if (database == nullptr) {
        error = query.journalPath + " cannot be read: " + reason;
        return HistoryResult::Refused;
    }
    HistoryResult result = HistoryResult::Refused;
    std::vector<HistoryGap> gaps;
    switch (IdentifyJournal(database, reason)) {
    case JournalIdentity::Journal:
    case JournalIdentity::EarlierJournal: // read as it is: only a recorder brings it up to date
        if (ExecuteSql(database, "BEGIN", reason) &&
            read(database, JournalLayout(database), gaps, reason)) {
            result = gaps.empty() ? HistoryResult::Listed : HistoryResult::Damaged;
            if (!gaps.empty())
                error = DamageWarning(query.journalPath, gaps);
        } else {
            error = query.journalPath + " cannot be read: " + reason;
        }
        break;
    case JournalIdentity::EmptyDatabase:
        error = query.journalPath + " is not a kelhost journal: an empty database";
        break;
    case JournalIdentity::Other:
        // A journal whose tables SQLite cannot find any more: not one row reads this way.
        if (IsDamage(database) && HeaderSaysJournal(query.journalPath)) {
            error = query.journalPath + " is damaged where SQLite keeps its tables (" + sqlite3_errmsg(database) +
                    "): no row can be read this way; " + RecoverCommand(query.journalPath) +
                    " recovers what is left into a new file";
            result = HistoryResult::Damaged;
        } else {
            error = query.journalPath + " " + reason;
        }
        break;
    }
    sqlite3_close(database); // ends the read transaction
    return result;
}

} // namespace

HistoryResult WriteHistory(const HistoryQuery &query, std::FILE *out, std::string &error) {
    return ReadJournal(query, error,
                       [&](sqlite3 *database, int layout, std::vector<HistoryGap> &gaps, std::string &reason) {
                           return WriteRows(database, query, layout, out, gaps, reason);
                       });
}

const std::vector<std::string> &HistoryColumns() {
    static const std::vector<std::string> columns(kColumns, kColumns + kColumnCount);
    return columns;
}

HistoryResult EachHistoryRow(const HistoryQuery &query, const std::function<bool(const std::vector<std::string> &)> &row,
                             std::string &error) {
    HistoryQuery asCsv = query;
    asCsv.csv = true;
    return ReadJournal(asCsv, error,
                       [&](sqlite3 *database, int layout, std::vector<HistoryGap> &gaps, std::string &reason) {
                           return EachRow(database, asCsv, layout, gaps, reason, row);
                       });
}

} // namespace kelhost
