// The event journal: what each Record call and each feed entry leaves in the file, rows written
// late with the time they were seen, several recorders at once, a journal opened again or made
// by an earlier kelhost (layouts 1 and 2, brought to this layout), old rows deleted in batches, and files
// that are not journals.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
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

constexpr const char *kPort = "/dev/serial/by-id/usb-panel-port0";

// The time now in the journal's form, from the test's own clock reading.
std::string UtcNow() {
    // One clock reading gives both the whole seconds and the milliseconds, so the two parts cannot
    // come from different seconds. gmtime_r keeps the text in UTC whatever TZ says. Fixed-width,
    // zero-padded fields make string order match time order, which the start and end bounds in the
    // first test depend on.
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // For a reading after the epoch, the remainder is 0 to 999. For example, 1,700,000,000,123 ms
    // gives 123, printed as ".123".
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. The result is 24
    // characters, well inside the 64-byte buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

// A local zone far from UTC, for the length of a test, so a local time cannot pass for UTC.
class FarFromUtc {
  public:
    // Saves TZ only when it is set, so the destructor can tell "put the old value back" from
    // "unset it again". tzset after setenv makes the C library read the new zone before any later
    // time conversion.
    FarFromUtc() {
        const char *zone = std::getenv("TZ");
        had_ = zone != nullptr;
        if (had_)
            old_ = zone;
        // In POSIX TZ syntax the offset sign is inverted, so "-05:30" puts local time five and a
        // half hours ahead of UTC. The half hour means even the minutes of a local stamp differ
        // from UTC.
        setenv("TZ", "KLT-05:30", 1);
        tzset();
    }
    // Restores TZ to exactly what it was before the test, including its absence, then calls tzset
    // again so the restored zone takes effect.
    ~FarFromUtc() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Separates an unset TZ from one set to an empty value; only the set case is restored with
    // setenv.
    bool had_ = false;
    std::string old_;
};

// Each changed word of a RecordChanges call becomes one row. The expected order shows points
// first, in index order (7, 45, 123, 999), then troubles, then the summary as "!G" and the reset
// as "!R". Values are stored in decimal: 0x0400 reads back as 1024.
TEST(EventJournal, EachChangeCommandAndLinkStateIsARowWithItsAddressValuesBitNamesAndUtcTime) {
    FarFromUtc zone;
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    kelhost::EventJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;

    kelhost::ImageSnapshot before, after;
    // Equal before and after, so point 0 must not appear among the rows.
    before.points[0] = after.points[0] = 0x0001; // unchanged: no row
    after.points[45] = 0x0001;
    before.points[123] = 0x0002;
    after.points[123] = 0x0042;
    // One look can both set and clear bits on one word: 4 to 1024 is expected as "set: pre-alarm;
    // cleared: trouble".
    before.points[7] = 0x0004;
    after.points[7] = 0x0400;
    // 0x0021 (33) falling to 0 is expected as "cleared: alarm, alarm ack", with "clear" as its
    // text.
    before.points[999] = 0x0021;
    after.troubles[5] = 0x0001;
    after.summary = 0x01;
    after.reset = 1;
    // Taken before the first Record call and again after the last, so every UTC stamp must sort
    // between the two. With the zone at +5:30, a local stamp would sort outside the range.
    const std::string start = UtcNow();
    ASSERT_TRUE(journal.RecordChanges(kPort, before, after)) << journal.LastError();
    // Equal snapshots must still succeed, yet add no row; the expected list has nothing for this
    // call.
    ASSERT_TRUE(journal.RecordChanges(kPort, after, after)) << "nothing changed: nothing to record";
    // The last argument is the result code: 0 reads back as "done" and 2 as "failed". A command
    // without a named action, such as "!C", is described as "write 0 to !C".
    ASSERT_TRUE(journal.RecordCommand(kPort, "!A", 1, "modbus 127.0.0.1:40112", 0)) << journal.LastError();
    ASSERT_TRUE(journal.RecordCommand(kPort, "!R", 1, "kelhost", 2)) << journal.LastError();
    ASSERT_TRUE(journal.RecordCommand(kPort, "!C", 0, "modbus 127.0.0.1:40112", 0)) << journal.LastError();
    // A link row stores the state change as old and new values: silent is 1 to 0, restored is 0 to
    // 1.
    ASSERT_TRUE(journal.RecordLink(kPort, false, "link silent: no poll or record for 5.0 s")) << journal.LastError();
    ASSERT_TRUE(journal.RecordLink(kPort, true, "link restored")) << journal.LastError();
    const std::string end = UtcNow();

    // "NULL" marks a column that the row's kind leaves empty.
    const Rows expected = {
        {"change", "007", "4", "1024", "set: pre-alarm; cleared: trouble", "NULL", "NULL", "pre-alarm"},
        {"change", "045", "0", "1", "set: alarm", "NULL", "NULL", "alarm"},
        {"change", "123", "2", "66", "set: monitor alarm ack", "NULL", "NULL", "monitor alarm, monitor alarm ack"},
        {"change", "999", "33", "0", "cleared: alarm, alarm ack", "NULL", "NULL", "clear"},
        {"change", "T05", "0", "1", "set: trouble", "NULL", "NULL", "trouble"},
        {"change", "!G", "0", "1", "set: alarm", "NULL", "NULL", "alarm"},
        {"change", "!R", "0", "1", "set: system reset", "NULL", "NULL", "system reset"},
        {"command", "!A", "NULL", "1", "NULL", "modbus 127.0.0.1:40112", "0", "acknowledge (~L): done"},
        {"command", "!R", "NULL", "1", "NULL", "kelhost", "2", "reset (~N): failed"},
        {"command", "!C", "NULL", "0", "NULL", "modbus 127.0.0.1:40112", "0", "write 0 to !C: done"},
        {"link", "NULL", "1", "0", "NULL", "NULL", "NULL", "link silent: no poll or record for 5.0 s"},
        {"link", "NULL", "0", "1", "NULL", "NULL", "NULL", "link restored"},
    };
    // ORDER BY id is the order the rows were written, so this also checks the row order of each
    // call.
    EXPECT_EQ(QueryJournal(path, "SELECT kind, address, old_value, new_value, bits, source, result, text "
                                 "FROM events ORDER BY id"),
              expected);

    const Rows stamps = QueryJournal(path, "SELECT time, port FROM events ORDER BY id");
    ASSERT_EQ(stamps.size(), expected.size());
    // Requires exactly three digits of milliseconds and the trailing Z, not just any ISO time.
    const std::regex utcWithMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (const std::vector<std::string> &stamp : stamps) {
        EXPECT_TRUE(std::regex_match(stamp[0], utcWithMillis)) << stamp[0];
        EXPECT_LE(start, stamp[0]) << "recorded in UTC, not the local zone";
        EXPECT_LE(stamp[0], end) << "recorded in UTC, not the local zone";
        EXPECT_EQ(stamp[1], kPort);
    }
    // The first seven rows come from one RecordChanges call. They all carry the stamp of the
    // first, so a call takes one clock reading for all its rows.
    for (std::size_t i = 1; i < 7; ++i)
        EXPECT_EQ(stamps[i][0], stamps[0][0]) << "the rows of one look share its time";
}

// Two threads share one EventJournal object, and a third thread writes through a second object on
// the same file. No row may be lost, each source's rows must stay in call order, and each
// RecordChanges call's rows must stay together.
TEST(EventJournal, RecordersOnSeveralThreadsAndConnectionsAtOnceLoseNothing) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    kelhost::EventJournal shared, second; // two threads on one; a second connection, as another process
    std::string error;
    ASSERT_TRUE(shared.Open(path, error)) << error;
    ASSERT_TRUE(second.Open(path, error)) << error;

    // Each command thread writes 100 rows and the change thread 300: a point, a trouble and the
    // summary per call.
    constexpr int kCalls = 100;
    std::vector<std::thread> recorders;
    for (const char *source : {"thread a", "thread b"})
        recorders.emplace_back([&shared, source] {
            // new_value carries the loop counter, so reading a source's rows back by id shows
            // whether they kept their call order.
            for (int i = 0; i < kCalls; ++i)
                EXPECT_TRUE(shared.RecordCommand(kPort, "!A", static_cast<uint16_t>(i), source, 0))
                    << shared.LastError();
        });
    recorders.emplace_back([&second] {
        kelhost::ImageSnapshot before, after;
        for (int i = 0; i < kCalls; ++i) {
            // Because before becomes after at the end of each pass, each call changes only point i
            // and trouble i. The summary alternates 1, 2, 1, 2 (1 + i % 2), so it changes on every
            // call too: exactly three rows each time.
            after.points[static_cast<std::size_t>(i)] = 0x0001;
            after.troubles[static_cast<std::size_t>(i)] = 0x0001;
            after.summary = static_cast<uint8_t>(1 + i % 2);
            EXPECT_TRUE(second.RecordChanges(kPort, before, after)) << second.LastError();
            before = after;
        }
    });
    for (std::thread &recorder : recorders)
        recorder.join();

    for (const char *source : {"thread a", "thread b"}) {
        // The source is pasted into the SQL text; both sources are fixed strings without quotes.
        Rows values = QueryJournal(path, std::string("SELECT new_value FROM events WHERE source = '") + source +
                                             "' ORDER BY id");
        ASSERT_EQ(values.size(), static_cast<std::size_t>(kCalls)) << source;
        for (int i = 0; i < kCalls; ++i)
            EXPECT_EQ(values[static_cast<std::size_t>(i)][0], std::to_string(i)) << source;
    }
    // Each RecordChanges is one transaction: its three rows are next to each other.
    Rows changes = QueryJournal(path, "SELECT id, address, time FROM events WHERE kind = 'change' ORDER BY id");
    // 3 * kCalls = 300 change rows, with no command row among them.
    ASSERT_EQ(changes.size(), static_cast<std::size_t>(3 * kCalls));
    for (std::size_t call = 0; call < static_cast<std::size_t>(kCalls); ++call) {
        const std::vector<std::string> &point = changes[3 * call], &trouble = changes[3 * call + 1],
                                       &summary = changes[3 * call + 2];
        EXPECT_EQ(point[1], kelhost::PointAddress(call));
        EXPECT_EQ(trouble[1], kelhost::TroubleAddress(call));
        EXPECT_EQ(summary[1], "!G");
        // Consecutive ids, point then trouble then summary, show that no row from the other
        // connection landed inside one call's transaction.
        EXPECT_EQ(std::stoll(trouble[0]), std::stoll(point[0]) + 1) << "call " << call << " was split";
        EXPECT_EQ(std::stoll(summary[0]), std::stoll(point[0]) + 2) << "call " << call << " was split";
        // Point and summary of one call share a time, as in the single-thread test.
        EXPECT_EQ(summary[2], point[2]);
    }
    // A last check that concurrent writers left the file intact.
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA integrity_check"), "ok");
}

