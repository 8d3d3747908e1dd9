// A journal damaged on disk, as a bad sector or a stray write leaves it: kelhost serve finds it
// when it opens the file, keeps it aside as it was and goes on in a new journal, and kelhost
// history reads what can be read of the damaged one.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/journal/event_journal.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/journal_file.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

namespace fs = std::filesystem;

constexpr int kRows = 3000;

// Overwrites two pages of the events table's rows from the middle of them on (SQLite's dbstat
// names them) with bytes no page holds.
void DamageMiddleRows(const std::string &path) {
    const long pageSize = std::stol(QueryJournalValue(path, "PRAGMA page_size"));
    const Rows leaves =
        QueryJournal(path, "SELECT pageno FROM dbstat WHERE name = 'events' AND pagetype = 'leaf' ORDER BY pageno");
    ASSERT_GT(leaves.size(), 10u);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (std::size_t leaf : {leaves.size() / 2, leaves.size() / 2 + 1}) {
        file.seekp((std::stol(leaves[leaf][0]) - 1) * pageSize);
        for (long i = 0; i < pageSize; ++i)
            file.put(static_cast<char>(0xA5 ^ (i * 7)));
    }
}


// A journal of kRows link rows, "link row 1" to "link row 3000", as the recorder writes them.
void WriteJournal(const std::string &path) {
    kelhost::EventJournal recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(path, error)) << error;
    for (int row = 0; row < kRows; ++row)
        ASSERT_TRUE(recorder.RecordLink("/dev/ttyUSB0", row % 2 == 1, "link row " + std::to_string(row + 1)));
}

// Overwrites page `page` (from 1) with bytes no page holds, past `from` bytes into it.
void DamagePage(const std::string &path, long page, long from = 0) {
    const long pageSize = std::stol(QueryJournalValue(path, "PRAGMA page_size"));
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((page - 1) * pageSize + from);
    for (long i = from; i < pageSize; ++i)
        file.put(static_cast<char>(0xA5 ^ (i * 7)));
}

TEST(JournalDamage, ServeKeepsADamagedJournalAsItWasAndGoesOnInANewOneThatHistoryCanReadPast) {
    TemporaryFolder folder;
    const std::string journal = folder.Path("j.sqlite");
    // Rows as the recorder writes them, closed cleanly: one file, no WAL.
    WriteJournal(journal);
    DamageMiddleRows(journal);
    ASSERT_NE(QueryJournalValue(journal, "PRAGMA quick_check"), "ok") << "the damage did not take";
    const std::string damaged = FileBytes(journal);

    const std::string site = folder.Path("site.toml");
    std::ofstream(site) << "[site]\nname = \"damaged\"\nmodbus = \"127.0.0.1:0\"\njournal = \"" << journal
                        << "\"\n\n[[panel]]\nname = \"east\"\nport = \"" << folder.Path("east")
                        << "\"\nunit_id = 1\nwatchdog = 1\n";
    ChildProcess panel({PANELSIM_PATH, "-", "--link", folder.Path("east"), "--poll-every", "200", "--quiet"});
    ASSERT_GE(panel.WaitForOutput("/dev/pts/"), 0) << panel.Transcript();
    ChildProcess serve({KELHOST_PATH, "serve", "--config", site, "--poll-ms", "20"});
    ASSERT_GE(serve.WaitForOutput("modbus: serving site damaged"), 0) << serve.Transcript();
    EXPECT_GE(serve.WaitForOutput("journal: the journal " + journal + " is damaged ("), 0) << serve.Transcript();
    panel.WriteLine("alarm 45");
    EXPECT_GE(serve.WaitForOutput("east: #1 alarm 045"), 0) << serve.Transcript();
    serve.Signal(SIGTERM);
    ASSERT_EQ(ExitCode(serve.Wait()), 0) << serve.Transcript();

    // The damaged file beside the new one, byte for byte as it was.
    std::vector<std::string> kept;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder.path()))
        if (entry.path().filename().string().rfind("j.sqlite.damaged-", 0) == 0 &&
            entry.path().filename().string().find("-wal") == std::string::npos &&
            entry.path().filename().string().find("-shm") == std::string::npos)
            kept.push_back(entry.path().string());
    ASSERT_EQ(kept.size(), 1u) << serve.Transcript();
    EXPECT_EQ(FileBytes(kept[0]), damaged) << "the damaged file was changed";

    // The new journal: sound, its first row saying where the old one is, then the new rows.
    EXPECT_EQ(QueryJournalValue(journal, "PRAGMA quick_check"), "ok");
    const Rows rows = QueryJournal(journal, "SELECT kind, text FROM events ORDER BY id");
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "journal");
    EXPECT_NE(rows[0][1].find("is damaged"), std::string::npos) << rows[0][1];
    EXPECT_NE(rows[0][1].find("kept as " + kept[0]), std::string::npos) << rows[0][1];
    EXPECT_EQ(QueryJournalValue(journal, "SELECT count(*) FROM events WHERE kind = 'record' AND address = '045'"), "1");

    // history reads the damaged copy past its damage, rows from before and after it, and says
    // what it could not read and how to recover more. Read from a copy: a reader leaves -shm.
    const std::string copy = folder.Path("copy.sqlite");
    fs::copy_file(kept[0], copy);
    ChildProcess history({KELHOST_PATH, "history", "--journal", copy, "--csv"});
    EXPECT_EQ(ExitCode(history.Wait()), 65) << history.Transcript();
    const std::vector<std::string> lines = history.OutputLines();
    ASSERT_GT(lines.size(), 3u) << history.Transcript();
    EXPECT_EQ(lines[1].substr(0, 2), "1,");
    EXPECT_EQ(lines.back().substr(0, std::to_string(kRows).size() + 1), std::to_string(kRows) + ",");
    EXPECT_LT(lines.size(), static_cast<std::size_t>(kRows + 1)) << "some rows are in the damaged pages";
    EXPECT_GT(lines.size(), static_cast<std::size_t>(kRows / 2)) << history.Transcript();
    EXPECT_GE(history.WaitForError("is damaged: the rows of ids "), 0) << history.Transcript();
    EXPECT_GE(history.WaitForError(".recover"), 0) << history.Transcript();
}

} // namespace
} // namespace kelnf::test

