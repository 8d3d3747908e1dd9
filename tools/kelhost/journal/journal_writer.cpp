#include "kelhost/journal/journal_writer.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <utility>

namespace kelhost {
namespace {

// Rows per transaction at most: a long backlog goes in commits of bounded size, each holding the
// write lock briefly, so a reader or another writer gets its turn between them.
constexpr std::size_t kBatchRows = 1000;
// Notices held for a caller that does not take them: the newest.
constexpr std::size_t kMaxNotices = 100;
constexpr int kMostKeepDays = 36500;

std::string Seconds(std::chrono::steady_clock::duration span) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(span).count());
    return text;
}

std::string RowCount(std::size_t count) { return std::to_string(count) + (count == 1 ? " row" : " rows"); }

std::string TimeNow() { return JournalTimeText(std::chrono::system_clock::now()); }

} // namespace

JournalWriter::~JournalWriter() { Stop(std::chrono::milliseconds(0)); }

bool JournalWriter::Open(const JournalSettings &settings, std::string &error) {
    if (thread_.joinable()) {
        error = "a journal is open already";
        return false;
    }
    // The first open may wait out another's lock for the long timeout: nothing waits on it yet.
    if (!journal_.Open(settings.path, error))
        return false;
    journal_.SetBusyTimeout(settings.busyTimeout);
    settings_ = settings;
    // Room for one row at least, a batch of one row at least, and no more than a century kept
    // (the clock's range bounds the cut-off time).
    settings_.maxWaitingRows = std::max<std::size_t>(settings_.maxWaitingRows, 1);
    settings_.pruneBatchRows = std::max(settings_.pruneBatchRows, 1);
    settings_.keepDays = std::min(settings_.keepDays, kMostKeepDays);
    const Clock::time_point now = Clock::now();
    nextFileCheck_ = now + settings_.fileCheckEvery;
    nextPrune_ = now;
    pruneMore_ = false;
    moved_ = fileReplaced_ = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        accepting_ = true;
        stopping_ = false;
        waiting_.clear();
        batch_.clear();
        notices_.clear();
        written_ = lost_ = notKept_ = 0;
        lastError_.clear();
        failing_ = behind_ = false;
        for (const std::string &note : journal_.TakeNotes())
            NoticeLocked("journal: " + note);
    }
    open_ = true;
    thread_ = std::thread(&JournalWriter::Run, this);
    return true;
}

void JournalWriter::AddChanges(const std::string &panel, const std::string &port, const ImageSnapshot &before,
                               const ImageSnapshot &after) {
    std::vector<JournalRow> rows;
    AppendChangeRows(TimeNow(), port, before, after, rows);
    Add(panel, std::move(rows));
}

void JournalWriter::AddCommand(const std::string &panel, const std::string &port, const std::string &address,
                               uint16_t value, const std::string &source, int32_t result) {
    Add(panel, {CommandRow(TimeNow(), port, address, value, source, result)});
}

void JournalWriter::AddLink(const std::string &panel, const std::string &port, bool ok, const std::string &text) {
    Add(panel, {LinkRow(TimeNow(), port, ok, text)});
}

void JournalWriter::AddRecords(const std::string &panel, const std::string &port,
                               const std::vector<FeedEntry> &entries) {
    if (entries.empty())
        return;
    // Made before the lock is taken: the lock is held only to queue them.
    const std::string now = TimeNow();
    std::vector<JournalRow> rows;
    rows.reserve(entries.size());
    for (const FeedEntry &entry : entries)
        rows.push_back(FeedRow(port, entry, now));
    Add(panel, std::move(rows));
}

void JournalWriter::AddRows(std::vector<JournalRow> rows) { Add(std::move(rows)); }

void JournalWriter::Add(const std::string &panel, std::vector<JournalRow> rows) {
    for (JournalRow &row : rows)
        row.panel = panel;
    Add(std::move(rows));
}

