// kelhost history, run as the program a user runs, on a journal the recorder made: the time,
// address, panel and text filters with the ways a person writes them, CSV quoting and the aligned
// table, the panel's records, journals of layouts 1 and 2 read as they are, paths that are no
// file, and journals in folders the reader may not write.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/journal/event_journal.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/journal_file.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

// Runs the kelhost binary's history command as a child process on journals written by
// EventJournal, or by SQL for layouts 1 and 2, and checks its exit status, CSV lines, aligned
// table and error text. History builds the command line and collects the status, output lines and
// transcript. RecordAt lets a per-row callback write the rows and then fixes each row's time by
// id, so the time filters have known bounds. Ids reduces CSV output to its first field. Each test
// builds its journal in its own TemporaryFolder. The layout and permission tests compare the
// file's bytes or its -wal and -shm companions before and after, to show that history leaves them
// as they were.
constexpr const char *kPort = "/dev/ttyUSB0";
// The first line of every CSV run, and the column order every expected row below is spelled in;
// panel comes last, after record.
constexpr const char *kCsvHeader =
    "id,time,port,kind,address,old_value,new_value,bits,source,result,text,sequence,record,panel";

// status holds the raw value from Wait, -1 until then, and is read through ExitCode; transcript is
// what failure messages print and what error texts are searched in.
struct HistoryRun {
    int status = -1;
    std::vector<std::string> output;
    std::string transcript;
};

// `runAs`: a program and its arguments that run kelhost as someone else (setpriv ...), or none.
HistoryRun History(const std::string &journal, std::vector<std::string> options,
                   std::vector<std::string> runAs = {}) {
    // The runAs words come first, so KELHOST_PATH becomes an argument of that program. The journal
    // follows --journal directly, and the options keep their order, so repeated flags such as two
    // --text reach kelhost as given.
    std::vector<std::string> arguments = runAs;
    for (const char *word : {KELHOST_PATH, "history", "--journal"})
        arguments.push_back(word);
    arguments.push_back(journal);
    arguments.insert(arguments.end(), options.begin(), options.end());
    ChildProcess history(arguments);
    HistoryRun run;
    run.status = history.Wait();
    run.output = history.OutputLines();
    run.transcript = history.Transcript();
    return run;
}


// The recorder's rows, then set to known times: the clock's own are checked elsewhere.
void RecordAt(const std::string &path, const std::vector<std::string> &times,
              void (*record)(kelhost::EventJournal &journal, std::size_t row)) {
    {
        // The inner block ends the EventJournal's life before the UPDATEs below touch the same
        // file.
        kelhost::EventJournal journal;
        std::string error;
        // An ASSERT in a void helper returns only from RecordAt, not from the calling test, which
        // then goes on with a partial journal.
        ASSERT_TRUE(journal.Open(path, error)) << error;
        // One callback call per entry in times, with row running from 0. The UPDATE below assumes
        // each call wrote exactly one row, so row k has id k+1; a callback writing two rows would
        // shift every later time.
        for (std::size_t row = 0; row < times.size(); ++row)
            record(journal, row);
    }
    // Rows past times.size() keep the recorder's own clock time; only ids 1 to times.size() are
    // rewritten.
    for (std::size_t row = 0; row < times.size(); ++row)
        QueryJournal(path, "UPDATE events SET time = '" + times[row] + "' WHERE id = " + std::to_string(row + 1));
}

// Four rows in id order: 1 point 045 set, 2 trouble T5 set, 3 command !A, 4 point 045 changed
// again. That is why --address 045 keeps ids 1 and 4, t5 keeps 2 and !a keeps 3.
void PointOrCommand(kelhost::EventJournal &journal, std::size_t row) {
    kelhost::ImageSnapshot before, after;
    switch (row) {
    case 0:
    case 3:
        // Row 0 goes from 0x0000 to 0x0001; row 3 starts from 0x0001 and adds 0x0020, giving
        // 0x0021, so it is a second change on the same point.
        before.points[45] = row == 0 ? 0x0000 : 0x0001;
        after.points[45] = row == 0 ? 0x0001 : 0x0021;
        journal.RecordChanges(kPort, before, after);
        break;
    case 1:
        after.troubles[5] = 0x0001;
        journal.RecordChanges(kPort, before, after);
        break;
    default:
        // Reached for row 2, and for any row after 3 if more times were given.
        journal.RecordCommand(kPort, "!A", 1, "kelhost", 0);
    }
}