// Reopening must append and leave the schema alone. The sqlite_master snapshot taken between the
// two opens must match the one taken after the second.
TEST(EventJournal, AJournalOpenedAgainKeepsItsRowsLayoutAndWalMode) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    std::string error;
    {
        kelhost::EventJournal journal;
        ASSERT_TRUE(journal.Open(path, error)) << error;
        ASSERT_TRUE(journal.RecordLink(kPort, false, "link silent"));
    }
    const Rows layout = QueryJournal(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
    {
        kelhost::EventJournal journal;
        ASSERT_TRUE(journal.Open(path, error)) << error;
        ASSERT_TRUE(journal.RecordLink(kPort, true, "link restored"));
    }
    // Ids run on from the first session: the second session's row is 2.
    EXPECT_EQ(QueryJournal(path, "SELECT id, kind, text FROM events ORDER BY id"),
              (Rows{{"1", "link", "link silent"}, {"2", "link", "link restored"}}));
    EXPECT_EQ(QueryJournal(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), layout);
    EXPECT_EQ(layout.size(), 5u) << "the events table, its three indexes and the words table";
    // 4 is the current layout number; the refusal test names layouts 1 to 4 as known.
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA user_version"), "4");
    // The file's application_id; the refusal test shows a file with another value being refused.
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA application_id"), "1262832714");
    // WAL mode is kept in the file itself, so it must still read "wal" after both connections have
    // closed.
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA journal_mode"), "wal");
}