namespace kelnf::test {
namespace {

// Where the damage is decides what history can read: the first, the middle or the last rows of
// the table, or the page that holds the schema, where no row reads at all. Each is read as far
// as it goes, with the ids missing named, exit status 65.
TEST(JournalDamage, HistoryReadsEveryRowThatReadsWhereverTheDamageIs) {
    struct Case {
        const char *name;
        std::string leaf; // which of the table's leaf pages, from SQL on their list
        std::string warning;
        bool firstRowRead, lastRowRead;
    };
    const Case cases[] = {
        {"the first rows", "first", "the rows of ids before ", false, true},
        {"the middle rows", "middle", "the rows of ids ", true, true},
        {"the last rows", "last", "the rows of ids after ", true, false},
        {"the schema", "schema", "is damaged where SQLite keeps its tables", false, false},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        TemporaryFolder folder;
        const std::string journal = folder.Path("j.sqlite");
        WriteJournal(journal);
        const Rows leaves = QueryJournal(
            journal, "SELECT pageno FROM dbstat WHERE name = 'events' AND pagetype = 'leaf' ORDER BY pageno");
        ASSERT_GT(leaves.size(), 10u);
        const std::string leaf = one.leaf == "first"    ? leaves.front()[0]
                                 : one.leaf == "last"   ? leaves.back()[0]
                                 : one.leaf == "middle" ? leaves[leaves.size() / 2][0]
                                                        : "1";
        // Page 1 past SQLite's 100-byte header: the schema's own page.
        DamagePage(journal, std::stol(leaf), one.leaf == "schema" ? 100 : 0);

        ChildProcess history({KELHOST_PATH, "history", "--journal", journal, "--csv"});
        EXPECT_EQ(ExitCode(history.Wait()), 65) << history.Transcript();
        EXPECT_GE(history.WaitForError(one.warning), 0) << history.Transcript();
        const std::vector<std::string> lines = history.OutputLines();
        std::vector<long> ids;
        for (std::size_t i = 1; i < lines.size(); ++i)
            ids.push_back(std::stol(lines[i].substr(0, lines[i].find(','))));
        if (one.leaf == "schema") {
            EXPECT_TRUE(ids.empty()) << history.Transcript();
            continue;
        }
        ASSERT_FALSE(ids.empty()) << history.Transcript();
        EXPECT_EQ(ids.front() == 1, one.firstRowRead) << ids.front();
        EXPECT_EQ(ids.back() == kRows, one.lastRowRead) << ids.back();
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) &&
                    std::adjacent_find(ids.begin(), ids.end()) == ids.end())
            << "each row once, in order";
        EXPECT_GT(ids.size(), static_cast<std::size_t>(kRows * 9 / 10)) << "one page's rows missing, no more";
        EXPECT_LT(ids.size(), static_cast<std::size_t>(kRows));
        // The aligned table lists the same rows.
        ChildProcess table({KELHOST_PATH, "history", "--journal", journal});
        EXPECT_EQ(ExitCode(table.Wait()), 65) << table.Transcript();
        EXPECT_EQ(table.OutputLines().size(), lines.size());
    }
}

} // namespace
} // namespace kelnf::test