// The ids of the CSV rows, after the header.
std::vector<std::string> Ids(const HistoryRun &run) {
    // Starts at 1 to skip the header. A line without a comma yields the whole line, since substr
    // up to npos takes everything.
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < run.output.size(); ++i)
        ids.push_back(run.output[i].substr(0, run.output[i].find(',')));
    return ids;
}

// The times straddle 16:00:00.000Z by one millisecond on each side, with 16:30:00.500Z and
// midnight on the 13th, so each --since case can only pass if the bound and the offset are read
// exactly.
TEST(KelhostHistory, SinceAndAddressPickRowsAsAPersonWritesThem) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    RecordAt(path,
             {"2026-12-12T15:59:59.999Z", "2026-12-12T16:00:00.000Z", "2026-12-12T16:30:00.500Z",
              "2026-12-13T00:00:00.000Z"},
             PointOrCommand);

    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> ids;
    };
    // --since keeps rows at or after the bound: 16:00:00Z keeps id 2, whose time is exactly
    // 16:00:00.000Z. 11:00-05:00 is 16:00Z, and 01:00+0100 on the 13th is midnight Z, keeping only
    // id 4. The comma fraction with lower-case z equals 16:30:00.500 and keeps id 3, while .501Z
    // drops it. The forms without an offset expect the same rows as the Z forms. --address takes
    // 045 or 45 for the same point and is case-blind for t5 and !a. Two filters together keep only
    // rows passing both: after 16:00 and at 045 leaves only id 4.
    const Case cases[] = {
        {{}, {"1", "2", "3", "4"}},
        {{"--since", "2026-12-12T16:00:00Z"}, {"2", "3", "4"}},
        {{"--since", "2026-12-12 16:00:00"}, {"2", "3", "4"}},
        {{"--since", "2026-12-12 16:00"}, {"2", "3", "4"}},
        {{"--since", "2026-12-12T16:00:00.001"}, {"3", "4"}},
        {{"--since", "2026-12-12T16:30:00,5z"}, {"3", "4"}},
        {{"--since", "2026-12-12T16:30:00.501Z"}, {"4"}},
        {{"--since", "2026-12-12 11:00-05:00"}, {"2", "3", "4"}},
        {{"--since", "2026-12-13T01:00+0100"}, {"4"}},
        {{"--since", "2026-12-13"}, {"4"}},
        {{"--since", "2026-12-14"}, {}},
        {{"--address", "045"}, {"1", "4"}},
        {{"--address", "45"}, {"1", "4"}},
        {{"--address", "t5"}, {"2"}},
        {{"--address", "!a"}, {"3"}},
        {{"--address", "999"}, {}},
        {{"--since", "2026-12-12T16:00:00Z", "--address", "045"}, {"4"}},
    };
    for (const Case &one : cases) {
        std::vector<std::string> options = one.options;
        // --csv is added to every case so Ids can split the output and the header can be checked
        // first.
        options.push_back("--csv");
        HistoryRun run = History(path, options);
        ASSERT_EQ(ExitCode(run.status), 0) << run.transcript;
        ASSERT_FALSE(run.output.empty()) << run.transcript;
        EXPECT_EQ(run.output[0], kCsvHeader);
        EXPECT_EQ(Ids(run), one.ids) << testing::PrintToString(one.options);
    }

    // Each is refused before any row is read: an impossible date, hour 24, a word, a +15:00
    // offset, a month-first date, an address past 999, T100, !X and a phrase.
    const std::vector<std::string> wrong[] = {
        {"--since", "2026-02-30"},       {"--since", "2026-12-12T24:00"}, {"--since", "yesterday"},
        {"--since", "2026-12-12T16:00+15:00"}, {"--since", "12/12/2026"},   {"--address", "1000"},
        {"--address", "T100"},           {"--address", "!X"},             {"--address", "point 45"},
    };
    for (const std::vector<std::string> &options : wrong) {
        HistoryRun run = History(path, options);
        EXPECT_EQ(ExitCode(run.status), 64) << testing::PrintToString(options) << "\n" << run.transcript;
        // options[1] is the value after the flag, so the message must quote the value exactly as
        // typed, followed by "is not a".
        EXPECT_NE(run.transcript.find("\"" + options[1] + "\" is not a"), std::string::npos) << run.transcript;
    }
}