// These overloads take the time as their first argument and store it unchanged, rather than
// reading the clock.
TEST(EventJournal, RowsWrittenLateKeepTheTimeTheCallerSawThemAtAndABatchIsOneTransaction) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    kelhost::EventJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;

    kelhost::ImageSnapshot before, after;
    after.points[45] = 0x0001;
    after.summary = 0x01;
    // Both rows of this call carry the given time, including its .125 milliseconds.
    ASSERT_TRUE(journal.RecordChanges("2026-12-12T16:00:00.125Z", kPort, before, after)) << journal.LastError();
    ASSERT_TRUE(journal.RecordCommand("2026-12-12T16:00:01.000Z", kPort, "!A", 1, "kelhost", 0));
    ASSERT_TRUE(journal.RecordLink("2026-12-12T16:00:02.500Z", kPort, false, "link silent"));
    // The three rows go through Write as one batch. RowsNotKeptRow takes its row time from the
    // first seen time and puts the count of 17 in new_value. NewFileRow with an empty port stores
    // an empty string, not NULL.
    std::vector<kelhost::JournalRow> batch = {
        kelhost::CommandRow("2026-12-12T16:00:03.000Z", kPort, "!S", 1, "kelhost", 0),
        kelhost::RowsNotKeptRow(kPort, 17, "2026-12-12T16:00:04.000Z", "2026-12-12T16:00:05.000Z", 100000),
        kelhost::NewFileRow("2026-12-12T16:00:06.000Z", "", path),
    };
    ASSERT_TRUE(journal.Write(batch)) << journal.LastError();
    EXPECT_EQ(QueryJournal(path, "SELECT time, port, kind, address, new_value, source, text FROM events ORDER BY id"),
              (Rows{
                  {"2026-12-12T16:00:00.125Z", kPort, "change", "045", "1", "NULL", "alarm"},
                  {"2026-12-12T16:00:00.125Z", kPort, "change", "!G", "1", "NULL", "alarm"},
                  {"2026-12-12T16:00:01.000Z", kPort, "command", "!A", "1", "kelhost", "acknowledge (~L): done"},
                  {"2026-12-12T16:00:02.500Z", kPort, "link", "NULL", "0", "NULL", "link silent"},
                  {"2026-12-12T16:00:03.000Z", kPort, "command", "!S", "1", "kelhost", "silence (~M): done"},
                  {"2026-12-12T16:00:04.000Z", kPort, "journal", "NULL", "17", "kelhost",
                   "17 rows not kept, seen from 2026-12-12T16:00:04.000Z to 2026-12-12T16:00:05.000Z: 100000 rows "
                   "were waiting for the database already"},
                  {"2026-12-12T16:00:06.000Z", "", "journal", "NULL", "NULL", "kelhost",
                   "a new journal: the file at " + path +
                       " was deleted or replaced while kelhost wrote to it; rows before this one are not here"},
              }));

    // A batch the database refuses half way is not kept at all: here its second row breaks the
    // table's NOT NULL on time.
    std::vector<kelhost::JournalRow> broken = {
        kelhost::CommandRow("2026-12-12T16:00:07.000Z", kPort, "!A", 1, "kelhost", 0),
        kelhost::CommandRow("", kPort, "!A", 1, "kelhost", 0),
    };
    // The first row is valid and the second's empty time reaches the table as NULL. Because Write
    // refuses the whole batch, the count stays at 7: the first row is rolled back too.
    EXPECT_FALSE(journal.Write(broken));
    // LastError gives SQLite's own constraint message, as it is.
    EXPECT_EQ(journal.LastError(), "NOT NULL constraint failed: events.time");
    EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events"), "7");
}

