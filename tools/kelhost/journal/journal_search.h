// The journal searched for the operators' page: the same search as kelhost history (since,
// until, panel, address, words) from a request's fields, a page of rows at a time as JSON, or
// every row found as a CSV download.
#pragma once

#include <map>
#include <string>

namespace kelhost {

// Rows in one page of the search.
constexpr std::size_t kHistoryPageRows = 100;
// Rows in one download at most: past them the download ends with a line that says so.
constexpr std::size_t kHistoryCsvRows = 200000;

struct HistorySearchAnswer {
    unsigned status = 200;
    std::string type = "application/json";
    std::string body;
    std::string fileName; // a download's name, for Content-Disposition; empty for none
};

// `fields`: the search's fields from the request's query (since, until, panel, address, words,
// after). 400 with the reason for a field that does not read, 503 when the journal cannot be.
HistorySearchAnswer SearchHistory(const std::string &journalPath, const std::map<std::string, std::string> &fields, bool csv);

// A cell a spreadsheet would read as a formula ("=...", "+...", "-...", "@...") made plain text
// with a leading "'": the journal holds what the panel's records said, and a download is opened
// in spreadsheets.
std::string SpreadsheetSafe(const std::string &cell);

} // namespace kelhost