void JournalWriter::Add(std::vector<JournalRow> rows) {
    if (rows.empty())
        return;
    const Clock::time_point added = Clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    if (!accepting_) // not open, or stopping: there is no journal to keep them in
        return;
    const bool wasEmpty = waiting_.empty();
    lastPanel_ = rows.back().panel;
    lastPort_ = rows.back().port;
    CloseGapLocked();
    const std::size_t first = waiting_.size();
    for (JournalRow &row : rows) {
        // Once one row is not kept, none is until the gap's row can be: the journal then says
        // exactly which stretch is missing.
        if (notKept_ == 0 && WaitingLocked() < settings_.maxWaitingRows) {
            waiting_.push_back(Waiting{std::move(row), added, 0});
            continue;
        }
        if (notKept_ == 0) {
            notKeptPanel_ = row.panel;
            notKeptPort_ = row.port;
            notKeptFirst_ = row.time;
            NoticeLocked("journal: " + RowCount(WaitingLocked()) +
                         " waiting, as many as are kept: rows from now on are not kept until the database takes some");
        }
        ++notKept_;
        ++lost_;
        notKeptLast_ = row.time;
    }
    if (waiting_.size() > first)
        waiting_[first].callRows = waiting_.size() - first;
    if (wasEmpty && !waiting_.empty())
        wake_.notify_one();
}

std::vector<std::string> JournalWriter::TakeNotices() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> taken;
    taken.swap(notices_);
    return taken;
}

JournalWriter::Status JournalWriter::status() {
    std::lock_guard<std::mutex> hold(mutex_);
    return Status{WaitingLocked(), written_, lost_, lastError_};
}

void JournalWriter::Stop(std::chrono::milliseconds limit) {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        accepting_ = false;
        stopping_ = true;
        stopBy_ = Clock::now() + limit;
        stopLimit_ = limit;
    }
    wake_.notify_all();
    thread_.join();
    open_ = false;
}

bool JournalWriter::Alive(std::chrono::steady_clock::duration limit) const { return !open_ || busy_.Alive(limit); }

void JournalWriter::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        TakeBatchLocked();
        const bool stopping = stopping_;
        const bool hadRows = !batch_.empty();
        lock.unlock();

        const Clock::time_point started = Clock::now();
        busy_.Enter();
        std::string error;
        const bool ok = WriteBatch(error);
        // Old rows go only while nothing waits: writing comes first.
        if (ok && !hadRows && !stopping && settings_.keepDays > 0)
            Prune(started);
        busy_.Leave();

        lock.lock();
        const Clock::time_point now = Clock::now();
        if (ok)
            AfterWriteLocked(started);
        else
            AfterFailureLocked(error, now);
        CloseGapLocked();
        NoticeIfBehindLocked(now);
        if (stopping_ && (WaitingLocked() == 0 || now >= stopBy_))
            break;
        if (!ok) {
            // A pause before the next attempt, cut short once by a Stop so its limit counts.
            Clock::time_point until = now + settings_.retryPause;
            if (stopping_)
                until = std::min(until, stopBy_);
            const bool wasStopping = stopping_;
            wake_.wait_until(lock, until, [&] { return stopping_ != wasStopping; });
        } else if (waiting_.empty() && !pruneMore_) {
            Clock::time_point until = nextFileCheck_;
            if (settings_.keepDays > 0)
                until = std::min(until, nextPrune_);
            wake_.wait_until(lock, until, [&] { return stopping_ || !waiting_.empty(); });
        }
    }
    // Leaving: what still waits ends with the process.
    const std::size_t left = WaitingLocked();
    if (left > 0) {
        lost_ += left;
        NoticeLocked("journal: " + RowCount(left) + " not written: the database did not take them within " +
                     Seconds(stopLimit_) + (lastError_.empty() ? "" : " (" + lastError_ + ")"));
    }
    if (notKept_ > 0) // counted as lost already
        NoticeLocked("journal: " + RowsNotKeptText(notKept_, notKeptFirst_, notKeptLast_, settings_.maxWaitingRows));
    notKept_ = 0;
    waiting_.clear();
    batch_.clear();
    lock.unlock();
    // A moved file is let go of as above if it can be, so its WAL does not stay at the path.
    if (journal_.FileMoved())
        journal_.CloseMoved();
    journal_.Close();
}