// DeleteRowsBefore removes at most the given number of rows with a time strictly before the
// cutoff, oldest time first, and reports how many it removed. A row stamped exactly at the cutoff
// survives.
TEST(EventJournal, OldRowsAreDeletedABatchAtATimeOldestFirstAndNewerOnesAreKept) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    kelhost::EventJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;
    std::vector<kelhost::JournalRow> rows;
    // Rows are written newest first, so deleting in id order would remove the wrong rows; only
    // time order gives the expected oldest-left stamps.
    for (int i = 0; i < 1200; ++i) { // the oldest last, so id order is not time order
        char time[32];
        // Row i gets second 1199 - i of the first twenty minutes. For example, i = 0 is 00:19:59
        // and i = 1199 is 00:00:00.
        std::snprintf(time, sizeof time, "2026-01-01T00:%02d:%02d.000Z", (1199 - i) / 60, (1199 - i) % 60);
        rows.push_back(kelhost::CommandRow(time, kPort, "!A", static_cast<uint16_t>(i), "kelhost", 0));
    }
    // One row well after the cutoff and one exactly at it; neither may ever be deleted.
    rows.push_back(kelhost::CommandRow("2026-06-01T00:00:00.000Z", kPort, "!S", 1, "kelhost", 0));
    rows.push_back(kelhost::CommandRow("2026-01-02T00:00:00.000Z", kPort, "!S", 2, "kelhost", 0));
    ASSERT_TRUE(journal.Write(rows)) << journal.LastError();

    struct Step {
        int deleted;
        const char *left;
        const char *oldestLeft;
    };
    // 1202 rows go to 702, then 202, then 2. The oldest left moves from second 500 (00:08:20) to
    // second 1000 (00:16:40), and then to the cutoff row. The fourth call finds nothing and
    // reports 0.
    const Step steps[] = {
        {500, "702", "2026-01-01T00:08:20.000Z"},
        {500, "202", "2026-01-01T00:16:40.000Z"},
        {200, "2", "2026-01-02T00:00:00.000Z"},
        {0, "2", "2026-01-02T00:00:00.000Z"},
    };
    for (const Step &step : steps) {
        // Starts at -1, so a call that never sets the count fails the comparison.
        int deleted = -1;
        ASSERT_TRUE(journal.DeleteRowsBefore("2026-01-02T00:00:00.000Z", 500, deleted)) << journal.LastError();
        EXPECT_EQ(deleted, step.deleted);
        EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events"), step.left);
        EXPECT_EQ(QueryJournalValue(path, "SELECT min(time) FROM events"), step.oldestLeft);
    }
    // Only the two later rows are left, and still in their written order.
    EXPECT_EQ(QueryJournal(path, "SELECT address, new_value FROM events ORDER BY id"),
              (Rows{{"!S", "1"}, {"!S", "2"}}));
}

// The rows of the panel's feed, one of each kind, as the feed reader makes them.
std::vector<kelhost::FeedEntry> FeedOfEveryKind() {
    using Kind = kelhost::FeedEntry::Kind;
    // The fields are in FeedEntry's declared order. From the rows the feed test expects: sequence,
    // lost count, time, text, raw record, address, old and new value, two flags and a byte length.
    // The first flag shows as "image cleared" and the second as "R set". The last sequence, 48, is
    // four on from the lost entry's 44, matching its count of 4.
    std::vector<kelhost::FeedEntry> entries(5);
    entries[0] = {Kind::Record, 41, 0, "2026-12-12T16:00:10.000Z", "alarm 045 Stair 2 level 3",
                  "ALARM: FIRE 045 Stair 2 level 3", "045", 0x0000, 0x0001, false, false, 85};
    entries[1] = {Kind::Variant, 42, 0, "2026-12-12T16:00:10.100Z", "a variant record (not interpreted)",
                  "\\x07VARIANT", "", 0, 0, false, false, 85};
    entries[2] = {Kind::Cut, 43, 0, "2026-12-12T16:00:10.200Z", "a record cut after 52 of 85 bytes", "TROUBL",
                  "", 0, 0, false, false, 52};
    entries[3] = {Kind::Lost, 44, 4, "2026-12-12T16:00:10.300Z", "4 records lost: the host fell behind", "", "",
                  0, 0, false, false, 0};
    entries[4] = {Kind::Record, 48, 0, "2026-12-12T16:00:10.400Z", "system reset all systems normal",
                  "SYSTEM RESET ALL SYSTEMS NORMAL", "", 0, 0, true, true, 85};
    return entries;
}

// Each entry gets the same fallback time. An entry with an empty time of its own takes it, as the
// last row of the feed test shows.
std::vector<kelhost::JournalRow> FeedRows(const std::vector<kelhost::FeedEntry> &entries) {
    std::vector<kelhost::JournalRow> rows;
    for (const kelhost::FeedEntry &entry : entries)
        rows.push_back(kelhost::FeedRow(kPort, entry, "2026-12-12T16:59:59.000Z"));
    return rows;
}

