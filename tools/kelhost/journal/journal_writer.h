// kelhost serve's way into the event journal. Each event becomes rows in a queue in memory, in
// the order seen and stamped with the time seen; a thread of the writer's own writes them, all
// that wait in one transaction (up to a batch's size, never parting the rows of one call). The callers (the look loop, the Modbus
// server) never wait for the database: while it is locked by another process, full or failing,
// the rows wait and the thread tries again, and the operator is told through notices.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelhost/feed/feed_entry.h"
#include "kelhost/gateway/busy_watch.h"
#include "kelhost/model/image_snapshot.h"
#include "kelhost/journal/event_journal.h"
#include "kelhost/journal/journal_rows.h"

namespace kelhost {

struct JournalSettings {
    std::string path;
    std::size_t maxWaitingRows = 100000;        // rows kept in memory while the database cannot take them
    std::chrono::milliseconds retryPause{1000}; // between attempts while the database is busy or failing
    std::chrono::milliseconds busyTimeout{250}; // SQLite's own wait per attempt: short, on the writer's thread
    int keepDays = 0; // 0 (or less): keep every row; else delete rows older than that (36500 at most), in batches
    // While nothing else is to be done: how often the path is checked for the file being
    // deleted or replaced (it is checked before every batch as well), how often old rows are
    // looked for, and how often a notice repeats while rows wait.
    std::chrono::milliseconds fileCheckEvery{2000};
    std::chrono::milliseconds pruneEvery{std::chrono::minutes(10)};
    int pruneBatchRows = 500; // rows deleted per transaction
    std::chrono::milliseconds noticeEvery{10000};
};

class JournalWriter {
  public:
    JournalWriter() = default;
    ~JournalWriter(); // Stop with no time to wait, if still open
    JournalWriter(const JournalWriter &) = delete;
    JournalWriter &operator=(const JournalWriter &) = delete;

    // Opens the journal (made if new) on the caller's thread and proves it writable with a
    // commit; refuses, with `error`, what EventJournal::Open refuses. Then starts the thread.
    bool Open(const JournalSettings &settings, std::string &error);

    // Each puts rows in the queue (a short lock only) and returns; the time of the call is the
    // rows' time, but for AddRecords. `panel` is the panel's name in a site, `port` its port; a
    // panel served alone has no name (empty), and its port names it in the journal. Past
    // settings.maxWaitingRows, rows are counted instead, and a row of kind "journal" says how
    // many were not kept once the database takes rows again. The rows of one call are written
    // in one transaction, unless they are more than one transaction takes (1000 rows, with the
    // words they changed).
    void AddChanges(const std::string &panel, const std::string &port, const ImageSnapshot &before,
                    const ImageSnapshot &after);
    void AddCommand(const std::string &panel, const std::string &port, const std::string &address, uint16_t value,
                    const std::string &source, int32_t result);
    void AddLink(const std::string &panel, const std::string &port, bool ok, const std::string &text);
    // One row per entry of the panel's feed (FeedRow), in the order given, each at its entry's
    // own time (when the record's last byte came), not the time of the call.
    void AddRecords(const std::string &panel, const std::string &port, const std::vector<FeedEntry> &entries);
    // Rows the caller made, each naming its panel and port and carrying its time: one round of
    // looks at every panel of a site, say, which then commits together.
    void AddRows(std::vector<JournalRow> rows);

    // Lines for the operator since the last call, oldest first, each starting "journal: ".
    std::vector<std::string> TakeNotices();

    struct Status {
        std::size_t waiting;   // rows in memory, not yet written
        std::uint64_t written; // rows committed, the journal's own among them
        std::uint64_t lost;    // rows not kept (the queue was full) or still waiting at Stop
        std::string lastError; // why the last attempt failed; empty once one succeeds
    };
    Status status();

    // Writes what it can within `limit` (one attempt at least), then ends the thread and closes
    // the file. Rows still waiting then are counted as lost and named in a notice.
    void Stop(std::chrono::milliseconds limit);
    bool isOpen() const { return open_; }
    // False once the writer's thread has been inside the database (a write, a prune, a reopen)
    // for `limit`: SQLite or the disk under it hangs. A database that refuses rows is not a hang:
    // the thread waits between attempts, and the rows wait in the queue.
    bool Alive(std::chrono::steady_clock::duration limit) const;

  private:
    using Clock = std::chrono::steady_clock;
    BusyWatch busy_; // the thread inside the database
    struct Waiting {
        JournalRow row;
        Clock::time_point added;
        // On the first row of a call: the rows the call queued, which go in one transaction;
        // 0 on the others.
        std::size_t callRows = 0;
    };

    void Add(const std::string &panel, std::vector<JournalRow> rows); // each row names `panel`
    void Add(std::vector<JournalRow> rows);
    void Run();
    // The writer thread's steps; those named with "Locked" run with `mutex_` held.
    bool WriteBatch(std::string &error);
    bool Reopen(std::string &error);
    bool CheckFile(Clock::time_point now, bool writing, std::string &error);
    void Prune(Clock::time_point now);
    void TakeBatchLocked();
    void CloseGapLocked();
    void AfterWriteLocked(Clock::time_point started);
    void AfterFailureLocked(const std::string &error, Clock::time_point now);
    void NoticeIfBehindLocked(Clock::time_point now);
    void NoticeLocked(const std::string &text);
    std::size_t WaitingLocked() const { return waiting_.size() + batch_.size(); }
    Clock::duration OldestWaitLocked(Clock::time_point now) const;

    JournalSettings settings_;
    std::atomic<bool> open_{false};
    std::thread thread_;

    // The writer's thread alone, once started: the database and its schedule.
    EventJournal journal_;
    bool moved_ = false;        // the file at the path is not the open one: it is let go of first
    bool fileReplaced_ = false; // a new file at the path is to start with a row saying why
    Clock::time_point nextFileCheck_, nextPrune_;
    bool pruneMore_ = false; // the last batch deleted a full batch: more to go

    mutable std::mutex mutex_; // guards everything below; held briefly, never over the database
    std::condition_variable wake_;
    bool accepting_ = false;
    bool stopping_ = false;
    Clock::time_point stopBy_;
    std::chrono::milliseconds stopLimit_{0};
    std::deque<Waiting> waiting_;
    // The rows being written: taken from the front of waiting_, given back to nobody. Kept on
    // a failure and written first on the next attempt, so order holds. Changed under the lock
    // (status counts it), read by the writer's thread without it.
    std::vector<JournalRow> batch_;
    Clock::time_point batchOldest_; // when its first row was added
    std::vector<std::string> notices_;
    std::uint64_t written_ = 0;
    std::uint64_t lost_ = 0;
    std::string lastError_;
    std::string lastPanel_, lastPort_;
    // Rows not kept since the queue filled up: how many, and the panel, port and times of the
    // first and the last.
    std::uint64_t notKept_ = 0;
    std::string notKeptPanel_, notKeptPort_, notKeptFirst_, notKeptLast_;
    // Rows wait because attempts fail or cannot keep up: a notice at the first failure, one now
    // and then while rows wait, and one when every row is written again.
    bool failing_ = false;
    bool behind_ = false;
    Clock::duration mostBehind_{};
    Clock::time_point nextBehindNotice_;
};

} // namespace kelhost