// Row 0 has a source with quotes and a comma, row 1 a text with a newline and a comma, row 2 point
// 45 going from 0x0004 to 0x0401. The CSV shows these in decimal: 0x0401 is 1024 + 1 = 1025.
void QuotedFields(kelhost::EventJournal &journal, std::size_t row) {
    if (row == 0) {
        journal.RecordCommand(kPort, "!S", 1, "desk \"B\", 2nd floor", 0);
    } else if (row == 1) {
        journal.RecordLink(kPort, false, "link silent:\nno poll, no record");
    } else {
        kelhost::ImageSnapshot before, after;
        before.points[45] = 0x0004;
        after.points[45] = 0x0401;
        journal.RecordChanges(kPort, before, after);
    }
}

// The source's inner quotes are doubled inside a quoted field. The link text's newline stays
// inside its quotes, so in the split output that row takes two lines, giving five lines for three
// rows and a header.
TEST(KelhostHistory, CsvQuotesAsRfc4180AndTheTableKeepsEachRowOnOneAlignedLine) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    RecordAt(path, {"2026-12-12T16:00:00.000Z", "2026-12-12T16:00:01.250Z", "2026-12-12T16:00:02.500Z"},
             QuotedFields);

    HistoryRun csv = History(path, {"--csv"});
    ASSERT_EQ(ExitCode(csv.status), 0) << csv.transcript;
    EXPECT_EQ(csv.output, (std::vector<std::string>{
                              kCsvHeader,
                              "1,2026-12-12T16:00:00.000Z,/dev/ttyUSB0,command,!S,,1,,\"desk \"\"B\"\", 2nd floor\",0,"
                              "silence (~M): done,,,/dev/ttyUSB0",
                              "2,2026-12-12T16:00:01.250Z,/dev/ttyUSB0,link,,1,0,,,,\"link silent:",
                              "no poll, no record\",,,/dev/ttyUSB0",
                              "3,2026-12-12T16:00:02.500Z,/dev/ttyUSB0,change,045,4,1025,"
                              "\"set: alarm, pre-alarm; cleared: trouble\",,,\"alarm, pre-alarm\",,,/dev/ttyUSB0",
                          }));

    HistoryRun table = History(path, {});
    ASSERT_EQ(ExitCode(table.status), 0) << table.transcript;
    // Header plus one line per row: the table shows the newline in row 2's text as a space, so no
    // row spills onto a second line.
    ASSERT_EQ(table.output.size(), 4u) << table.transcript;
    const std::string &header = table.output[0];
    EXPECT_EQ(header.find("id"), 0u);
    // Each value starts under its column's name.
    struct Cell {
        std::size_t row;
        const char *column;
        const char *value;
    };
    // Every value is looked up by its column name's first appearance in the header, so no column
    // name may contain an earlier one. The table shows old_value and new_value as hexadecimal,
    // where the CSV shows decimal.
    const Cell cells[] = {
        {1, "time", "2026-12-12T16:00:00.000Z"},
        {1, "source", "desk \"B\", 2nd floor"},
        {1, "text", "silence (~M): done"},
        {2, "kind", "link"},
        {2, "text", "link silent: no poll, no record"},
        {3, "address", "045"},
        {3, "old_value", "0x0004"},
        {3, "new_value", "0x0401"},
        {3, "bits", "set: alarm, pre-alarm; cleared: trouble"},
        {3, "text", "alarm, pre-alarm"},
    };
    for (const Cell &cell : cells) {
        const std::size_t at = header.find(cell.column);
        ASSERT_NE(at, std::string::npos) << cell.column;
        // compare returning 0 means the row, read from the column name's offset, begins with the
        // value; this holds only if cells are left-aligned under their names.
        EXPECT_EQ(table.output[cell.row].compare(at, std::string(cell.value).size(), cell.value), 0)
            << cell.column << " of row " << cell.row << ":\n" << header << "\n" << table.output[cell.row];
    }
}

