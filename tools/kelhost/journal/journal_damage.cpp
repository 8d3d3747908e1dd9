#include "kelhost/journal/journal_damage.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "kelhost/journal/journal_schema.h"

namespace kelhost {
namespace {

// Names tried for one set-aside file before giving up: more damaged files in one second than
// this is no longer a damaged file.
constexpr int kMostNameTries = 100;

bool Exists(const std::string &path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// rename() that never replaces `to`: false with errno EEXIST when it is there.
bool RenameNoReplace(const std::string &from, const std::string &to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE: looked at first, as near as it gets.
    if (Exists(to)) {
        errno = EEXIST;
        return false;
    }
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

std::string ShellQuoted(const std::string &text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

DamageCheck CheckForDamage(sqlite3 *database, std::chrono::milliseconds budget, std::string &finding) {
    // The check is one step of SQLite's, which no progress handler breaks into; an interrupt
    // from another thread does. One that comes after the step is a no-op.
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::thread deadline([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!ended.wait_for(hold, budget, [&] { return done; }))
            sqlite3_interrupt(database);
    });
    sqlite3_stmt *check = nullptr;
    int step = SQLITE_ERROR;
    const bool prepared = sqlite3_prepare_v2(database, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK;
    if (prepared)
        step = sqlite3_step(check);
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    ended.notify_one();
    deadline.join();
    DamageCheck result = DamageCheck::Failed;
    if (step == SQLITE_ROW) {
        const unsigned char *text = sqlite3_column_text(check, 0);
        finding = text != nullptr ? reinterpret_cast<const char *>(text) : "";
        result = finding == "ok" ? DamageCheck::Sound : DamageCheck::Damaged;
    } else if ((sqlite3_errcode(database) & 0xff) == SQLITE_INTERRUPT) {
        result = DamageCheck::Unfinished;
    } else {
        result = IsDamageError(database) ? DamageCheck::Damaged : DamageCheck::Failed;
        finding = sqlite3_errmsg(database);
    }
    sqlite3_finalize(check);
    return result;
}

bool IsDamageError(sqlite3 *database) {
    const int code = sqlite3_errcode(database) & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool HeaderSaysJournal(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    unsigned char header[72] = {};
    const bool read = pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    close(fd);
    // The application id: big-endian at offset 68 of SQLite's header.
    const auto id = static_cast<uint32_t>(header[68]) << 24 | static_cast<uint32_t>(header[69]) << 16 |
                    static_cast<uint32_t>(header[70]) << 8 | static_cast<uint32_t>(header[71]);
    return read && std::memcmp(header, "SQLite format 3", 16) == 0 &&
           id == static_cast<uint32_t>(kJournalApplicationId);
}

bool SetDamagedFileAside(const std::string &path, std::string &keptAs, std::string &error) {
    const std::string stamp = TimeStamp();
    for (int attempt = 1; attempt <= kMostNameTries; ++attempt) {
        const std::string name = path + ".damaged-" + stamp + (attempt == 1 ? "" : "-" + std::to_string(attempt));
        if (Exists(name + "-wal") || Exists(name + "-shm") || Exists(name + "-journal"))
            continue;
        if (!RenameNoReplace(path, name)) {
            if (errno == EEXIST)
                continue;
            error = "cannot rename it to " + name + ": " + std::strerror(errno);
            return false;
        }
        keptAs = name;
        // Its companions go with it: the -wal holds rows not yet in the file itself.
        for (const char *suffix : {"-wal", "-shm", "-journal"}) {
            if (!Exists(path + suffix))
                continue;
            if (!RenameNoReplace(path + suffix, name + suffix)) {
                error = "renamed to " + name + ", but " + path + suffix + " cannot be renamed to " + name + suffix +
                        ": " + std::strerror(errno);
                return false;
            }
        }
        return true;
    }
    error = "cannot rename it: every name " + path + ".damaged-" + stamp + "[-N] is taken";
    return false;
}

std::string RecoverCommand(const std::string &path) {
    return "sqlite3 " + ShellQuoted(path) + " .recover | sqlite3 " + ShellQuoted(path + ".recovered");
}

} // namespace kelhost
