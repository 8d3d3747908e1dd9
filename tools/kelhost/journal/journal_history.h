// kelhost history: the event journal's rows for a person (an aligned table) or a program (CSV),
// by time, by address, by panel and by the words of their text, in the order they were recorded.
// A journal of an earlier layout is read as it is: layout 1's rows without a sequence or record,
// and the rows of layouts 1 and 2 each named by its port.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kelhost {

struct HistoryQuery {
    std::string journalPath;
    std::string since;   // in the journal's form (from JournalTime), or empty for every row
    std::string until;   // rows before this time, in the same form; empty: up to the last
    int64_t afterId = 0; // rows after this id (the last of a page before), or 0 for every row
    std::string address; // as the host writes it (from JournalAddress), or empty for every row
    std::string panel;   // a panel's name in its site (for serve --port, its port), or empty for all
    // Rows whose text contains every one of these, as it is but for the case of A to Z; none:
    // every row.
    std::vector<std::string> words;
    bool csv = false;
};

// A UTC time as a person writes it, in the journal's form "2026-12-12T16:00:00.000Z". Taken:
// the date, then optionally a time after "T" or a space (HH:MM, HH:MM:SS, with a fraction of
// a second after "." or ","), then optionally "Z" or an offset (+01:00, -0500, +01) that is
// turned into UTC; without either the time is UTC. False when `text` is none of these or no
// real date and time ("2026-02-30", "24:00").
bool JournalTime(const std::string &text, std::string &journalTime);

// An address as the host writes it: "045" (or 45), "T05" (or t5), "!G" (or !g); the registers
// and commands are !G, !R, !C, !A and !S. False for anything that is not an address.
bool JournalAddress(const std::string &text, std::string &address);

// The words of `text`, split at blanks and tabs, appended to `words`. False when it has none.
bool JournalWords(const std::string &text, std::vector<std::string> &words);

// Search words taken at most, and bytes in one: SQLite refuses a LIKE pattern past 50,000 bytes,
// and a record's text is far shorter than either.
constexpr std::size_t kMostWords = 100;
constexpr std::size_t kMostWordBytes = 1000;
// What is wrong with `words` as a search ("a word of 100000 bytes (\"aaaa...\"): a word is at
// most 1000 bytes"), or "".
std::string CheckJournalWords(const std::vector<std::string> &words);

// A stretch of a damaged journal's table that could not be read, named by the rows that did on
// either side of it (where there are such rows).
struct HistoryGap {
    bool afterRow = false;
    int64_t lastRead = 0;
    bool beforeRow = false;
    int64_t nextRead = 0;
};

enum class HistoryResult {
    Listed,  // every matching row
    Damaged, // the journal is damaged: the matching rows that could be read; `error` says which not
    Refused, // nothing: `error` says why
};

// Writes the matching rows to `out`, oldest first, under a header naming the columns. Refused
// with `error` when the file is missing, is no regular file (a FIFO, a directory: refused before
// it is opened), cannot be read or is not a journal. A journal in a folder the reader may not
// write is read too, when its WAL is missing or empty (as a journal closed cleanly leaves it).
// A damaged journal is read past the rows that do not read, in id order, through its table
// alone; the warning in `error` names what was left out and the command that recovers more.
HistoryResult WriteHistory(const HistoryQuery &query, std::FILE *out, std::string &error);

// One CSV line of `cells`, ending in a line break: RFC 4180, a field with a comma, a quote or a
// line break quoted, its quotes doubled.
std::string CsvLine(const std::vector<std::string> &cells);

// The columns of a row as CSV names them, in its order ("id", "time", ...).
const std::vector<std::string> &HistoryColumns();
// Each matching row's cells as CSV gives them, oldest first, to `row` until it returns false;
// refused and damaged as WriteHistory.
HistoryResult EachHistoryRow(const HistoryQuery &query, const std::function<bool(const std::vector<std::string> &)> &row,
                             std::string &error);

} // namespace kelhost