// The panel's records, one a row, with texts that only an escaped LIKE tells apart.
void WriteFeedJournal(const std::string &path) {
    using Kind = kelhost::FeedEntry::Kind;
    struct Entry {
        Kind kind;
        const char *text;
        const char *address;
    };
    // Five records, then a cut and a lost entry; the texts 50% against 50x, and zone_a against
    // zoneXa, differ only where LIKE would read % and _ as wildcards.
    const Entry entries[] = {
        {Kind::Record, "alarm 045 Stair 2 level 3", "045"},
        {Kind::Record, "trouble T05 Fan 50% load", "T05"},
        {Kind::Record, "trouble T06 Fan 50x load", "T06"},
        {Kind::Record, "alarm 046 zone_a", "046"},
        {Kind::Record, "alarm 047 zoneXa", "047"},
        {Kind::Cut, "a record cut after 52 of 85 bytes", ""},
        {Kind::Lost, "4 records lost: the host fell behind", ""},
    };
    std::vector<kelhost::JournalRow> rows;
    // Sequences run 41 to 47 in entry order; the command row added after them has none.
    uint64_t sequence = 41;
    for (const Entry &one : entries) {
        kelhost::FeedEntry entry;
        entry.kind = one.kind;
        entry.sequence = sequence++;
        entry.lost = one.kind == Kind::Lost ? 4 : 0;
        // rows.size() is the entry's index, 0 to 6, so times run from 16:00:00 to 16:00:06; the
        // single digit works only while there are fewer than ten entries.
        entry.time = "2026-12-12T16:00:0" + std::to_string(rows.size()) + ".000Z";
        entry.text = one.text;
        entry.address = one.address;
        // Entries with an address get new value 1; the cut and lost entries keep 0.
        entry.after = *one.address != '\0' ? 0x0001 : 0;
        // Lost entries keep no record text, which the CSV shows as an empty record field.
        if (one.kind != Kind::Lost)
            entry.record = std::string("RECORD ") + one.text;
        rows.push_back(kelhost::FeedRow(kPort, entry, ""));
    }
    // The eighth row, id 8, at 16:00:09; its text as history shows it, "acknowledge (~L): done",
    // is what the (~l) search finds.
    rows.push_back(kelhost::CommandRow("2026-12-12T16:00:09.000Z", kPort, "!A", 1, "kelhost", 0));
    kelhost::EventJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;
    ASSERT_TRUE(journal.Write(rows)) << journal.LastError();
}

TEST(KelhostHistory, TextKeepsRowsWhoseTextHasEveryWordInAnyCaseTakingPercentAndUnderscoreAsThemselves) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    WriteFeedJournal(path);

    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> ids;
    };
    // Words match anywhere in the text regardless of case, and every word must be present: "stair
    // charger" finds nothing. "%" keeps only 50% and "_" keeps only zone_a; as LIKE wildcards they
    // would keep every row with a text. "record" keeps ids 6 and 7 but not 1 to 5, even though
    // their record field reads "RECORD ...", so only the text is searched. With --since 16:00:02Z,
    // alarm keeps ids 4 and 5, at 16:00:03 and 16:00:04.
    const Case cases[] = {
        {{"--text", "alarm"}, {"1", "4", "5"}},
        {{"--text", "ALARM"}, {"1", "4", "5"}},
        {{"--text", "stair 2"}, {"1"}},
        {{"--text", "Stair", "--text", "LEVEL"}, {"1"}},
        {{"--text", "stair", "3"}, {"1"}},
        {{"--text", "stair charger"}, {}},
        {{"--text", "fan"}, {"2", "3"}},
        {{"--text", "50%"}, {"2"}},
        {{"--text", "%"}, {"2"}},
        {{"--text", "zone_a"}, {"4"}},
        {{"--text", "_"}, {"4"}},
        {{"--text", "record"}, {"6", "7"}},
        {{"--text", "(~l)"}, {"8"}},
        {{"--text", "alarm", "--address", "46"}, {"4"}},
        {{"--text", "alarm", "--since", "2026-12-12T16:00:02Z"}, {"4", "5"}},
    };
    for (const Case &one : cases) {
        std::vector<std::string> options = one.options;
        options.push_back("--csv");
        HistoryRun run = History(path, options);
        ASSERT_EQ(ExitCode(run.status), 0) << run.transcript;
        EXPECT_EQ(Ids(run), one.ids) << testing::PrintToString(one.options);
    }
    // A word longer than any text, or more words than a search takes, is the command line's
    // mistake, named as such: SQLite would refuse the pattern, and the journal is not at fault.
    struct Wrong {
        std::vector<std::string> options;
        std::string message;
    };
    // Builds 101 words, w0 up to w100, one more than the limit the message names.
    std::string manyWords;
    for (int i = 0; i < 101; ++i)
        manyWords += "w" + std::to_string(i) + " ";
    // The first message shows the first 20 bytes of the word and then "..."; the second shows that
    // an over-long word is refused even after a valid one.
    const Wrong wrongs[] = {
        {{"--text", std::string(100000, 'a')}, "--text: a word of 100000 bytes (\"aaaaaaaaaaaaaaaaaaaa...\"): a word is at most 1000 bytes"},
        {{"--text", "stair " + std::string(1001, 'b')}, "a word of 1001 bytes"},
        {{"--text", manyWords}, "--text: 101 words: a search takes at most 100"},
    };
    for (const Wrong &wrong : wrongs) {
        HistoryRun run = History(path, wrong.options);
        EXPECT_EQ(ExitCode(run.status), 64) << run.transcript.substr(0, 500);
        EXPECT_NE(run.transcript.find(wrong.message), std::string::npos) << run.transcript.substr(0, 500);
        // The refusal must not read as a problem with the journal.
        EXPECT_EQ(run.transcript.find("cannot be read"), std::string::npos) << run.transcript.substr(0, 500);
    }
    // A word of exactly 1000 bytes is accepted, so the limit is inclusive; it matches no row.
    HistoryRun longest = History(path, {"--text", std::string(1000, 'a'), "--csv"});
    EXPECT_EQ(ExitCode(longest.status), 0) << longest.transcript.substr(0, 500);
    EXPECT_EQ(Ids(longest), std::vector<std::string>{});
    // An empty value and one of spaces are both refused with 64, and the message quotes the value
    // as given.
    for (const char *blank : {"", "  "}) {
        HistoryRun run = History(path, {"--text", blank});
        EXPECT_EQ(ExitCode(run.status), 64) << run.transcript;
        EXPECT_NE(run.transcript.find("\"" + std::string(blank) + "\" has no word"), std::string::npos)
            << run.transcript;
    }
}