// Layout 1's two forms (its check on `kind` without 'journal' and with it), each with rows of
// every kind and a view a reader made on the table, opened by a recorder.
TEST(EventJournal, AJournalOfLayoutOneIsBroughtToThisLayoutInPlaceKeepingEveryRowAndId) {
    // Runs the whole upgrade check once for each of layout one's two forms.
    for (const bool journalKind : {false, true}) {
        SCOPED_TRACE(journalKind ? "with the journal kind" : "without the journal kind");
        TemporaryFolder folder;
        const std::string path = folder.Path("events.db");
        // The old file is made with a view that reads the events table, so the upgrade has to keep
        // such views working. The single row back is the journal mode, wal.
        ASSERT_EQ(QueryJournal(path, LayoutOneJournalSql(journalKind) +
                                         "CREATE VIEW alarms AS SELECT id, address FROM events WHERE bits = "
                                         "'set: alarm';"),
                  (Rows{{"wal"}}));
        const Rows before = QueryJournal(path, kLayoutOneColumns);
        // The form with the journal kind holds one more row: 5 against 4.
        ASSERT_EQ(before.size(), journalKind ? 5u : 4u);

        kelhost::EventJournal journal;
        std::string error;
        ASSERT_TRUE(journal.Open(path, error)) << error;
        ASSERT_TRUE(journal.Write(FeedRows(FeedOfEveryKind()))) << journal.LastError();
        journal.Close();

        // The LIMIT keeps the five new rows out, so only the old rows are compared, through layout
        // one's own columns.
        EXPECT_EQ(QueryJournal(path, kLayoutOneColumns + std::string(" LIMIT ") + std::to_string(before.size())),
                  before);
        // The first new id is 11 or 10 although only 5 or 4 rows were kept. New ids follow the
        // highest old id, not the row count.
        const std::string first = journalKind ? "11" : "10"; // the rows added follow the last kept id
        EXPECT_EQ(QueryJournal(path, "SELECT id, kind, sequence FROM events WHERE sequence IS NOT NULL ORDER BY id"),
                  (Rows{{first, "record", "41"},
                        {std::to_string(std::stoi(first) + 1), "variant", "42"},
                        {std::to_string(std::stoi(first) + 2), "cut", "43"},
                        {std::to_string(std::stoi(first) + 3), "lost", "44"},
                        {std::to_string(std::stoi(first) + 4), "record", "48"}}));
        // Old rows have neither a sequence nor a raw record after the upgrade; only the new feed
        // rows have sequences.
        EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events WHERE sequence IS NULL AND record IS NULL"),
                  std::to_string(before.size()));
        // Every row, old and new, must end up with a panel equal to its port, because none of
        // these rows names a site.
        EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events WHERE panel = port"),
                  std::to_string(before.size() + 5))
            << "rows from before, and a recorder's rows without a site, are named by their port";
        EXPECT_EQ(QueryJournalValue(path, "PRAGMA user_version"), "4");
        EXPECT_EQ(QueryJournalValue(path, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(QueryJournalValue(path, "PRAGMA journal_mode"), "wal");
        // The view still returns the old alarm rows (ids 2 and 3) and the new feed record for 045,
        // whose bits are also "set: alarm".
        EXPECT_EQ(QueryJournal(path, "SELECT * FROM alarms ORDER BY id"),
                  (Rows{{"2", "045"}, {"3", "!G"}, {first, "045"}}))
            << "a reader's view on the table still reads it";
        // Still a check: a kind nobody writes is refused.
        EXPECT_EQ(QueryJournalValue(path, "INSERT INTO events (time, port, kind) VALUES ('t', 'p', 'other')")
                      .rfind("error: CHECK constraint failed", 0),
                  0u);
        // The layout as a new journal has it, to the text: the two are one layout.
        const std::string fresh = folder.Path("fresh.db");
        // The same object opens a fresh file after Close. Views are left out of the comparison
        // because only the upgraded file has one.
        ASSERT_TRUE(journal.Open(fresh, error)) << error;
        journal.Close();
        const char *layout = "SELECT type, name, sql FROM sqlite_master WHERE type != 'view' ORDER BY name";
        EXPECT_EQ(QueryJournal(fresh, layout), QueryJournal(path, layout));
        EXPECT_EQ(QueryJournal(fresh, layout).size(), 5u) << "the events table, its three indexes and the words table";

        // Opened again: nothing more to do, nothing changed.
        const Rows all = QueryJournal(path, "SELECT * FROM events ORDER BY id");
        // A second open of an upgraded file must leave every row and column exactly as it was.
        ASSERT_TRUE(journal.Open(path, error)) << error;
        journal.Close();
        EXPECT_EQ(QueryJournal(path, "SELECT * FROM events ORDER BY id"), all);
    }
}

