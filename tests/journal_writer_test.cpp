// The journal writer on real SQLite files, with every kind of row the panel's feed's among them,
// meeting real trouble: another connection holding the write lock, a full file system, more rows
// than it keeps, files it must refuse, a file deleted or replaced under it, and old rows to delete. Waits are bounded by Eventually, never timed.
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/journal/event_journal.h"
#include "kelhost/journal/journal_writer.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/journal_file.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char *kPort = "/dev/ttyUSB0";
const std::regex kJournalTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

// Short pauses, so a test spends its time on what it checks.
kelhost::JournalSettings Quick(const std::string &path) {
    kelhost::JournalSettings settings;
    settings.path = path;
    settings.retryPause = milliseconds(100);
    settings.busyTimeout = milliseconds(10);
    settings.fileCheckEvery = milliseconds(20);
    settings.noticeEvery = milliseconds(200);
    return settings;
}

std::string TimeNow() { return kelhost::JournalTimeText(std::chrono::system_clock::now()); }

// Every notice the writer gave, gathered as the test goes.
class Notices {
  public:
    explicit Notices(kelhost::JournalWriter &writer) : writer_(writer) {}

    // Waits for a notice matching `pattern` (from the start of the text); false after the limit.
    bool WaitFor(const std::string &pattern) {
        const std::regex wanted(pattern);
        return Eventually([&] {
            Take();
            for (const std::string &notice : seen_)
                if (std::regex_search(notice, wanted, std::regex_constants::match_continuous))
                    return true;
            return false;
        });
    }
    const std::vector<std::string> &Take() {
        for (std::string &notice : writer_.TakeNotices())
            seen_.push_back(std::move(notice));
        return seen_;
    }
    std::string Text() {
        std::string text;
        for (const std::string &notice : Take())
            text += notice + "\n";
        return text;
    }

  private:
    kelhost::JournalWriter &writer_;
    std::vector<std::string> seen_;
};

bool AllWritten(kelhost::JournalWriter &writer, std::uint64_t rows) {
    return Eventually([&] {
        const kelhost::JournalWriter::Status status = writer.status();
        return status.waiting == 0 && status.written >= rows;
    });
}

// A record of the panel's feed, number `sequence`, that set point `point` from 0 to `after`,
// its last byte come at `time`.
kelhost::FeedEntry PointRecord(uint64_t sequence, std::size_t point, uint16_t after, const std::string &time) {
    kelhost::FeedEntry entry;
    entry.sequence = sequence;
    entry.time = time;
    entry.address = kelhost::PointAddress(point);
    entry.after = after;
    entry.text = "alarm " + entry.address + " Stair 2 level " + std::to_string(sequence);
    entry.record = "ALARM: FIRE " + entry.address + " Stair 2 level " + std::to_string(sequence);
    entry.recordBytes = 85;
    return entry;
}

// The rows one call of each kind makes, by number: command i writes i to !A, link i is up when
// i % 8 is 1, change i sets point i % 1000 to i, and record i (the feed's number i) does too.
void AddNumbered(kelhost::JournalWriter &writer, int i) {
    const auto point = static_cast<std::size_t>(i % 1000);
    switch (i % 4) {
    case 0:
        writer.AddCommand("", kPort, "!A", static_cast<uint16_t>(i), "modbus 127.0.0.1:40112", 0);
        break;
    case 1:
        writer.AddLink("", kPort, i % 8 == 1, "link " + std::to_string(i));
        break;
    case 2: {
        kelhost::ImageSnapshot before, after;
        after.points[point] = static_cast<uint16_t>(i);
        writer.AddChanges("", kPort, before, after);
        break;
    }
    default:
        writer.AddRecords("", kPort,
                          {PointRecord(static_cast<uint64_t>(i), point, static_cast<uint16_t>(i), TimeNow())});
    }
}