TEST(KelhostHistory, RecordRowsShowTheirSequenceAndTextAndCsvTheRecordAsReceived) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    WriteFeedJournal(path);

    HistoryRun csv = History(path, {"--csv", "--text", "stair"});
    ASSERT_EQ(ExitCode(csv.status), 0) << csv.transcript;
    // A record row fills sequence and record, with old 0, new 1 and set: alarm worked out from the
    // point's change, and the panel taken from the port.
    EXPECT_EQ(csv.output, (std::vector<std::string>{
                              kCsvHeader,
                              "1,2026-12-12T16:00:00.000Z,/dev/ttyUSB0,record,045,0,1,set: alarm,,,"
                              "alarm 045 Stair 2 level 3,41,RECORD alarm 045 Stair 2 level 3,/dev/ttyUSB0",
                          }));
    csv = History(path, {"--csv", "--text", "lost"});
    ASSERT_EQ(ExitCode(csv.status), 0) << csv.transcript;
    // The lost row carries its count, 4, in new_value, leaves old_value blank and has sequence 47
    // but no record.
    EXPECT_EQ(csv.output, (std::vector<std::string>{
                              kCsvHeader,
                              "7,2026-12-12T16:00:06.000Z,/dev/ttyUSB0,lost,,,4,,,,4 records lost: the host fell "
                              "behind,47,,/dev/ttyUSB0",
                          }));

    HistoryRun table = History(path, {});
    ASSERT_EQ(ExitCode(table.status), 0) << table.transcript;
    // Header plus eight rows: seven feed entries and the command.
    ASSERT_EQ(table.output.size(), 9u) << table.transcript;
    const std::string &header = table.output[0];
    // Also means no other column name contains "record", so the record kind found by the kind
    // lookup is a cell, not a heading.
    EXPECT_EQ(header.find("record"), std::string::npos) << "the table leaves the record out: " << header;
    struct Cell {
        std::size_t row;
        const char *column;
        const char *value;
    };
    const Cell cells[] = {
        {1, "kind", "record"},  {1, "sequence", "41"},       {1, "address", "045"},
        {1, "old_value", "0x0000"}, {1, "new_value", "0x0001"}, {1, "text", "alarm 045 Stair 2 level 3"},
        {6, "kind", "cut"},     {6, "sequence", "46"},       {7, "sequence", "47"},
        {7, "new_value", "4"},  {8, "kind", "command"},      {8, "text", "acknowledge (~L): done"},
    };
    for (const Cell &cell : cells) {
        const std::size_t at = header.find(cell.column);
        ASSERT_NE(at, std::string::npos) << cell.column;
        EXPECT_EQ(table.output[cell.row].compare(at, std::string(cell.value).size(), cell.value), 0)
            << cell.column << " of row " << cell.row << ":\n" << header << "\n" << table.output[cell.row];
    }
}