// A site's journal of layout 2, two panels' ports in it and a view on the table, opened by a
// recorder: the panel's column comes by ALTER TABLE, each row from before named by its port.
TEST(EventJournal, AJournalOfLayoutTwoGetsThePanelColumnInPlaceEachOldRowNamedByItsPort) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    // A layout-two file with rows from two ports and a view on the table; the single row back is
    // the journal mode, wal.
    ASSERT_EQ(QueryJournal(path, LayoutTwoJournalSql() + "CREATE VIEW alarms AS SELECT id, port FROM events WHERE "
                                                          "bits = 'set: alarm';"),
              (Rows{{"wal"}}));
    const Rows before = QueryJournal(path, kLayoutTwoColumns);
    ASSERT_EQ(before.size(), 4u);

    kelhost::EventJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;
    // Setting panel on the row overrides the port-named default: this row keeps "boiler-house",
    // while the old rows copy their port.
    kelhost::JournalRow named = kelhost::CommandRow("2026-12-12T16:00:03.000Z", "/dev/ttyUSB1", "!S", 1, "kelhost", 0);
    named.panel = "boiler-house";
    ASSERT_TRUE(journal.Write({named})) << journal.LastError();
    journal.Close();

    // LIMIT 4 keeps the new row out, so the old rows are compared through layout two's columns.
    EXPECT_EQ(QueryJournal(path, kLayoutTwoColumns + std::string(" LIMIT 4")), before);
    // The old ids keep their gap (3, 4, 6, 7), and the new row takes 8, after the highest.
    EXPECT_EQ(QueryJournal(path, "SELECT id, port, panel FROM events ORDER BY id"),
              (Rows{{"3", "/dev/ttyUSB0", "/dev/ttyUSB0"},
                    {"4", "/dev/ttyUSB1", "/dev/ttyUSB1"},
                    {"6", "/dev/ttyUSB1", "/dev/ttyUSB1"},
                    {"7", "/dev/ttyUSB0", "/dev/ttyUSB0"},
                    {"8", "/dev/ttyUSB1", "boiler-house"}}));
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA user_version"), "4");
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA journal_mode"), "wal");
    // The view sees only the two old alarm rows; the new row is a command, not a "set: alarm"
    // change.
    EXPECT_EQ(QueryJournal(path, "SELECT * FROM alarms ORDER BY id"),
              (Rows{{"3", "/dev/ttyUSB0"}, {"4", "/dev/ttyUSB1"}}));
    // The layout as a new journal has it, to the text.
    const std::string fresh = folder.Path("fresh.db");
    ASSERT_TRUE(journal.Open(fresh, error)) << error;
    journal.Close();
    const char *layout = "SELECT type, name, sql FROM sqlite_master WHERE type != 'view' ORDER BY name";
    EXPECT_EQ(QueryJournal(fresh, layout), QueryJournal(path, layout));
}

// A journal of layout 3 (events with panels, no words) gets the words table, empty: what stood
// before it is not known. Words then go and come with the rows that changed them.
TEST(EventJournal, AJournalOfLayoutThreeGetsAnEmptyWordsTableAndKeepsWordsWithTheirRows) {
    // Layout 3 is made by taking a fresh journal, dropping its words table and setting
    // user_version to 3. Opening it must add an empty words table and keep the events.
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    std::string error;
    {
        kelhost::EventJournal journal;
        ASSERT_TRUE(journal.Open(path, error)) << error;
        ASSERT_TRUE(journal.RecordLink(kPort, false, "link silent"));
    }
    // An empty result means the script ran; errors come back as a row, as the CHECK test shows.
    ASSERT_TRUE(QueryJournal(path, "DROP TABLE words; PRAGMA user_version = 3").empty());
    kelhost::EventJournal journal;
    ASSERT_TRUE(journal.Open(path, error)) << error;
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA user_version"), "4");
    EXPECT_EQ(QueryJournal(path, "SELECT count(*) FROM words"), (Rows{{"0"}}));
    EXPECT_EQ(QueryJournal(path, "SELECT id, kind FROM events"), (Rows{{"1", "link"}}));

    using kelhost::WordRow;
    // A word row with a non-zero value sets the word for its panel and address. An empty text
    // reads back as NULL.
    ASSERT_TRUE(journal.Write({WordRow("2026-12-13T10:00:00.000Z", kPort, "045", 2, "alarm 045 Stair 2"),
                               WordRow("2026-12-13T10:00:01.000Z", kPort, "T05", 1, "")}));
    // A value of 0 removes the word for 045 instead of storing 0, so only T05 is left.
    ASSERT_TRUE(journal.Write({WordRow("2026-12-13T10:00:02.000Z", kPort, "045", 0, "")}));
    EXPECT_EQ(QueryJournal(path, "SELECT panel, address, value, text, time FROM words"),
              (Rows{{kPort, "T05", "1", "NULL", "2026-12-13T10:00:01.000Z"}}));
    // No address: every word of the panel goes ("ALL SYSTEMS NORMAL").
    ASSERT_TRUE(journal.Write({WordRow("2026-12-13T10:00:03.000Z", kPort, "", 0, "")}));
    EXPECT_EQ(QueryJournal(path, "SELECT count(*) FROM words"), (Rows{{"0"}}));
    // Word rows go only to the words table; the events table still holds its one link row.
    EXPECT_EQ(QueryJournal(path, "SELECT count(*) FROM events"), (Rows{{"1"}})) << "a word is not an event";
}