// What AddNumbered(i) leaves: kind and new_value.
std::vector<std::string> Numbered(int i) {
    switch (i % 4) {
    case 0:
        return {"command", std::to_string(i)};
    case 1:
        return {"link", i % 8 == 1 ? "1" : "0"};
    case 2:
        return {"change", std::to_string(i)};
    default:
        return {"record", std::to_string(i)};
    }
}

Rows KindsAndValues(const std::string &path) {
    return QueryJournal(path, "SELECT kind, new_value FROM events ORDER BY id");
}

TEST(JournalWriter, AddsReturnWhileAnotherConnectionHoldsTheLockAndEveryRowFollowsInOrderWithItsTime) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    kelhost::JournalWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(Quick(path), error)) << error;
    Notices notices(writer);
    HeldWriteLock lock(path);
    ASSERT_TRUE(lock.held()) << lock.error();

    // On a thread of their own: an add that waited for the database would wait for this test
    // to release the lock, which it does only after they all returned, so the bounded wait
    // below fails instead of hanging.
    constexpr int kRows = 2500; // three batches
    const std::string first = TimeNow();
    std::atomic<bool> added{false};
    std::thread adder([&] {
        for (int i = 0; i < kRows; ++i)
            AddNumbered(writer, i);
        added = true;
    });
    const bool returned = Eventually([&] { return added.load(); });
    if (!returned)
        lock.Release();
    adder.join();
    ASSERT_TRUE(returned) << "the adds waited for the database";
    const std::string last = TimeNow();

    // Locked still: every row waits, the operator is told at once and then how far behind.
    EXPECT_TRUE(notices.WaitFor(R"(journal: \d+ rows? waiting: database is locked; trying again every 0\.1 s$)"))
        << notices.Text();
    EXPECT_TRUE(notices.WaitFor(R"(journal: 2500 rows waiting, \d+\.\d s behind: database is locked$)"))
        << notices.Text();
    kelhost::JournalWriter::Status status = writer.status();
    EXPECT_EQ(status.waiting, static_cast<std::size_t>(kRows));
    EXPECT_EQ(status.written, 0u);
    EXPECT_EQ(status.lastError, "database is locked");
    EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events"), "0");

    lock.Release();
    ASSERT_TRUE(AllWritten(writer, kRows)) << notices.Text();
    EXPECT_TRUE(notices.WaitFor(R"(journal: every waiting row written; the oldest had waited \d+\.\d s$)"))
        << notices.Text();
    status = writer.status();
    EXPECT_EQ(status.written, static_cast<std::uint64_t>(kRows));
    EXPECT_EQ(status.lost, 0u);
    EXPECT_EQ(status.lastError, "");

    const Rows rows = QueryJournal(path, "SELECT kind, new_value, time FROM events ORDER BY id");
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i) {
        const std::vector<std::string> &row = rows[static_cast<std::size_t>(i)];
        ASSERT_EQ(std::vector<std::string>(row.begin(), row.begin() + 2), Numbered(i)) << "row " << i;
        // The time of the add, not of the write after the lock went.
        EXPECT_LE(first, row[2]) << "row " << i;
        EXPECT_LE(row[2], last) << "row " << i;
        if (i > 0) {
            EXPECT_LE(rows[static_cast<std::size_t>(i) - 1][2], row[2]) << "row " << i;
        }
    }
    writer.Stop(milliseconds(5000));
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA integrity_check"), "ok");
}