bool JournalWriter::WriteBatch(std::string &error) {
    // Before every batch, not only now and then: rows written to a deleted file are gone.
    if (journal_.isOpen() && !CheckFile(Clock::now(), !batch_.empty(), error))
        return false;
    if (!journal_.isOpen() && !Reopen(error))
        return false;
    if (batch_.empty() || journal_.Write(batch_))
        return true;
    error = journal_.LastError();
    return false;
}

bool JournalWriter::CheckFile(Clock::time_point now, bool writing, std::string &error) {
    if (!moved_) {
        if (!writing && now < nextFileCheck_)
            return true;
        nextFileCheck_ = now + settings_.fileCheckEvery;
        if (!journal_.FileMoved())
            return true;
        // The rows from now on go to the file at the path, where the operator and `history`
        // look for them: a deleted file's rows would vanish with the process.
        moved_ = true;
        struct stat status {};
        const bool gone = stat(settings_.path.c_str(), &status) != 0;
        std::lock_guard<std::mutex> hold(mutex_);
        NoticeLocked("journal: the file " + settings_.path +
                     (gone ? " was deleted or renamed while serving; the rows from now on go to a new journal "
                             "made there"
                           : " was replaced while serving; the rows from now on go to the file now there"));
    }
    if (!journal_.CloseMoved()) {
        error = journal_.LastError();
        return false;
    }
    moved_ = false;
    fileReplaced_ = true;
    return true;
}

bool JournalWriter::Reopen(std::string &error) {
    if (!journal_.Open(settings_.path, error, settings_.busyTimeout))
        return false;
    std::lock_guard<std::mutex> hold(mutex_);
    if (fileReplaced_) {
        // First in the new file, at the time of the oldest row it gets, so time order holds.
        fileReplaced_ = false;
        std::string time = TimeNow();
        std::string panel = lastPanel_;
        std::string port = lastPort_;
        if (batch_.empty()) {
            batchOldest_ = Clock::now();
        } else {
            time = std::min(time, batch_.front().time);
            panel = batch_.front().panel;
            port = batch_.front().port;
        }
        JournalRow row = NewFileRow(time, port, settings_.path);
        row.panel = panel;
        batch_.insert(batch_.begin(), std::move(row));
    }
    for (const std::string &note : journal_.TakeNotes())
        NoticeLocked("journal: " + note);
    NoticeLocked("journal: writing to the file now at " + settings_.path);
    return true;
}

void JournalWriter::Prune(Clock::time_point now) {
    if (!pruneMore_ && now < nextPrune_)
        return;
    const auto keep = std::chrono::hours(24) * settings_.keepDays;
    int deleted = 0;
    if (!journal_.DeleteRowsBefore(JournalTimeText(std::chrono::system_clock::now() - keep), settings_.pruneBatchRows,
                                   deleted)) {
        // Tried again after a pause; a database that stays unwritable shows in the rows'
        // notices.
        pruneMore_ = false;
        nextPrune_ = now + settings_.retryPause;
        return;
    }
    pruneMore_ = deleted >= settings_.pruneBatchRows;
    if (!pruneMore_)
        nextPrune_ = now + settings_.pruneEvery;
}

