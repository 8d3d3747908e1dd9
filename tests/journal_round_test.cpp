// The journal as serve's output for a site, on real SQLite files: every row names its panel (a
// panel served alone by its port), and one round of looks at every panel is one transaction. A
// trigger on the file refuses a chosen row, as a full disk would refuse a commit, so what the
// writer put in one transaction shows as all there or none.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/journal/journal_output.h"
#include "kelhost/journal/journal_writer.h"
#include "support/eventually.h"
#include "support/journal_file.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

using std::chrono::milliseconds;

constexpr const char *kRefusedText = "refused by the trigger";

kelhost::JournalSettings Quick(const std::string &path) {
    kelhost::JournalSettings settings;
    settings.path = path;
    settings.retryPause = milliseconds(20);
    settings.busyTimeout = milliseconds(10);
    return settings;
}

// A record of the panel's feed, number `sequence`.
kelhost::FeedEntry Record(uint64_t sequence, const std::string &text) {
    kelhost::FeedEntry entry;
    entry.sequence = sequence;
    entry.time = "2026-12-12T16:00:00.000Z";
    entry.text = text;
    entry.record = "ALARM: FIRE " + text;
    entry.recordBytes = 85;
    return entry;
}

// A look at a fed panel with `count` records, numbered from 1; the one numbered `refused` (if
// any) carries the text the trigger refuses.
kelhost::PanelLook FedLook(const std::string &name, const std::string &port, uint64_t count, uint64_t refused = 0) {
    kelhost::PanelLook look;
    look.port = port;
    look.name = name;
    look.fed = true;
    for (uint64_t sequence = 1; sequence <= count; ++sequence)
        look.records.push_back(Record(sequence, sequence == refused ? kRefusedText : "alarm " + name));
    return look;
}

bool Written(kelhost::JournalWriter &writer, std::uint64_t rows) {
    return Eventually([&] {
        const kelhost::JournalWriter::Status status = writer.status();
        return status.waiting == 0 && status.written >= rows;
    });
}

TEST(JournalRound, EveryRowNamesItsPanelBySiteNameOrForAPanelServedAloneByItsPort) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    kelhost::JournalWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(Quick(path), error)) << error;
    std::vector<std::string> notices;
    kelhost::JournalOutput journaled(writer, [&notices](const std::string &text) { notices.push_back(text); });

    kelhost::PanelLook north = FedLook("north", "/dev/ttyUSB0", 1);
    north.linkNotices.push_back("link restored");
    kelhost::PanelLook south; // a driver without the feed: the image's changes
    south.port = "/dev/ttyUSB1";
    south.name = "south";
    south.after.points[12] = 0x0001;
    south.changes.push_back("point 012 0x0001 alarm (was 0x0000)");
    journaled.TakeRound({north, south});
    journaled.Take(FedLook("", "/dev/ttyUSB2", 1));
    writer.AddCommand("north", "/dev/ttyUSB0", "!A", 1, "modbus 127.0.0.1:40112", 0);
    writer.AddCommand("", "/dev/ttyUSB2", "!S", 1, "kelhost", 0);
    writer.AddLink("south", "/dev/ttyUSB1", false, "link silent");
    ASSERT_TRUE(Written(writer, 7));
    writer.Stop(milliseconds(1000));

    EXPECT_EQ(QueryJournal(path, "SELECT panel, port, kind, address FROM events ORDER BY id"),
              (Rows{{"north", "/dev/ttyUSB0", "record", "NULL"},
                    {"north", "/dev/ttyUSB0", "link", "NULL"},
                    {"south", "/dev/ttyUSB1", "change", "012"},
                    {"/dev/ttyUSB2", "/dev/ttyUSB2", "record", "NULL"},
                    {"north", "/dev/ttyUSB0", "command", "!A"},
                    {"/dev/ttyUSB2", "/dev/ttyUSB2", "command", "!S"},
                    {"south", "/dev/ttyUSB1", "link", "NULL"}}));
}

// The rows queue while another connection holds the lock, until the writer has failed to write,
// so its next batch is taken with them all waiting; then the trigger refuses one row, and what
// got committed is what went in the transactions before that row's.
TEST(JournalRound, ARoundOfLooksAtEveryPanelIsOneTransactionAndOnlyACallLargerThanABatchIsParted) {
    struct Case {
        const char *what;
        std::vector<std::vector<kelhost::PanelLook>> rounds;
        Rows committedWhileRefused; // panel and rows, by panel
        Rows committedAtLast;
    };
    const Case cases[] = {
        {"a round of two panels behind 700 rows: a batch may not take part of it",
         {{FedLook("east", "/dev/ttyUSB2", 700)},
          {FedLook("north", "/dev/ttyUSB0", 200), FedLook("south", "/dev/ttyUSB1", 200, 200)}},
         {{"east", "700"}},
         {{"east", "700"}, {"north", "200"}, {"south", "200"}}},
        {"rounds of two panels, each whole: the second refused",
         {{FedLook("north", "/dev/ttyUSB0", 300), FedLook("south", "/dev/ttyUSB1", 300)},
          {FedLook("north", "/dev/ttyUSB0", 300), FedLook("south", "/dev/ttyUSB1", 300, 1)}},
         {{"north", "300"}, {"south", "300"}},
         {{"north", "600"}, {"south", "600"}}},
        {"one look of 2500 rows goes in batches of 1000",
         {{FedLook("north", "/dev/ttyUSB0", 2500, 1500)}},
         {{"north", "1000"}},
         {{"north", "2500"}}},
    };
    const std::string perPanel = "SELECT panel, count(*) FROM events GROUP BY panel ORDER BY panel";
    for (const Case &one : cases) {
        SCOPED_TRACE(one.what);
        TemporaryFolder folder;
        const std::string path = folder.Path("events.db");
        kelhost::JournalWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(Quick(path), error)) << error;
        ASSERT_EQ(QueryJournal(path, std::string("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.text = '") +
                                         kRefusedText + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
                  Rows{});
        kelhost::JournalOutput journaled(writer, [](const std::string &) {});
        std::uint64_t rows = 0;
        {
            HeldWriteLock lock(path);
            ASSERT_TRUE(lock.held()) << lock.error();
            for (const std::vector<kelhost::PanelLook> &round : one.rounds) {
                journaled.TakeRound(round);
                for (const kelhost::PanelLook &look : round)
                    rows += look.records.size();
            }
            // Held until an attempt failed, so the next one takes its batch with every row queued.
            ASSERT_TRUE(Eventually([&] { return writer.status().lastError == "database is locked"; }))
                << writer.status().lastError;
        }
        // Refused: the writer keeps the refused transaction's rows and tries it again and again.
        ASSERT_TRUE(Eventually([&] { return writer.status().lastError == "refused"; })) << writer.status().lastError;
        EXPECT_EQ(QueryJournal(path, perPanel), one.committedWhileRefused);
        ASSERT_TRUE(Eventually([&] { return QueryJournal(path, "DROP TRIGGER refuse").empty(); }));
        ASSERT_TRUE(Written(writer, rows));
        writer.Stop(milliseconds(1000));
        EXPECT_EQ(QueryJournal(path, perPanel), one.committedAtLast);
        // In the order the looks were taken: each panel's records by number, round by round.
        EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events AS a JOIN events AS b ON b.id = a.id + 1 "
                                          "WHERE a.panel = b.panel AND b.sequence != a.sequence + 1 "
                                          "AND b.sequence != 1"),
                  "0");
    }
}

} // namespace
} // namespace kelnf::test