// The feed's rows keep the order given, also among other rows, and each the time its record's
// last byte came, however much later it is added and written.
TEST(JournalWriter, FeedEntriesAreRowsInTheOrderGivenAtTheirOwnTimesWithSequenceAndText) {
    TemporaryFolder folder;
    const std::string path = folder.Path("events.db");
    kelhost::JournalWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(Quick(path), error)) << error;
    HeldWriteLock lock(path);
    ASSERT_TRUE(lock.held()) << lock.error();

    kelhost::FeedEntry cut;
    cut.kind = kelhost::FeedEntry::Kind::Cut;
    cut.sequence = 9;
    cut.time = "2001-02-03T04:05:06.300Z";
    cut.text = "a record cut after 52 of 85 bytes";
    cut.record = "TROUBL";
    kelhost::FeedEntry lost;
    lost.kind = kelhost::FeedEntry::Kind::Lost;
    lost.sequence = 10;
    lost.lost = 4;
    lost.time = "2001-02-03T04:05:06.400Z";
    lost.text = "4 records lost: the host fell behind";
    writer.AddRecords("", kPort, {PointRecord(7, 45, 0x0001, "2001-02-03T04:05:06.100Z"),
                              PointRecord(8, 46, 0x0001, "2001-02-03T04:05:06.200Z"), cut});
    writer.AddCommand("", kPort, "!A", 1, "kelhost", 0);
    writer.AddRecords("", kPort, {});
    writer.AddRecords("", kPort, {lost, PointRecord(14, 47, 0x0001, "2001-02-03T04:05:06.500Z")});
    EXPECT_EQ(writer.status().waiting, 6u);
    EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events"), "0");

    lock.Release();
    ASSERT_TRUE(AllWritten(writer, 6));
    writer.Stop(milliseconds(5000));
    const Rows rows = QueryJournal(path, "SELECT time, kind, sequence, address, new_value, text, record FROM events "
                                         "ORDER BY id");
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"2001-02-03T04:05:06.100Z", "record", "7", "045", "1",
                                                 "alarm 045 Stair 2 level 7", "ALARM: FIRE 045 Stair 2 level 7"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"2001-02-03T04:05:06.200Z", "record", "8", "046", "1",
                                                 "alarm 046 Stair 2 level 8", "ALARM: FIRE 046 Stair 2 level 8"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"2001-02-03T04:05:06.300Z", "cut", "9", "NULL", "NULL",
                                                 "a record cut after 52 of 85 bytes", "TROUBL"}));
    EXPECT_EQ(rows[3][1], "command");
    EXPECT_TRUE(std::regex_match(rows[3][0], kJournalTime)) << rows[3][0];
    EXPECT_LT("2001-02-03T04:05:06.500Z", rows[3][0]) << "a command's row has the time of the call";
    EXPECT_EQ(rows[4], (std::vector<std::string>{"2001-02-03T04:05:06.400Z", "lost", "10", "NULL", "4",
                                                 "4 records lost: the host fell behind", "NULL"}));
    EXPECT_EQ(rows[5], (std::vector<std::string>{"2001-02-03T04:05:06.500Z", "record", "14", "047", "1",
                                                 "alarm 047 Stair 2 level 14", "ALARM: FIRE 047 Stair 2 level 14"}));
}

// A file system out of room, made two ways: a small tmpfs filled up (ENOSPC, "database or disk
// is full"), and a file size limit for this process (RLIMIT_FSIZE: EFBIG, "disk I/O error").
// Each gives room back later, and nothing may be lost or reordered.
struct NoRoom {
    const char *name;
    const char *error; // as the notice gives it
};

void PrintTo(const NoRoom &one, std::ostream *out) { *out << one.name; }

class JournalWriterNoRoom : public testing::TestWithParam<NoRoom> {};