// A journal of layout 1 is read as it is: history never writes, so it is no upgrade's place.
TEST(KelhostHistory, AJournalOfLayoutOneIsReadWithBlankSequenceAndRecordAndNotChanged) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    // The setup script's only result must be the row "wal" before the file's bytes are taken.
    ASSERT_EQ(QueryJournal(path, LayoutOneJournalSql(true)), (Rows{{"wal"}}));
    const std::string bytes = FileBytes(path);

    HistoryRun csv = History(path, {"--csv"});
    ASSERT_EQ(ExitCode(csv.status), 0) << csv.transcript;
    // Only ids 2, 3, 5, 9 and 10 appear. Sequence and record stay empty and the panel is the port.
    // The journal row's text has commas, so it is quoted.
    EXPECT_EQ(csv.output,
              (std::vector<std::string>{
                  kCsvHeader,
                  "2,2026-12-12T16:00:00.125Z,/dev/ttyUSB0,change,045,0,1,set: alarm,,,alarm,,,/dev/ttyUSB0",
                  "3,2026-12-12T16:00:00.125Z,/dev/ttyUSB0,change,!G,0,1,set: alarm,,,alarm,,,/dev/ttyUSB0",
                  "5,2026-12-12T16:00:01.500Z,/dev/ttyUSB0,command,!A,,1,,modbus 127.0.0.1:40112,0,acknowledge "
                  "(~L): done,,,/dev/ttyUSB0",
                  "9,2026-12-12T16:00:07.000Z,/dev/ttyUSB0,link,,1,0,,,,link silent: no poll or record from the "
                  "panel on ttyUSB0 for 5.0 s,,,/dev/ttyUSB0",
                  "10,2026-12-12T16:00:08.000Z,/dev/ttyUSB0,journal,,,3,,kelhost,,\"3 rows not kept, seen from "
                  "2026-12-12T16:00:07.500Z to 2026-12-12T16:00:07.900Z: 100000 rows were waiting for the database "
                  "already\",,,/dev/ttyUSB0",
              }))
        << csv.transcript;
    // All three filters at once, with upper-case text, a date without a time and a lower-case !g,
    // still find id 3.
    HistoryRun found = History(path, {"--csv", "--text", "ALARM", "--since", "2026-12-12", "--address", "!g"});
    ASSERT_EQ(ExitCode(found.status), 0) << found.transcript;
    EXPECT_EQ(Ids(found), (std::vector<std::string>{"3"}));
    HistoryRun table = History(path, {});
    ASSERT_EQ(ExitCode(table.status), 0) << table.transcript;
    EXPECT_EQ(table.output.size(), 6u) << table.transcript;

    // Checked after three runs, so none of the reads wrote to the file or changed its
    // user_version.
    EXPECT_EQ(FileBytes(path), bytes) << "history changed the file";
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA user_version"), "1");
}

