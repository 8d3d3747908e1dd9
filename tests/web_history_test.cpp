// The journal searched from the operators' page: a page of rows at a time, the search's fields
// as a person types them, and the CSV download; and the page's own files, nothing beside them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kelhost/journal/event_journal.h"
#include "kelhost/web/page_files.h"
#include "kelhost/web/web_history.h"
#include "support/file_text.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

namespace json = boost::json;
using kelhost::SearchHistory;

// A journal of 250 link rows, a second apart from 16:00:00, and one whose text a spreadsheet
// would run.
std::string JournalOfRows(const TemporaryFolder &folder) {
    const std::string path = folder.Path("journal.db");
    kelhost::EventJournal journal;
    std::string error;
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void, and this one returns the path; a failed open still marks the test failed.
    EXPECT_TRUE(journal.Open(path, error)) << error;
    for (int row = 1; row <= 250; ++row) {
        char time[32];
        // Row n is stamped 16:MM:SS with MM = (n-1)/60 and SS = (n-1)%60, so row 1 is 16:00:00,
        // row 61 is 16:01:00 and row 250 is 16:04:09.
        std::snprintf(time, sizeof time, "2026-12-12T16:%02d:%02d.000Z", (row - 1) / 60, (row - 1) % 60);
        journal.RecordLink(time, "/dev/ttyS0", true, "row " + std::to_string(row));
    }
    // The 251st row holds no "row" in its text, so the "words" search below never finds it, while
    // the time search from 16:04 does.
    journal.RecordLink("2026-12-12T17:00:00.000Z", "/dev/ttyS0", true, "=HYPERLINK(\"http://x\",\"y\")");
    return path;
}

TEST(WebHistory, RowsComeAPageAtATimeEachPageAfterTheLastOnesId) {
    TemporaryFolder folder;
    const std::string journal = JournalOfRows(folder);
    std::map<std::string, std::string> fields = {{"words", "row"}};
    std::vector<std::string> texts;
    for (int page = 0; page < 5; ++page) {
        const kelhost::WebAnswer answer = SearchHistory(journal, fields, false);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        const json::value body = json::parse(answer.body);
        const json::array &columns = body.at("columns").as_array();
        // The text column is found by its name in "columns" rather than at a fixed position; if
        // the name were missing the index would equal the column count and at() below would throw.
        const std::size_t text = static_cast<std::size_t>(std::find(columns.begin(), columns.end(), json::value("text")) - columns.begin());
        for (const json::value &row : body.at("rows").as_array())
            texts.emplace_back(row.as_array().at(text).as_string());
        if (!body.at("more").as_bool())
            break;
        // The next request asks only for rows past the last id this page returned; the loop ends
        // when "more" is false, and five pages are the most it asks for.
        fields["after"] = std::to_string(body.at("last").as_int64());
    }
    // 250 texts, first, 101st and last in order, show that no row was repeated or skipped across
    // the pages.
    ASSERT_EQ(texts.size(), 250u);
    EXPECT_EQ(texts.front(), "row 1");
    EXPECT_EQ(texts[100], "row 101");
    EXPECT_EQ(texts.back(), "row 250");
}

TEST(WebHistory, TheSearchsFieldsReadAsAPersonWritesThemAndWhatDoesNotReadIsRefused) {
    TemporaryFolder folder;
    const std::string journal = JournalOfRows(folder);
    // From 16:01 up to (not including) 16:01:10: rows 61 to 70; the time's own forms.
    const kelhost::WebAnswer window =
        SearchHistory(journal, {{"since", "2026-12-12 16:01"}, {"until", "2026-12-12T17:01:10+01:00"}}, false);
    ASSERT_EQ(window.status, 200u) << window.body;
    // 17:01:10+01:00 is 16:01:10 UTC, so the offset is applied before comparing.
    EXPECT_EQ(json::parse(window.body).at("rows").as_array().size(), 10u);

    // Each refused value is malformed in a different way: words instead of a time, a day February
    // does not have, a field the search does not know, a negative id and an id with trailing
    // characters.
    struct Refusal {
        const char *field, *value;
    } refusals[] = {{"since", "yesterday"}, {"until", "2026-02-30"}, {"address", "4500"}, {"after", "-1"},
                    {"after", "12x"}};
    for (const Refusal &refusal : refusals) {
        const kelhost::WebAnswer answer = SearchHistory(journal, {{refusal.field, refusal.value}}, false);
        EXPECT_EQ(answer.status, 400u) << refusal.field << "=" << refusal.value;
        // The refusal's body quotes the value it refused.
        EXPECT_NE(answer.body.find(refusal.value), std::string::npos) << answer.body;
    }
    // A journal file that is missing gives 503, and an empty journal path gives 404.
    EXPECT_EQ(SearchHistory(folder.Path("none.db"), {}, false).status, 503u);
    EXPECT_EQ(SearchHistory("", {}, false).status, 404u);
}