TEST_P(JournalWriterNoRoom, RowsWaitWhileTheFileSystemIsFullAndAreAllWrittenInOrderOnceThereIsRoom) {
    const NoRoom &one = GetParam();
    TemporaryFolder folder;
    const bool tmpfs = std::string(one.name) == "full tmpfs";
    SmallFileSystem small(folder.Path("small"), 512 * 1024);
    if (tmpfs && !small.ready())
        GTEST_SKIP() << small.reason();
    const std::string path = tmpfs ? folder.Path("small/events.db") : folder.Path("events.db");
    kelhost::JournalWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(Quick(path), error)) << error;
    Notices notices(writer);
    for (int i = 0; i < 3; ++i)
        AddNumbered(writer, i);
    ASSERT_TRUE(AllWritten(writer, 3)) << notices.Text();

    const std::string filler = folder.Path("small/filler");
    struct rlimit unlimited {};
    getrlimit(RLIMIT_FSIZE, &unlimited);
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN); // EFBIG instead of the signal
    if (tmpfs) {
        ASSERT_TRUE(FillFileSystem(filler));
    } else {
        // Every file may keep its size, none may grow: the next commit cannot append.
        const rlimit limit{static_cast<rlim_t>(std::max(fs::file_size(path), fs::file_size(path + "-wal"))),
                           unlimited.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    constexpr int kRows = 600; // more than the pages the WAL holds already
    for (int i = 3; i < kRows; ++i)
        AddNumbered(writer, i);
    EXPECT_TRUE(notices.WaitFor(R"(journal: \d+ rows? waiting: )" + std::string(one.error) + "; trying again"))
        << notices.Text();
    EXPECT_GT(writer.status().waiting, 0u);

    if (tmpfs)
        fs::remove(filler);
    else
        setrlimit(RLIMIT_FSIZE, &unlimited);
    std::signal(SIGXFSZ, oldSignal);
    ASSERT_TRUE(AllWritten(writer, kRows)) << notices.Text();
    EXPECT_TRUE(notices.WaitFor("journal: every waiting row written")) << notices.Text();
    writer.Stop(milliseconds(5000));

    const Rows rows = KindsAndValues(path);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows));
    for (int i = 0; i < kRows; ++i)
        ASSERT_EQ(rows[static_cast<std::size_t>(i)], Numbered(i)) << "row " << i;
    EXPECT_EQ(QueryJournalValue(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(writer.status().lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, JournalWriterNoRoom,
                         testing::Values(NoRoom{"full tmpfs", "database or disk is full"},
                                         NoRoom{"file size limit", "disk I/O error"}),
                         [](const testing::TestParamInfo<NoRoom> &tested) {
                             return std::string(tested.param.name) == "full tmpfs" ? "FullTmpfs" : "FileSizeLimit";
                         });

TEST(JournalWriter, PastTheBoundRowsAreCountedAndOneJournalRowSaysHowManyAndWhen) {
    struct Case {
        std::size_t bound;
        int beforeLock; // written at once
        int whileLocked;
        int afterwards; // added once the gap's row is written
    };
    const Case cases[] = {
        {50, 0, 80, 5},
        {1, 2, 3, 2},
        {7, 4, 7, 1},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE("bound " + std::to_string(one.bound));
        TemporaryFolder folder;
        const std::string path = folder.Path("events.db");
        kelhost::JournalSettings settings = Quick(path);
        settings.maxWaitingRows = one.bound;
        kelhost::JournalWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(settings, error)) << error;
        Notices notices(writer);
        int next = 0;
        for (; next < one.beforeLock; ++next) {
            AddNumbered(writer, next);
            ASSERT_TRUE(AllWritten(writer, static_cast<std::uint64_t>(next) + 1));
        }

        HeldWriteLock lock(path);
        ASSERT_TRUE(lock.held()) << lock.error();
        const std::string first = TimeNow();
        for (int i = 0; i < one.whileLocked; ++i, ++next)
            AddNumbered(writer, next);
        const std::string last = TimeNow();
        const std::size_t kept = std::min<std::size_t>(one.bound, static_cast<std::size_t>(one.whileLocked));
        const std::size_t lost = static_cast<std::size_t>(one.whileLocked) - kept;
        EXPECT_EQ(writer.status().waiting, kept);
        EXPECT_EQ(writer.status().lost, lost);
        if (lost > 0) {
            EXPECT_TRUE(notices.WaitFor("journal: " + std::to_string(kept) +
                                        " rows? waiting, as many as are kept: rows from now on are not kept"))
                << notices.Text();
        }

        lock.Release();
        ASSERT_TRUE(AllWritten(writer, static_cast<std::uint64_t>(one.beforeLock) + kept + (lost > 0)))
            << notices.Text();
        for (int i = 0; i < one.afterwards; ++i, ++next) {
            AddNumbered(writer, next);
            ASSERT_TRUE(AllWritten(writer, static_cast<std::uint64_t>(one.beforeLock) + kept + (lost > 0) +
                                               static_cast<std::uint64_t>(i) + 1));
        }
        writer.Stop(milliseconds(5000));

        // The rows kept, the gap's row, then the rows added after it, in that order.
        Rows expected;
        for (int i = 0; i < one.beforeLock + static_cast<int>(kept); ++i)
            expected.push_back(Numbered(i));
        if (lost > 0)
            expected.push_back({"journal", std::to_string(lost)});
        for (int i = one.beforeLock + one.whileLocked; i < next; ++i)
            expected.push_back(Numbered(i));
        EXPECT_EQ(KindsAndValues(path), expected);
        EXPECT_EQ(writer.status().lost, lost);
        if (lost == 0)
            continue;

        const Rows gap = QueryJournal(path, "SELECT time, port, address, old_value, source, text FROM events "
                                            "WHERE kind = 'journal'");
        ASSERT_EQ(gap.size(), 1u);
        std::smatch times;
        const std::regex text(std::to_string(lost) + " rows? not kept, seen from (\\S+) to (\\S+): " +
                              std::to_string(one.bound) + " rows were waiting for the database already");
        ASSERT_TRUE(std::regex_match(gap[0][5], times, text)) << gap[0][5];
        EXPECT_TRUE(std::regex_match(times[1].str(), kJournalTime)) << times[1];
        EXPECT_LE(first, times[1].str());
        EXPECT_LE(times[1].str(), times[2].str());
        EXPECT_LE(times[2].str(), last);
        EXPECT_EQ(gap[0][0], times[1].str()) << "the gap's row sorts where its first missing row would";
        EXPECT_EQ(std::vector<std::string>(gap[0].begin() + 1, gap[0].begin() + 5),
                  (std::vector<std::string>{kPort, "NULL", "NULL", "kelhost"}));
        EXPECT_TRUE(notices.WaitFor("journal: " + gap[0][5] + "$")) << notices.Text();
    }
}

TEST(JournalWriter, RowsStillWaitingAtStopAreCountedAndNamedAndAStopWithTimeWritesThem) {
    TemporaryFolder folder;
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "lock released during the stop" : "lock held past the stop");
        const std::string path = folder.Path(released ? "released.db" : "held.db");
        kelhost::JournalWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(Quick(path), error)) << error;
        Notices notices(writer);
        HeldWriteLock lock(path);
        ASSERT_TRUE(lock.held()) << lock.error();
        for (int i = 0; i < 10; ++i)
            AddNumbered(writer, i);
        ASSERT_TRUE(notices.WaitFor(R"(journal: \d+ rows? waiting: database is locked)")) << notices.Text();
        if (!released) {
            writer.Stop(milliseconds(300));
            EXPECT_TRUE(notices.WaitFor(R"(journal: 10 rows not written: the database did not take them within )"
                                        R"(0\.3 s \(database is locked\)$)"))
                << notices.Text();
            EXPECT_EQ(writer.status().lost, 10u);
            lock.Release();
            EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events"), "0");
        } else {
            // Released while Stop waits or before: either way within its generous limit.
            std::thread release([&lock] {
                std::this_thread::sleep_for(milliseconds(200));
                lock.Release();
            });
            writer.Stop(milliseconds(20000));
            release.join();
            EXPECT_EQ(writer.status().lost, 0u) << notices.Text();
            EXPECT_EQ(QueryJournalValue(path, "SELECT count(*) FROM events"), "10");
        }
        EXPECT_FALSE(writer.isOpen());
        writer.AddLink("", kPort, true, "after the stop");
        EXPECT_EQ(writer.status().waiting, 0u) << "a stopped writer takes no rows";
    }
}