// Within one Write, the rows for a word are applied in order, so the last one decides. A clear
// without an address removes only that panel's words, including ones set earlier in the same
// batch.
TEST(EventJournal, OneTransactionLeavesEachWordAtItsLastValueWhateverCameBeforeIt) {
    using kelhost::WordRow;
    const std::string t = "2026-12-13T10:00:00.000Z";
    struct Case {
        const char *what;
        std::vector<kelhost::JournalRow> rows;
        Rows words; // address, value
    };
    // In the last case, the remaining 045 belongs to the panel "other"; kPort's own 045 was
    // cleared.
    const std::vector<Case> cases = {
        {"set, then cleared", {WordRow(t, kPort, "045", 2, ""), WordRow(t, kPort, "045", 0, "")}, {}},
        {"cleared, then set",
         {WordRow(t, kPort, "045", 0, ""), WordRow(t, kPort, "045", 3, "")},
         {{"045", "3"}}},
        {"set twice", {WordRow(t, kPort, "045", 2, ""), WordRow(t, kPort, "045", 1, "")}, {{"045", "1"}}},
        {"every word gone, then one set",
         {WordRow(t, kPort, "045", 2, ""), WordRow(t, kPort, "T05", 1, ""), WordRow(t, kPort, "", 0, ""),
          WordRow(t, kPort, "046", 2, "")},
         {{"046", "2"}}},
        {"another panel's words stay",
         {WordRow(t, "other", "045", 2, ""), WordRow(t, kPort, "045", 2, ""), WordRow(t, kPort, "", 0, "")},
         {{"045", "2"}}},
    };
    for (const Case &c : cases) {
        TemporaryFolder folder;
        const std::string path = folder.Path("events.db");
        std::string error;
        kelhost::EventJournal journal;
        ASSERT_TRUE(journal.Open(path, error)) << error;
        ASSERT_TRUE(journal.Write(c.rows)) << c.what;
        EXPECT_EQ(QueryJournal(path, "SELECT address, value FROM words ORDER BY panel, address"), c.words)
            << c.what;
    }
}

