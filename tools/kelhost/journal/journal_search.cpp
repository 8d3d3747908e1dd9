/*
 * Turns a request's search fields into a HistoryQuery, runs it through EachHistoryRow, and builds
 * either a JSON page or a CSV download from the rows. MakeQuery reads the fields one by one and
 * stops at the first that does not read; SearchHistory sends that reason with status 400. An empty
 * journal path gives 404, and a journal the reader refuses gives 503. The JSON page holds at most
 * kHistoryPageRows rows and reports the first cell of the last row in `last`, for a later `after`.
 * The CSV holds at most kHistoryCsvRows rows, passes each cell through SpreadsheetSafe, and ends
 * with a note line when it is cut short.
 */
#include "kelhost/journal/journal_search.h"

#include <boost/json.hpp>

#include <charconv>
#include <vector>

#include "kelhost/journal/journal_history.h"

namespace kelhost {
namespace {

// The body is a JSON object with the single field "error", which holds the reason.
HistorySearchAnswer Refused(unsigned status, const std::string &why) {
    HistorySearchAnswer answer;
    answer.status = status;
    boost::json::object body;
    body["error"] = why;
    answer.body = boost::json::serialize(body);
    return answer;
}

// A field that is missing reads as empty, the same as one given empty, so either leaves its part
// of the query unset.
std::string Field(const std::map<std::string, std::string> &fields, const char *name) {
    auto found = fields.find(name);
    return found == fields.end() ? "" : found->second;
}

// The query the fields make; "" or what does not read.
std::string MakeQuery(const std::map<std::string, std::string> &fields, HistoryQuery &query) {
    // One loop serves both fields, and name[0] picks the query's field. An empty text stores "",
    // because `time` is never set.
    for (const char *name : {"since", "until"}) {
        const std::string text = Field(fields, name);
        std::string time;
        if (!text.empty() && !JournalTime(text, time))
            return std::string(name) + " \"" + text + "\" is not a date and time, as 2026-12-12 16:00";
        (name[0] == 's' ? query.since : query.until) = time;
    }
    if (const std::string text = Field(fields, "address"); !text.empty() && !JournalAddress(text, query.address))
        return "address \"" + text + "\" is not an address, as 045, T05 or !G";
    query.panel = Field(fields, "panel");
    if (query.panel.size() > 256)
        return "panel is no panel's name";
    // The text is split into words first, and the words are then checked as a whole.
    if (const std::string text = Field(fields, "words"); !text.empty()) {
        JournalWords(text, query.words);
        if (std::string why = CheckJournalWords(query.words); !why.empty())
            return why;
    }
    if (const std::string text = Field(fields, "after"); !text.empty()) {
        // The number must take the whole text: "12x" stops at 'x' and is refused. A negative id is
        // refused too, and so is one too large for the type, which sets ec.
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), query.afterId);
        if (ec != std::errc() || end != text.data() + text.size() || query.afterId < 0)
            return "after \"" + text + "\" is not a row's id";
    }
    return "";
}

} // namespace

// Only the first character counts: "-5" becomes "'-5", "5-" stays as it is, and an empty cell
// stays empty.
std::string SpreadsheetSafe(const std::string &cell) {
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' || cell[0] == '\t' ||
                          cell[0] == '\r'))
        return "'" + cell;
    return cell;
}

HistorySearchAnswer SearchHistory(const std::string &journalPath, const std::map<std::string, std::string> &fields, bool csv) {
    if (journalPath.empty())
        return Refused(404, "the site keeps no journal");
    HistoryQuery query;
    query.journalPath = journalPath;
    if (std::string why = MakeQuery(fields, query); !why.empty())
        return Refused(400, why);
    HistorySearchAnswer answer;
    std::string error;
    HistoryResult result;
    if (csv) {
        answer.type = "text/csv; charset=utf-8";
        answer.fileName = "kelnf-history.csv";
        answer.body = CsvLine(HistoryColumns());
        std::size_t rows = 0;
        result = EachHistoryRow(
            query,
            [&](const std::vector<std::string> &cells) {
                // The check comes before a row is added, so exactly kHistoryCsvRows rows are
                // written. The note line takes the place of the next row, and returning false ends
                // the walk.
                if (rows == kHistoryCsvRows) {
                    answer.body += "# more rows than one download holds (" + std::to_string(kHistoryCsvRows) +
                                   "): search a shorter time\n";
                    return false;
                }
                std::vector<std::string> safe;
                for (const std::string &cell : cells)
                    safe.push_back(SpreadsheetSafe(cell));
                answer.body += CsvLine(safe);
                ++rows;
                return true;
            },
            error);
    } else {
        boost::json::array rows;
        bool more = false;
        int64_t last = 0;
        result = EachHistoryRow(
            query,
            [&](const std::vector<std::string> &cells) {
                // Being offered one row past the page is how `more` learns that further rows
                // exist, without counting them.
                if (rows.size() == kHistoryPageRows) {
                    more = true;
                    return false;
                }
                boost::json::array row;
                for (const std::string &cell : cells)
                    row.emplace_back(cell);
                rows.emplace_back(std::move(row));
                // A first cell that does not read as a number leaves `last` unchanged, keeping the
                // value from the row before.
                std::from_chars(cells[0].data(), cells[0].data() + cells[0].size(), last);
                return true;
            },
            error);
        boost::json::object body;
        boost::json::array columns;
        for (const std::string &column : HistoryColumns())
            columns.emplace_back(column);
        body["columns"] = std::move(columns);
        body["rows"] = std::move(rows);
        body["more"] = more;
        body["last"] = last;
        // A damaged journal still answers with the rows read before the damage, and the error goes
        // to the warning.
        body["warning"] = result == HistoryResult::Damaged ? error : "";
        answer.body = boost::json::serialize(body);
    }
    // This is checked after the body was built, so the built body is dropped, for CSV as well.
    if (result == HistoryResult::Refused)
        return Refused(503, error);
    return answer;
}

} // namespace kelhost
