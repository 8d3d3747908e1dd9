// A journal file looked at, or set up, with SQLite directly, the way any other reader of the
// file would; and the troubles a journal meets, made for real: another connection holding the
// write lock, a read-only file system, an immutable file, a full file system.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

namespace kelnf::test {

using Rows = std::vector<std::vector<std::string>>;

// Every row `sql` gives, each column as text; NULL reads "NULL". An "error: ..." row when the
// file or a statement fails, and no statement after it runs. A missing file is made.
inline Rows QueryJournal(const std::string &path, const std::string &sql) {
    Rows rows;
    sqlite3 *database = nullptr;
    bool failed = sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
                  SQLITE_OK;
    if (failed)
        rows.push_back({std::string("error: ") + sqlite3_errmsg(database)});
    // Statement by statement, for SQL with several.
    const char *next = sql.c_str();
    while (!failed && *next != '\0') {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(database, next, -1, &statement, &next) != SQLITE_OK) {
            rows.push_back({std::string("error: ") + sqlite3_errmsg(database)});
            failed = true;
        }
        int step = SQLITE_DONE;
        while (statement != nullptr && (step = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const unsigned char *text = sqlite3_column_text(statement, column);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char *>(text) : "NULL");
            }
            rows.push_back(row);
        }
        if (step != SQLITE_DONE) {
            rows.push_back({std::string("error: ") + sqlite3_errmsg(database)});
            failed = true;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(database);
    return rows;
}

// One value: the first column of the first row.
inline std::string QueryJournalValue(const std::string &path, const std::string &sql) {
    Rows rows = QueryJournal(path, sql);
    return rows.empty() || rows[0].empty() ? "(no row)" : rows[0][0];
}

// A journal of layout 1 as kelhost made it, the table's text to the byte, in WAL mode, with rows
// of every kind it had and ids with gaps, as deleted old rows leave them. `journalKind`: the
// later form of layout 1, whose check on `kind` takes 'journal' too; the earlier one has no
// row of that kind. Run with QueryJournal on a new file, it gives one row: {"wal"}.
inline std::string LayoutOneJournalSql(bool journalKind) {
    std::string sql = std::string("CREATE TABLE events ( id INTEGER PRIMARY KEY, time TEXT NOT NULL, port TEXT NOT "
                                  "NULL, kind TEXT NOT NULL CHECK (kind IN ('change', 'command', 'link'") +
                      (journalKind ? ", 'journal'" : "") +
                      ")), address TEXT, old_value INTEGER, new_value INTEGER, bits TEXT, source TEXT, result "
                      "INTEGER, text TEXT);"
                      "CREATE INDEX events_by_time ON events (time);"
                      "CREATE INDEX events_by_address ON events (address, time);"
                      "PRAGMA application_id = 1262832714; PRAGMA user_version = 1; PRAGMA journal_mode = WAL;"
                      "INSERT INTO events VALUES"
                      " (2, '2026-12-12T16:00:00.125Z', '/dev/ttyUSB0', 'change', '045', 0, 1, 'set: alarm', NULL,"
                      " NULL, 'alarm'),"
                      " (3, '2026-12-12T16:00:00.125Z', '/dev/ttyUSB0', 'change', '!G', 0, 1, 'set: alarm', NULL,"
                      " NULL, 'alarm'),"
                      " (5, '2026-12-12T16:00:01.500Z', '/dev/ttyUSB0', 'command', '!A', NULL, 1, NULL,"
                      " 'modbus 127.0.0.1:40112', 0, 'acknowledge (~L): done'),"
                      " (9, '2026-12-12T16:00:07.000Z', '/dev/ttyUSB0', 'link', NULL, 1, 0, NULL, NULL, NULL,"
                      " 'link silent: no poll or record from the panel on ttyUSB0 for 5.0 s')";
    if (journalKind)
        sql += ", (10, '2026-12-12T16:00:08.000Z', '/dev/ttyUSB0', 'journal', NULL, NULL, 3, NULL, 'kelhost', NULL,"
               " '3 rows not kept, seen from 2026-12-12T16:00:07.500Z to 2026-12-12T16:00:07.900Z: 100000 rows were "
               "waiting for the database already')";
    return sql + ";";
}

// The columns of layout 1, for comparing rows before and after the file is upgraded.
constexpr const char *kLayoutOneColumns =
    "SELECT id, time, port, kind, address, old_value, new_value, bits, source, result, text FROM events ORDER BY id";

// A journal of layout 2 as kelhost made it, the table's text to the byte, in WAL mode: a site's
// journal, two panels' ports in it, with a change, a command and feed rows. Run with QueryJournal
// on a new file, it gives one row: {"wal"}.
inline std::string LayoutTwoJournalSql() {
    return "CREATE TABLE \"events\" ( id INTEGER PRIMARY KEY, time TEXT NOT NULL, port TEXT NOT NULL, kind TEXT "
           "NOT NULL CHECK (kind IN ('change', 'command', 'link', 'journal', 'record', 'variant', 'cut', 'lost')), "
           "address TEXT, old_value INTEGER, new_value INTEGER, bits TEXT, source TEXT, result INTEGER, text TEXT, "
           "sequence INTEGER, record TEXT);"
           "CREATE INDEX events_by_time ON events (time);"
           "CREATE INDEX events_by_address ON events (address, time);"
           "PRAGMA application_id = 1262832714; PRAGMA user_version = 2; PRAGMA journal_mode = WAL;"
           "INSERT INTO events VALUES"
           " (3, '2026-12-12T16:00:00.125Z', '/dev/ttyUSB0', 'change', '045', 0, 1, 'set: alarm', NULL, NULL,"
           " 'alarm', NULL, NULL),"
           " (4, '2026-12-12T16:00:00.300Z', '/dev/ttyUSB1', 'record', '012', 0, 1, 'set: alarm', NULL, NULL,"
           " 'alarm 012 Boiler room', 41, 'ALARM: FIRE 012 Boiler room'),"
           " (6, '2026-12-12T16:00:01.500Z', '/dev/ttyUSB1', 'command', '!A', NULL, 1, NULL,"
           " 'modbus 127.0.0.1:40112', 0, 'acknowledge (~L): done', NULL, NULL),"
           " (7, '2026-12-12T16:00:02.000Z', '/dev/ttyUSB0', 'lost', NULL, NULL, 4, NULL, NULL, NULL,"
           " '4 records lost: the host fell behind', 44, NULL);";
}

// The columns of layout 2, for comparing rows before and after the file is upgraded.
constexpr const char *kLayoutTwoColumns = "SELECT id, time, port, kind, address, old_value, new_value, bits, source, "
                                          "result, text, sequence, record FROM events ORDER BY id";

// A second connection to the journal holding its write lock (BEGIN EXCLUSIVE) until Release:
// another process's long transaction, as the recorder meets it. Readers still read (WAL).
class HeldWriteLock {
  public:
    explicit HeldWriteLock(const std::string &path) {
        if (sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
            sqlite3_exec(database_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK)
            held_ = true;
        else
            error_ = sqlite3_errmsg(database_);
    }
    ~HeldWriteLock() { Release(); }
    HeldWriteLock(const HeldWriteLock &) = delete;
    HeldWriteLock &operator=(const HeldWriteLock &) = delete;

    void Release() {
        if (held_)
            sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
        held_ = false;
        sqlite3_close(database_);
        database_ = nullptr;
    }
    bool held() const { return held_; }
    const std::string &error() const { return error_; }

  private:
    sqlite3 *database_ = nullptr;
    bool held_ = false;
    std::string error_;
};

// A folder shown a second time at `view`, read-only, by a bind mount: a read-only file system,
// which refuses writes to root as to anyone. Needs the right to mount; `reason` says why not.
// Made after the folder that holds `view` and gone before it, so that folder can be removed.
class ReadOnlyView {
  public:
    ReadOnlyView(const std::string &folder, const std::string &view) : view_(view) {
        std::filesystem::create_directories(view);
        if (mount(folder.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            reason_ = std::string("bind mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (mount(nullptr, view.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            reason_ = std::string("read-only remount: ") + std::strerror(errno);
    }
    ~ReadOnlyView() {
        if (mounted_)
            umount2(view_.c_str(), MNT_DETACH);
    }
    ReadOnlyView(const ReadOnlyView &) = delete;
    ReadOnlyView &operator=(const ReadOnlyView &) = delete;

    bool ready() const { return mounted_ && reason_.empty(); }
    const std::string &reason() const { return reason_; }

  private:
    std::string view_;
    bool mounted_ = false;
    std::string reason_;
};

// A tmpfs of `bytes` at `at`: a file system that fills up. Needs the right to mount.
class SmallFileSystem {
  public:
    SmallFileSystem(const std::string &at, std::size_t bytes) : at_(at) {
        std::filesystem::create_directories(at);
        const std::string size = "size=" + std::to_string(bytes);
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) == 0)
            mounted_ = true;
        else
            reason_ = std::string("tmpfs mount: ") + std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_)
            umount2(at_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool ready() const { return mounted_; }
    const std::string &reason() const { return reason_; }

  private:
    std::string at_;
    bool mounted_ = false;
    std::string reason_;
};

// Writes `path` until the file system has no room left; true if it came to that.
inline bool FillFileSystem(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::vector<char> block(4096, 'x');
    bool full = false;
    for (int i = 0; i < (1 << 20) && !full; ++i) // bounded: 4 GiB at most
        full = write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
    // The last partial block too, so not even a page is left.
    for (int i = 0; i < 4096 && full && write(fd, block.data(), 1) == 1; ++i) {
    }
    close(fd);
    return full;
}

// The file's immutable attribute (chattr +i) while this lives: no one, root included, may
// open it for writing. `reason` says why it could not be set (file system, no right).
class ImmutableFile {
  public:
    explicit ImmutableFile(const std::string &path) : path_(path) { set_ = Flag(true); }
    ~ImmutableFile() {
        if (set_)
            Flag(false);
    }
    ImmutableFile(const ImmutableFile &) = delete;
    ImmutableFile &operator=(const ImmutableFile &) = delete;

    bool ready() const { return set_; }
    const std::string &reason() const { return reason_; }

  private:
    bool Flag(bool on) {
        const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (!done)
            reason_ = std::string("chattr +i: ") + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return done;
    }

    std::string path_;
    bool set_ = false;
    std::string reason_;
};

} // namespace kelnf::test