TEST(WebHistory, TheDownloadHoldsEveryRowFoundAndNoFormulaASpreadsheetWouldRun) {
    TemporaryFolder folder;
    const std::string journal = JournalOfRows(folder);
    // From 16:04: rows 241 to 250 (16:04:00 to 16:04:09) and the 17:00 formula row, eleven rows,
    // asked for as the CSV download.
    const kelhost::WebAnswer answer = SearchHistory(journal, {{"since", "2026-12-12 16:04"}}, true);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.type, "text/csv; charset=utf-8");
    EXPECT_EQ(answer.fileName, "kelnf-history.csv");
    std::vector<std::string> lines;
    // The body is split at each '\n', each line kept without its newline.
    for (std::size_t at = 0; at < answer.body.size();) {
        const std::size_t end = answer.body.find('\n', at);
        lines.push_back(answer.body.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 1u + 10u + 1u); // the header, rows 241 to 250, the formula's
    // rfind at position 0 tests that the header starts with these columns; more may follow.
    EXPECT_EQ(lines[0].rfind("id,time,port,kind,address", 0), 0u);
    // The formula cell is prefixed with an apostrophe and quoted, its inner quotes doubled as CSV
    // writes them.
    EXPECT_NE(lines.back().find(",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","), std::string::npos) << lines.back();
    EXPECT_EQ(kelhost::SpreadsheetSafe("-5"), "'-5");
    // Text that does not start with a character a spreadsheet reads as a formula comes back
    // unchanged.
    EXPECT_EQ(kelhost::SpreadsheetSafe("alarm 045"), "alarm 045");
}

TEST(PageFiles, OnlyThePagesOwnRegularFilesAreServedNothingALinkLeadsTo) {
    TemporaryFolder folder;
    const std::string page = folder.Path("page");
    ASSERT_EQ(::mkdir(page.c_str(), 0755), 0);
    WriteFile(page + "/index.html", "<!DOCTYPE html>");
    WriteFile(page + "/login.html", "<!DOCTYPE html>");
    WriteFile(page + "/page.js", "'use strict';");
    WriteFile(page + "/notes.txt", "not the page's");
    // secret.css lies outside the page folder; linked.css is a symbolic link to it, and sub.js is
    // a directory with a page file's name.
    WriteFile(folder.Path("secret.css"), "outside");
    ASSERT_EQ(::symlink(folder.Path("secret.css").c_str(), (page + "/linked.css").c_str()), 0);
    ASSERT_EQ(::mkdir((page + "/sub.js").c_str(), 0755), 0);

    std::map<std::string, kelhost::PageFile> files;
    std::string error;
    ASSERT_TRUE(kelhost::ReadPageFiles(page, files, error)) << error;
    std::vector<std::string> names;
    for (const auto &[name, file] : files)
        names.push_back(name);
    // The map iterates in name order; notes.txt, the link and the directory are all left out.
    EXPECT_EQ(names, (std::vector<std::string>{"index.html", "login.html", "page.js"}));
    EXPECT_EQ(files["page.js"].type, "text/javascript; charset=utf-8");

    ASSERT_EQ(::unlink((page + "/login.html").c_str()), 0);
    // With login.html gone the read fails, and the error names both files a page must have.
    EXPECT_FALSE(kelhost::ReadPageFiles(page, files, error));
    EXPECT_NE(error.find("no index.html and login.html"), std::string::npos) << error;
    EXPECT_FALSE(kelhost::ReadPageFiles(folder.Path("none"), files, error));
}

} // namespace
} // namespace kelnf::test
