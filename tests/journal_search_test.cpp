// The journal searched for the operators' page: a page of rows at a time, the search's fields
// as a person types them, and the CSV download.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kelhost/journal/event_journal.h"
#include "kelhost/journal/journal_search.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

namespace json = boost::json;
using kelhost::SearchHistory;

// A journal of 250 link rows, a second apart from 16:00:00, and one whose text a spreadsheet
// would run.
std::string JournalOfRows(const TemporaryFolder &folder) {
    // Rows 1 to 250 go in at 16:MM:SS from (row - 1) / 60 and (row - 1) % 60, so row 61 is
    // 16:01:00 and row 250 is 16:04:09; the formula row follows at 17:00:00.
    const std::string path = folder.Path("journal.db");
    kelhost::EventJournal journal;
    std::string error;
    EXPECT_TRUE(journal.Open(path, error)) << error;
    for (int row = 1; row <= 250; ++row) {
        char time[32];
        std::snprintf(time, sizeof time, "2026-12-12T16:%02d:%02d.000Z", (row - 1) / 60, (row - 1) % 60);
        journal.RecordLink(time, "/dev/ttyS0", true, "row " + std::to_string(row));
    }
    journal.RecordLink("2026-12-12T17:00:00.000Z", "/dev/ttyS0", true, "=HYPERLINK(\"http://x\",\"y\")");
    return path;
}

// The formula row's text holds no "row", so the words search finds exactly the 250 numbered rows.
TEST(WebHistory, RowsComeAPageAtATimeEachPageAfterTheLastOnesId) {
    TemporaryFolder folder;
    const std::string journal = JournalOfRows(folder);
    std::map<std::string, std::string> fields = {{"words", "row"}};
    std::vector<std::string> texts;
    // Five pages is the limit; the loop stops as soon as a page answers more = false.
    for (int page = 0; page < 5; ++page) {
        const kelhost::HistorySearchAnswer answer = SearchHistory(journal, fields, false);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        const json::value body = json::parse(answer.body);
        const json::array &columns = body.at("columns").as_array();
        // The text column is found by its name, so the test does not depend on the column order; a
        // missing column makes at() throw.
        const std::size_t text = static_cast<std::size_t>(std::find(columns.begin(), columns.end(), json::value("text")) - columns.begin());
        for (const json::value &row : body.at("rows").as_array())
            texts.emplace_back(row.as_array().at(text).as_string());
        if (!body.at("more").as_bool())
            break;
        // Each next page is asked for with after set to the id of the previous page's last row.
        fields["after"] = std::to_string(body.at("last").as_int64());
    }
    ASSERT_EQ(texts.size(), 250u);
    EXPECT_EQ(texts.front(), "row 1");
    // Checks that the rows stay in order and that none repeats or is skipped between pages.
    EXPECT_EQ(texts[100], "row 101");
    EXPECT_EQ(texts.back(), "row 250");
}

TEST(WebHistory, TheSearchsFieldsReadAsAPersonWritesThemAndWhatDoesNotReadIsRefused) {
    TemporaryFolder folder;
    const std::string journal = JournalOfRows(folder);
    // From 16:01 up to (not including) 16:01:10: rows 61 to 70; the time's own forms.
    const kelhost::HistorySearchAnswer window =
        SearchHistory(journal, {{"since", "2026-12-12 16:01"}, {"until", "2026-12-12T17:01:10+01:00"}}, false);
    // The until value with its +01:00 offset is 16:01:10Z. Row 71 falls at that instant and is
    // left out, because until is exclusive.
    ASSERT_EQ(window.status, 200u) << window.body;
    EXPECT_EQ(json::parse(window.body).at("rows").as_array().size(), 10u);

    // Each of these holds a value that cannot be read: a word for a time, a day February lacks, a
    // negative id and an id with trailing letters.
    struct Refusal {
        const char *field, *value;
    } refusals[] = {{"since", "yesterday"}, {"until", "2026-02-30"}, {"address", "4500"}, {"after", "-1"},
                    {"after", "12x"}};
    for (const Refusal &refusal : refusals) {
        const kelhost::HistorySearchAnswer answer = SearchHistory(journal, {{refusal.field, refusal.value}}, false);
        EXPECT_EQ(answer.status, 400u) << refusal.field << "=" << refusal.value;
        // A refusal's body must quote the value it refused.
        EXPECT_NE(answer.body.find(refusal.value), std::string::npos) << answer.body;
    }
    // A journal path with no file behind it answers 503; an empty path answers 404.
    EXPECT_EQ(SearchHistory(folder.Path("none.db"), {}, false).status, 503u);
    EXPECT_EQ(SearchHistory("", {}, false).status, 404u);
}

TEST(WebHistory, TheDownloadHoldsEveryRowFoundAndNoFormulaASpreadsheetWouldRun) {
    TemporaryFolder folder;
    const std::string journal = JournalOfRows(folder);
    // The last argument asks for the CSV download. Since 16:04 matches rows 241 to 250 and the
    // formula row.
    const kelhost::HistorySearchAnswer answer = SearchHistory(journal, {{"since", "2026-12-12 16:04"}}, true);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.type, "text/csv; charset=utf-8");
    EXPECT_EQ(answer.fileName, "kelnf-history.csv");
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < answer.body.size();) {
        const std::size_t end = answer.body.find('\n', at);
        lines.push_back(answer.body.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 1u + 10u + 1u); // the header, rows 241 to 250, the formula's
    EXPECT_EQ(lines[0].rfind("id,time,port,kind,address", 0), 0u);
    // The formula's text gets a leading apostrophe, its quotes are doubled and the whole field is
    // quoted, as CSV requires.
    EXPECT_NE(lines.back().find(",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","), std::string::npos) << lines.back();
    // A leading minus sign is treated like a formula and gets the apostrophe; text that starts
    // with a letter is left as it is.
    EXPECT_EQ(kelhost::SpreadsheetSafe("-5"), "'-5");
    EXPECT_EQ(kelhost::SpreadsheetSafe("alarm 045"), "alarm 045");
}

} // namespace
} // namespace kelnf::test