// A site's journal: two named panels, and a panel served alone, which its port names.
TEST(KelhostHistory, PanelKeepsOnePanelsRowsByItsNameAndTheCsvNamesEachRowsPanelLast) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    {
        struct Made {
            const char *panel;
            const char *port;
            const char *address;
        };
        // Ids 1 to 4 in this order. Id 3 has no panel name and is known by its port; ids 1 and 4
        // share east-wing on one port.
        const Made made[] = {{"east-wing", "/dev/ttyUSB0", "!A"},
                             {"west-wing", "/dev/ttyUSB1", "!S"},
                             {"", "/dev/ttyUSB2", "!R"},
                             {"east-wing", "/dev/ttyUSB0", "!S"}};
        std::vector<kelhost::JournalRow> rows;
        for (const Made &one : made) {
            rows.push_back(kelhost::CommandRow("2026-12-12T16:00:0" + std::to_string(rows.size()) + ".000Z", one.port,
                                               one.address, 1, "kelhost", 0));
            // Set after CommandRow builds the row, since the call takes no panel.
            rows.back().panel = one.panel;
        }
        kelhost::EventJournal journal;
        std::string error;
        ASSERT_TRUE(journal.Open(path, error)) << error;
        ASSERT_TRUE(journal.Write(rows)) << journal.LastError();
    }

    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> ids;
    };
    // The name must match whole and in the same case: "East-wing" and "east" find nothing. A port
    // stands for a panel only where the row has no name, so /dev/ttyUSB0 finds nothing, because
    // ids 1 and 4 are named.
    const Case cases[] = {
        {{"--panel", "east-wing"}, {"1", "4"}},
        {{"--panel", "west-wing"}, {"2"}},
        {{"--panel", "/dev/ttyUSB2"}, {"3"}},
        {{"--panel", "East-wing"}, {}},
        {{"--panel", "/dev/ttyUSB0"}, {}},
        {{"--panel", "east"}, {}},
        {{"--panel", "east-wing", "--address", "!s"}, {"4"}},
    };
    for (const Case &one : cases) {
        std::vector<std::string> options = one.options;
        options.push_back("--csv");
        HistoryRun run = History(path, options);
        ASSERT_EQ(ExitCode(run.status), 0) << run.transcript;
        EXPECT_EQ(Ids(run), one.ids) << testing::PrintToString(one.options);
    }

    HistoryRun csv = History(path, {"--csv", "--panel", "west-wing"});
    EXPECT_EQ(csv.output, (std::vector<std::string>{
                              kCsvHeader,
                              "2,2026-12-12T16:00:01.000Z,/dev/ttyUSB1,command,!S,,1,,kelhost,0,silence (~M): done,,,"
                              "west-wing",
                          }))
        << csv.transcript;
    HistoryRun table = History(path, {});
    ASSERT_EQ(ExitCode(table.status), 0) << table.transcript;
    ASSERT_EQ(table.output.size(), 5u) << table.transcript;
    const std::string &header = table.output[0];
    const std::size_t at = header.find("panel");
    ASSERT_NE(at, std::string::npos) << header;
    // Expected panel cells for ids 1 to 4, read with row - 1; id 3 shows its port.
    const char *panels[] = {"east-wing", "west-wing", "/dev/ttyUSB2", "east-wing"};
    for (std::size_t row = 1; row < table.output.size(); ++row)
        EXPECT_EQ(table.output[row].compare(at, std::string(panels[row - 1]).size(), panels[row - 1]), 0)
            << header << "\n" << table.output[row];

    // An empty name is refused with 64, and the message names the rule.
    HistoryRun empty = History(path, {"--panel", ""});
    EXPECT_EQ(ExitCode(empty.status), 64) << empty.transcript;
    EXPECT_NE(empty.transcript.find("a panel's name is not empty"), std::string::npos) << empty.transcript;
}

// A site's journal of layout 2 has no panel's name: history names each row's panel by its port,
// as the upgrade will, and leaves the file as it is.
TEST(KelhostHistory, AJournalOfLayoutTwoIsReadWithEachRowsPortAsItsPanelAndNotChanged) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    ASSERT_EQ(QueryJournal(path, LayoutTwoJournalSql()), (Rows{{"wal"}}));
    const std::string bytes = FileBytes(path);

    // Rows 4 and 6 are on /dev/ttyUSB1; matching on the port shows that each layout-2 row's port
    // is used as its panel name.
    HistoryRun csv = History(path, {"--csv", "--panel", "/dev/ttyUSB1"});
    ASSERT_EQ(ExitCode(csv.status), 0) << csv.transcript;
    EXPECT_EQ(csv.output,
              (std::vector<std::string>{
                  kCsvHeader,
                  "4,2026-12-12T16:00:00.300Z,/dev/ttyUSB1,record,012,0,1,set: alarm,,,alarm 012 Boiler room,41,"
                  "ALARM: FIRE 012 Boiler room,/dev/ttyUSB1",
                  "6,2026-12-12T16:00:01.500Z,/dev/ttyUSB1,command,!A,,1,,modbus 127.0.0.1:40112,0,acknowledge "
                  "(~L): done,,,/dev/ttyUSB1",
              }))
        << csv.transcript;
    EXPECT_EQ(FileBytes(path), bytes) << "history changed the file";
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA user_version"), "2");
}

TEST(KelhostHistory, APathThatIsNoRegularFileIsRefusedAtOnceWithoutReadingIt) {
    TemporaryFolder folder;
    const std::string fifo = folder.Path("events.db");
    // The FIFO has the journal's usual file name, so only the file's type, not its name, can lead
    // to the refusal.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = folder.Path("journals");
    std::filesystem::create_directory(directory);
    struct Case {
        std::string path;
        const char *what;
    };
    // A FIFO nobody writes would hang a reader forever: the bounded wait in History fails then.
    const Case cases[] = {
        {fifo, "a FIFO"},
        {directory, "a directory"},
        {"/dev/null", "a device"},
    };
    for (const Case &one : cases) {
        HistoryRun run = History(one.path, {"--csv"});
        // Status 2, unlike the 64 for bad options. No output lines at all, not even the CSV
        // header, may appear.
        EXPECT_EQ(ExitCode(run.status), 2) << one.path << "\n" << run.transcript;
        EXPECT_NE(run.transcript.find("kelhost: " + one.path + " is not a kelhost journal: " + one.what),
                  std::string::npos)
            << run.transcript;
        EXPECT_TRUE(run.output.empty()) << run.transcript;
    }
}