// Another connection holds the write lock, so the upgrade cannot start. The layout number, the
// rows, the schema and the integrity check must all stay as they were.
TEST(EventJournal, AnUpgradeThatCannotBeDoneLeavesTheEarlierJournalAsItWas) {
    struct Case {
        std::string sql;
        const char *layout;
    };
    const Case cases[] = {{LayoutOneJournalSql(true), "1"}, {LayoutTwoJournalSql(), "2"}};
    for (const Case &one : cases) {
        SCOPED_TRACE(std::string("layout ") + one.layout);
        TemporaryFolder folder;
        const std::string path = folder.Path("events.db");
        ASSERT_EQ(QueryJournal(path, one.sql), (Rows{{"wal"}}));
        const Rows before = QueryJournal(path, "SELECT * FROM events ORDER BY id");
        const Rows schema = QueryJournal(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
        {
            // Holds the file's write lock until the end of this block. Open runs while it is held.
            HeldWriteLock lock(path);
            ASSERT_TRUE(lock.held()) << lock.error();
            kelhost::EventJournal journal;
            std::string error;
            // The third argument bounds how long Open waits for the lock; 10 ms keeps the failure
            // quick.
            EXPECT_FALSE(journal.Open(path, error, std::chrono::milliseconds(10)));
            // The error names the path and the target layout, followed by SQLite's own message.
            EXPECT_EQ(error, path + " cannot be brought to layout 4: database is locked");
        }
        EXPECT_EQ(QueryJournalValue(path, "PRAGMA user_version"), one.layout);
        EXPECT_EQ(QueryJournal(path, "SELECT * FROM events ORDER BY id"), before);
        EXPECT_EQ(QueryJournal(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
        EXPECT_EQ(QueryJournalValue(path, "PRAGMA integrity_check"), "ok");
    }
}

// Adds three records to the five of FeedOfEveryKind, to show bits set, bits cleared and a record
// with no time.
TEST(EventJournal, EachFeedEntryIsARowWithItsKindSequenceTimeTextRecordAndEffect) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    kelhost::EventJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;
    using Kind = kelhost::FeedEntry::Kind;
    std::vector<kelhost::FeedEntry> entries = FeedOfEveryKind();
    entries.push_back({Kind::Record, 49, 0, "2026-12-12T16:00:10.500Z", "trouble acknowledged T05 Charger",
                       "ACK TROUBLE T05 Charger", "T05", 0x0001, 0x0003, false, false, 85});
    entries.push_back({Kind::Record, 50, 0, "2026-12-12T16:00:10.600Z", "alarm cleared 045 Stair 2 level 3",
                       "CLEAR ALARM 045 Stair 2 level 3", "045", 0x0405, 0x0404, false, false, 85});
    // No time of its own, so the row takes FeedRows' fallback stamp. With only the second flag
    // set, its bits read "R set".
    entries.push_back({Kind::Record, 51, 0, "", "system reset", "SYSTEM RESET", "", 0, 0, false, true, 85});
    ASSERT_TRUE(journal.Write(FeedRows(entries))) << journal.LastError();

    // A lost entry stores its count in new_value and has no record. Variant and cut rows keep
    // their raw bytes but no address, values or bits.
    EXPECT_EQ(
        QueryJournal(path, "SELECT time, port, kind, sequence, address, old_value, new_value, bits, source, result, "
                           "text, record FROM events ORDER BY id"),
        (Rows{
            {"2026-12-12T16:00:10.000Z", kPort, "record", "41", "045", "0", "1", "set: alarm", "NULL", "NULL",
             "alarm 045 Stair 2 level 3", "ALARM: FIRE 045 Stair 2 level 3"},
            {"2026-12-12T16:00:10.100Z", kPort, "variant", "42", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
             "a variant record (not interpreted)", "\\x07VARIANT"},
            {"2026-12-12T16:00:10.200Z", kPort, "cut", "43", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL",
             "a record cut after 52 of 85 bytes", "TROUBL"},
            {"2026-12-12T16:00:10.300Z", kPort, "lost", "44", "NULL", "NULL", "4", "NULL", "NULL", "NULL",
             "4 records lost: the host fell behind", "NULL"},
            {"2026-12-12T16:00:10.400Z", kPort, "record", "48", "NULL", "NULL", "NULL", "image cleared; R set", "NULL",
             "NULL", "system reset all systems normal", "SYSTEM RESET ALL SYSTEMS NORMAL"},
            {"2026-12-12T16:00:10.500Z", kPort, "record", "49", "T05", "1", "3", "set: acknowledged", "NULL", "NULL",
             "trouble acknowledged T05 Charger", "ACK TROUBLE T05 Charger"},
            {"2026-12-12T16:00:10.600Z", kPort, "record", "50", "045", "1029", "1028", "cleared: alarm", "NULL",
             "NULL", "alarm cleared 045 Stair 2 level 3", "CLEAR ALARM 045 Stair 2 level 3"},
            {"2026-12-12T16:59:59.000Z", kPort, "record", "51", "NULL", "NULL", "NULL", "R set", "NULL", "NULL",
             "system reset", "SYSTEM RESET"},
        }));
}

// Wait returning -1 means waiting failed. WIFEXITED rules out death by a signal before the exit
// code is compared.
bool ExitedWith(int status, int code) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Each file is made, its bytes are saved, and then both Open and the history command must refuse
// it with the same reason. Afterwards the bytes must be unchanged and no -wal file may exist
// beside it.
TEST(EventJournal, FilesThatAreNotJournalsAreRefusedByTheRecorderAndByHistoryAndLeftAsTheyWere) {
    TemporaryFolder folder;
    struct Case {
        const char *name;
        const char *sql; // makes the file with SQLite; none: `text` is written as it is
        const char *text;
        const char *reason;
    };
    // The cases are plain text, an SQLite file without the journal's application_id, one with a
    // different application_id, and a marked journal at user_version 5, above the known 1 to 4.
    const Case cases[] = {
        {"notes.txt", nullptr, "alarm on 045 at 16:00\n", "is not a kelhost journal: not an SQLite database"},
        {"other.db", "CREATE TABLE events (id INTEGER PRIMARY KEY, time TEXT)", nullptr,
         "is not a kelhost journal: an SQLite database of another kind"},
        {"marked.db", "PRAGMA application_id = 42", nullptr,
         "is not a kelhost journal: an SQLite database of another kind"},
        {"newer.db", "PRAGMA application_id = 1262832714; PRAGMA user_version = 5; CREATE TABLE events (id)", nullptr,
         "is a kelhost journal of layout 5; this kelhost knows layouts 1 to 4"},
    };
    for (const Case &one : cases) {
        const std::string path = folder.Path(one.name);
        if (one.sql != nullptr) {
            Rows made = QueryJournal(path, one.sql);
            // An empty result means the SQL ran; otherwise the first cell holds the error text.
            ASSERT_TRUE(made.empty()) << one.name << ": " << made[0][0];
        } else {
            std::ofstream(path) << one.text;
        }
        // Saved before any open, so the comparison at the end catches any write by either reader.
        const std::string bytes = FileBytes(path);

        kelhost::EventJournal journal;
        std::string error;
        EXPECT_FALSE(journal.Open(path, error)) << one.name;
        EXPECT_EQ(error, path + " " + one.reason);

        // The built program, reading the file through its history command.
        ChildProcess history({KELHOST_PATH, "history", "--journal", path});
        // Exit code 2 is the refusal; the reason appears in the error output with a "kelhost: "
        // prefix.
        EXPECT_TRUE(ExitedWith(history.Wait(), 2)) << history.Transcript();
        EXPECT_GE(history.WaitForError("kelhost: " + path + " " + one.reason), 0) << history.Transcript();

        EXPECT_EQ(FileBytes(path), bytes) << one.name;
        // Neither reader may switch the file to WAL mode or leave a side file behind.
        EXPECT_FALSE(fs::exists(path + "-wal")) << one.name;
    }

    const std::string missing = folder.Path("missing.db");
    // A path with no file: history must refuse it with exit code 2 rather than create an empty
    // journal.
    ChildProcess history({KELHOST_PATH, "history", "--journal", missing});
    EXPECT_TRUE(ExitedWith(history.Wait(), 2)) << history.Transcript();
    EXPECT_GE(history.WaitForError("kelhost: " + missing + ": no such file"), 0) << history.Transcript();
    EXPECT_FALSE(fs::exists(missing)) << "history made the file it was asked to read";
}

} // namespace
} // namespace kelnf::test