// Opens `path` with a writer that must refuse it with `expected`, and leaves it as it was.
void ExpectRefusedAndLeftAsItWas(const std::string &path, const std::string &expected) {
    const bool regular = fs::is_regular_file(path);
    const std::string bytes = regular ? FileBytes(path) : "";
    kelhost::JournalWriter writer;
    std::string error;
    EXPECT_FALSE(writer.Open(Quick(path), error));
    EXPECT_EQ(error, expected);
    EXPECT_FALSE(writer.isOpen());
    if (regular) {
        EXPECT_EQ(FileBytes(path), bytes);
    }
    EXPECT_FALSE(fs::exists(path + "-wal"));
}

// A journal with one row, in a folder of its own: `folder`/data/events.db.
std::string MadeJournal(const TemporaryFolder &folder) {
    const std::string data = folder.Path("data");
    fs::create_directories(data);
    const std::string journal = data + "/events.db";
    kelhost::EventJournal made;
    std::string error;
    EXPECT_TRUE(made.Open(journal, error)) << error;
    EXPECT_TRUE(made.RecordLink(kPort, true, "link ok"));
    return journal;
}

// Files the writer must refuse at once, so serve does not start on them; each left as it was.
TEST(JournalWriter, FilesThatCannotBeJournalsAreRefusedAtOpenAndLeftAsTheyWere) {
    TemporaryFolder folder;
    const std::string folderAsJournal = folder.Path("a folder");
    fs::create_directories(folderAsJournal);
    const std::string fifo = folder.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = folder.Path("notes.txt");
    std::ofstream(text) << "alarm on 045 at 16:00, see the log book\n";
    const std::string other = folder.Path("other.db");
    QueryJournal(other, "CREATE TABLE events (id INTEGER PRIMARY KEY, time TEXT)");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {folderAsJournal, folderAsJournal + " is not a kelhost journal: a directory"},
        {fifo, fifo + " is not a kelhost journal: a FIFO"},
        {text, text + " is not a kelhost journal: not an SQLite database"},
        {other, other + " is not a kelhost journal: an SQLite database of another kind"},
    };
    for (const auto &one : cases) {
        SCOPED_TRACE(one.path);
        ExpectRefusedAndLeftAsItWas(one.path, one.error);
    }
}