void LinkRows(kelhost::EventJournal &journal, std::size_t row) {
    // Even rows say the link went silent, odd rows that it was restored, and the CSV shows their
    // old and new values as 1,0 and 0,1.
    journal.RecordLink(kPort, row % 2 == 1, row % 2 == 1 ? "link restored" : "link silent");
}

// A journal closed cleanly is one file: no -wal, no -shm. A reader that may not write its folder
// cannot make them, and reads it all the same, leaving nothing behind; and the same where an
// earlier reader left an empty -wal and -shm. The reader is someone else (as root, the nobody
// user through setpriv, the folder root's own 0755; as anyone else, the folder without write
// permission), or the journal is seen through a read-only bind mount.
struct UnwritableFolder {
    // name is printed for the parameter and becomes the test's suffix; readOnlyMount picks the
    // bind mount over another user or a read-only folder.
    const char *name;
    bool readOnlyMount;
};

void PrintTo(const UnwritableFolder &one, std::ostream *out) { *out << one.name; }

class KelhostHistoryUnwritable : public testing::TestWithParam<UnwritableFolder> {};

TEST_P(KelhostHistoryUnwritable, AJournalInAFolderTheReaderCannotWriteIsReadAsItIs) {
    TemporaryFolder folder;
    const std::string data = folder.Path("data");
    std::filesystem::create_directory(data);
    const std::string path = data + "/events.db";
    RecordAt(path, {"2026-12-12T16:00:00.000Z", "2026-12-12T16:00:05.000Z"}, LinkRows);
    const std::vector<std::string> expected = {
        kCsvHeader,
        "1,2026-12-12T16:00:00.000Z,/dev/ttyUSB0,link,,1,0,,,,link silent,,,/dev/ttyUSB0",
        "2,2026-12-12T16:00:05.000Z,/dev/ttyUSB0,link,,0,1,,,,link restored,,,/dev/ttyUSB0",
    };
    // The recorder closed the journal without leaving a -wal, which is the one-file state the
    // first read starts from.
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));

    const bool root = geteuid() == 0;
    std::vector<std::string> runAs;
    std::string read = path;
    std::optional<ReadOnlyView> view;
    if (GetParam().readOnlyMount) {
        // A non-empty reason means the view could not be made here, and the case is skipped rather
        // than failed.
        if (!view.emplace(data, folder.Path("view")).reason().empty())
            GTEST_SKIP() << view->reason();
        read = folder.Path("view/events.db");
    } else if (root) {
        runAs = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        // Without an executable setpriv the other user cannot be run, so the case is skipped.
        if (access(runAs[0].c_str(), X_OK) != 0)
            GTEST_SKIP() << "no setpriv to run as another user";
    }
    auto readUnwritable = [&] {
        // The outer folder must be searchable by the other user for it to reach the journal at
        // all.
        chmod(folder.path().c_str(), 0755);
        // For root, 0755 already denies the nobody user writes. For anyone else, 0555 takes the
        // folder's write bit from the owner who runs kelhost.
        chmod(data.c_str(), root ? 0755 : 0555);
        HistoryRun run = History(read, {"--csv"}, runAs);
        // Restored before the checks, so the ordinary reader that follows can make its -wal in the
        // folder.
        chmod(data.c_str(), 0755);
        EXPECT_EQ(ExitCode(run.status), 0) << run.transcript;
        EXPECT_EQ(run.output, expected) << run.transcript;
    };
    readUnwritable();
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(path + "-shm"));

    SCOPED_TRACE("an empty -wal left by an earlier reader");
    // An ordinary run, with write access, leaves a -wal of zero bytes; that is the state the
    // second unwritable read must cope with.
    HistoryRun first = History(path, {"--csv"});
    ASSERT_EQ(ExitCode(first.status), 0) << first.transcript;
    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    ASSERT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
    readUnwritable();
}

// Two instances, named SomeoneElse and ReadOnlyMount by the lambda below.
INSTANTIATE_TEST_SUITE_P(Ways, KelhostHistoryUnwritable,
                         testing::Values(UnwritableFolder{"SomeoneElse", false},
                                         UnwritableFolder{"ReadOnlyMount", true}),
                         [](const testing::TestParamInfo<UnwritableFolder> &tested) {
                             return std::string(tested.param.name);
                         });

} // namespace
} // namespace kelnf::test