void JournalWriter::TakeBatchLocked() {
    if (batch_.empty() && !waiting_.empty())
        batchOldest_ = waiting_.front().added;
    // Whole calls only: a round of looks at every panel, an alarm on each, commits as one. A call
    // larger than a batch alone goes in batches of its own, its rest a call of its own. A batch
    // counts the journal's rows; the words they changed ride along in the same transaction.
    auto isRow = [](const JournalRow &row) { return row.kind != kWordKind; };
    std::size_t batchRows = static_cast<std::size_t>(std::count_if(batch_.begin(), batch_.end(), isRow));
    while (!waiting_.empty()) {
        std::size_t take = waiting_.front().callRows;
        std::size_t callRows = 0;
        for (std::size_t i = 0; i < take; ++i)
            callRows += isRow(waiting_[i].row) ? 1 : 0;
        if (batchRows + callRows > kBatchRows) {
            if (!batch_.empty())
                break;
            // Past its first kBatchRows rows, with the words among them.
            std::size_t cut = 0;
            for (std::size_t rows = 0; rows < kBatchRows; ++cut)
                rows += isRow(waiting_[cut].row) ? 1 : 0;
            waiting_[cut].callRows = take - cut;
            take = cut;
            callRows = kBatchRows;
        }
        batchRows += callRows;
        for (std::size_t i = 0; i < take; ++i) {
            batch_.push_back(std::move(waiting_.front().row));
            waiting_.pop_front();
        }
    }
}

void JournalWriter::CloseGapLocked() {
    if (notKept_ == 0 || WaitingLocked() >= settings_.maxWaitingRows)
        return;
    JournalRow row = RowsNotKeptRow(notKeptPort_, notKept_, notKeptFirst_, notKeptLast_, settings_.maxWaitingRows);
    row.panel = notKeptPanel_;
    waiting_.push_back(Waiting{std::move(row), Clock::now(), 1});
    NoticeLocked("journal: " + RowsNotKeptText(notKept_, notKeptFirst_, notKeptLast_, settings_.maxWaitingRows));
    notKept_ = 0;
    wake_.notify_one();
}

void JournalWriter::AfterWriteLocked(Clock::time_point started) {
    if (behind_ && !batch_.empty())
        mostBehind_ = std::max(mostBehind_, Clock::now() - batchOldest_);
    written_ += batch_.size();
    batch_.clear();
    failing_ = false;
    lastError_.clear();
    // Caught up: nothing waits but rows added while this batch was written.
    if (behind_ && (waiting_.empty() || waiting_.front().added >= started)) {
        NoticeLocked("journal: every waiting row written" +
                     (mostBehind_ > Clock::duration::zero() ? "; the oldest had waited " + Seconds(mostBehind_)
                                                            : std::string()));
        behind_ = false;
        mostBehind_ = Clock::duration::zero();
    }
}

void JournalWriter::AfterFailureLocked(const std::string &error, Clock::time_point now) {
    lastError_ = error;
    if (failing_)
        return; // repeated now and then by NoticeIfBehindLocked
    failing_ = true;
    behind_ = true;
    nextBehindNotice_ = now + settings_.noticeEvery;
    const std::size_t count = WaitingLocked();
    NoticeLocked("journal: " + (count > 0 ? RowCount(count) + " waiting: " : std::string()) + error +
                 "; trying again every " + Seconds(settings_.retryPause));
}

void JournalWriter::NoticeIfBehindLocked(Clock::time_point now) {
    const std::size_t count = WaitingLocked();
    if (count == 0)
        return;
    const Clock::duration oldest = OldestWaitLocked(now);
    if (!behind_) {
        if (oldest < settings_.noticeEvery)
            return; // keeping up
        behind_ = true;
    } else if (now < nextBehindNotice_) {
        return;
    }
    mostBehind_ = std::max(mostBehind_, oldest);
    nextBehindNotice_ = now + settings_.noticeEvery;
    NoticeLocked("journal: " + RowCount(count) + " waiting, " + Seconds(oldest) + " behind" +
                 (lastError_.empty() ? "" : ": " + lastError_));
}

void JournalWriter::NoticeLocked(const std::string &text) {
    notices_.push_back(text);
    if (notices_.size() > kMaxNotices)
        notices_.erase(notices_.begin());
}

JournalWriter::Clock::duration JournalWriter::OldestWaitLocked(Clock::time_point now) const {
    if (!batch_.empty())
        return now - batchOldest_;
    if (!waiting_.empty())
        return now - waiting_.front().added;
    return Clock::duration::zero();
}

} // namespace kelhost