// Files that are journals but cannot be written: an immutable file, and a read-only file system
// with a journal on it or none yet. Each needs what a machine may not allow (a file attribute, a
// bind mount), and is skipped with the reason where it does not.
struct ReadOnlyCase {
    const char *name;
    bool immutable; // an immutable copy of the journal; else `file` under a read-only bind mount
    const char *file;
    const char *error; // after the path
};

void PrintTo(const ReadOnlyCase &one, std::ostream *out) { *out << one.name; }

class JournalWriterReadOnly : public testing::TestWithParam<ReadOnlyCase> {};

TEST_P(JournalWriterReadOnly, AJournalThatCannotBeWrittenIsRefusedAtOpenAndLeftAsItWas) {
    const ReadOnlyCase &one = GetParam();
    TemporaryFolder folder;
    const std::string journal = MadeJournal(folder);
    std::optional<ImmutableFile> locked;
    std::optional<ReadOnlyView> view;
    std::string path, skip;
    if (one.immutable) {
        path = folder.Path(one.file);
        fs::copy_file(journal, path);
        skip = locked.emplace(path).reason();
    } else {
        skip = view.emplace(folder.Path("data"), folder.Path("view")).reason();
        path = folder.Path("view/") + one.file;
    }
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const bool existed = fs::exists(path);
    ExpectRefusedAndLeftAsItWas(path, path + one.error);
    EXPECT_EQ(fs::exists(path), existed) << "nothing made";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, JournalWriterReadOnly,
    testing::Values(
        ReadOnlyCase{"ImmutableFile", true, "immutable.db",
                     " cannot be written: it opens read-only (a read-only file or file system)"},
        ReadOnlyCase{"JournalOnReadOnlyMount", false, "events.db",
                     " cannot be written: it opens read-only (a read-only file or file system)"},
        ReadOnlyCase{"NewFileOnReadOnlyMount", false, "new.db", ": unable to open database file"}),
    [](const testing::TestParamInfo<ReadOnlyCase> &tested) { return std::string(tested.param.name); });

// The file deleted, renamed or replaced while the writer has it open: noticed, told, and the
// rows from then on in the file at the path, after a row saying why they start there.
TEST(JournalWriter, AFileDeletedRenamedOrReplacedWhileOpenIsNoticedAndTheRowsGoToTheFileAtThePath) {
    // What happens to the file, from its path and a second path in the same folder; a
    // replacement journal's rows go in `replacement`.
    using Fault = std::function<void(const std::string &path, const std::string &elsewhere, Rows &replacement)>;
    const Fault deleteWithItsFiles = [](const std::string &path, const std::string &, Rows &) {
        for (const char *end : {"", "-wal", "-shm"})
            fs::remove(path + end);
    };
    const Fault deleteMainOnly = [](const std::string &path, const std::string &, Rows &) { fs::remove(path); };
    const Fault renameAway = [](const std::string &path, const std::string &elsewhere, Rows &) {
        fs::rename(path, elsewhere);
    };
    const Fault replaceByJournal = [](const std::string &path, const std::string &elsewhere, Rows &replacement) {
        kelhost::EventJournal other;
        std::string error;
        EXPECT_TRUE(other.Open(elsewhere, error)) << error;
        EXPECT_TRUE(other.RecordCommand(kPort, "!S", 1, "another kelhost", 0));
        other.Close();
        replacement = KindsAndValues(elsewhere);
        fs::rename(elsewhere, path);
    };
    const Fault replaceByText = [](const std::string &path, const std::string &elsewhere, Rows &) {
        std::ofstream(elsewhere) << "not a journal\n";
        fs::rename(elsewhere, path);
    };
    struct Case {
        const char *name;
        const Fault &fault;
        const char *notice;
        bool notAJournal;     // the path holds a file that is no journal until it is taken away
        bool keptElsewhere;   // the old file lives on at the second path
    };
    const Case cases[] = {
        {"deleted with its -wal and -shm", deleteWithItsFiles, "was deleted or renamed while serving", false, false},
        {"deleted, its -wal and -shm left", deleteMainOnly, "was deleted or renamed while serving", false, false},
        {"renamed", renameAway, "was deleted or renamed while serving", false, true},
        {"replaced by another journal", replaceByJournal, "was replaced while serving", false, false},
        {"replaced by a text file", replaceByText, "was replaced while serving", true, false},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        TemporaryFolder folder;
        const std::string path = folder.Path("events.db");
        kelhost::JournalWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(Quick(path), error)) << error;
        Notices notices(writer);
        for (int i = 0; i < 3; ++i)
            AddNumbered(writer, i);
        ASSERT_TRUE(AllWritten(writer, 3)) << notices.Text();

        const std::string elsewhere = folder.Path("elsewhere.db");
        Rows replacement;
        one.fault(path, elsewhere, replacement);
        EXPECT_TRUE(notices.WaitFor("journal: the file " + path + " " + one.notice)) << notices.Text();
        if (one.notAJournal) {
            // Not a journal: nothing is written to it, the rows wait and the operator is told,
            // until the file is taken away and a journal can be made there.
            AddNumbered(writer, 3);
            EXPECT_TRUE(notices.WaitFor(R"(journal: 1 row waiting, \d+\.\d s behind: )" + path +
                                        " is not a kelhost journal: not an SQLite database"))
                << notices.Text();
            EXPECT_EQ(FileBytes(path), "not a journal\n");
            fs::remove(path);
        }
        EXPECT_TRUE(notices.WaitFor("journal: writing to the file now at " + path)) << notices.Text();
        for (int i = 4; i < 6; ++i)
            AddNumbered(writer, i);
        ASSERT_TRUE(AllWritten(writer, 3 + 1 + (one.notAJournal ? 3 : 2))) << notices.Text();
        writer.Stop(milliseconds(5000));

        Rows expected = replacement;
        expected.push_back({"journal", "NULL"});
        if (one.notAJournal)
            expected.push_back(Numbered(3));
        for (int i = 4; i < 6; ++i)
            expected.push_back(Numbered(i));
        EXPECT_EQ(KindsAndValues(path), expected);
        EXPECT_EQ(QueryJournalValue(path, "SELECT text FROM events WHERE kind = 'journal'"),
                  "a new journal: the file at " + path +
                      " was deleted or replaced while kelhost wrote to it; rows before this one are not here");
        EXPECT_EQ(QueryJournalValue(path, "PRAGMA integrity_check"), "ok");
        if (one.keptElsewhere) {
            // The renamed file keeps what was written to it, whole.
            EXPECT_EQ(KindsAndValues(elsewhere), (Rows{Numbered(0), Numbered(1), Numbered(2)}));
            EXPECT_EQ(QueryJournalValue(elsewhere, "PRAGMA integrity_check"), "ok");
        }
        EXPECT_EQ(writer.status().lost, 0u);
    }
}

// Rows of known ages, straight into the file as a journal of long standing holds them.
void WriteAgedRows(const std::string &path, const std::vector<std::pair<std::chrono::hours, int>> &ages) {
    kelhost::EventJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, error)) << error;
    std::vector<kelhost::JournalRow> rows;
    for (const auto &[age, count] : ages)
        for (int i = 0; i < count; ++i)
            rows.push_back(kelhost::CommandRow(kelhost::JournalTimeText(std::chrono::system_clock::now() - age), kPort,
                                               "!A", static_cast<uint16_t>(age.count()), "kelhost", 0));
    ASSERT_TRUE(journal.Write(rows)) << journal.LastError();
}

TEST(JournalWriter, KeepDaysDeletesOlderRowsInSmallBatchesAndKeepsTheRest) {
    using std::chrono::hours;
    const hours day(24);
    // new_value holds each row's age in hours.
    const std::vector<std::pair<hours, int>> ages = {
        {400 * day, 700}, {31 * day, 450}, {29 * day, 3}, {2 * day, 2}, {hours(1), 1}};
    struct Case {
        int keepDays;
        Rows left; // age in hours and rows of that age, the oldest first
    };
    const Case cases[] = {
        {0, {{"9600", "700"}, {"744", "450"}, {"696", "3"}, {"48", "2"}, {"1", "1"}}},
        {30, {{"696", "3"}, {"48", "2"}, {"1", "1"}}},
        {1, {{"1", "1"}}},
    };
    for (const Case &one : cases) {
        SCOPED_TRACE("keep " + std::to_string(one.keepDays) + " days");
        TemporaryFolder folder;
        const std::string path = folder.Path("events.db");
        WriteAgedRows(path, ages);
        kelhost::JournalSettings settings = Quick(path);
        settings.keepDays = one.keepDays;
        settings.pruneBatchRows = 100;
        kelhost::JournalWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(settings, error)) << error;
        // Rows added while old ones go are written among the batches.
        for (int i = 0; i < 20; ++i)
            AddNumbered(writer, i);
        int wanted = 20;
        for (const std::vector<std::string> &age : one.left)
            wanted += std::stoi(age[1]);
        EXPECT_TRUE(Eventually([&] {
            return QueryJournalValue(path, "SELECT count(*) FROM events") == std::to_string(wanted);
        })) << QueryJournalValue(path, "SELECT count(*) FROM events");
        ASSERT_TRUE(AllWritten(writer, 20));
        writer.Stop(milliseconds(5000));

        EXPECT_EQ(QueryJournal(path, "SELECT new_value, count(*) FROM events WHERE source = 'kelhost' "
                                     "GROUP BY new_value ORDER BY min(id)"),
                  one.left);
        Rows added = QueryJournal(path, "SELECT kind, new_value FROM events WHERE source IS NOT 'kelhost' ORDER BY id");
        ASSERT_EQ(added.size(), 20u);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(added[static_cast<std::size_t>(i)], Numbered(i));
        EXPECT_EQ(QueryJournalValue(path, "PRAGMA integrity_check"), "ok");
    }
}

} // namespace
} // namespace kelnf::test
