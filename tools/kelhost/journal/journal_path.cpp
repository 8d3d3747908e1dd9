/*
 * Checks a journal's path before SQLite opens it. LookAtJournalPath sorts what stat finds into
 * missing, a regular file, or something else with a reason. JournalFolderUsable checks, without
 * leaving a file behind, that the folder for the journal and its -wal and -shm can take new files.
 * It tests in this order: stat of the folder, the file system's magic against the kernel table,
 * access(), a nameless O_TMPFILE probe, then access() on a journal already there. Each refusal
 * fills `reason` and returns at once, so only the first problem found is reported.
 */
#include "kelhost/journal/journal_path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace kelhost {

JournalPathState LookAtJournalPath(const std::string &path, std::string &reason) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        // Only ENOENT means nothing is there; any other stat failure, such as a denied search or a
        // loop of links, is reported as Other with errno's text.
        if (errno == ENOENT)
            return JournalPathState::Missing;
        reason = std::string("cannot be looked at: ") + std::strerror(errno);
        return JournalPathState::Other;
    }
    if (S_ISREG(status.st_mode))
        return JournalPathState::RegularFile;
    // These branches only choose the reason's wording; every kind that is not a regular file ends
    // at Other.
    if (S_ISDIR(status.st_mode))
        reason = "is not a kelhost journal: a directory";
    else if (S_ISFIFO(status.st_mode))
        reason = "is not a kelhost journal: a FIFO";
    else if (S_ISSOCK(status.st_mode))
        reason = "is not a kelhost journal: a socket";
    else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        reason = "is not a kelhost journal: a device";
    else
        reason = "is not a kelhost journal: not a regular file";
    return JournalPathState::Other;
}

namespace {

struct KernelFileSystem {
    long magic;
    const char *name;
};

// File systems that show the kernel's own objects: a file cannot be made in them, though
// root's access() says otherwise.
constexpr KernelFileSystem kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "proc"},     {SYSFS_MAGIC, "sysfs"},        {DEVPTS_SUPER_MAGIC, "devpts"},
    {CGROUP_SUPER_MAGIC, "cgroup"}, {CGROUP2_SUPER_MAGIC, "cgroup2"}, {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},     {SECURITYFS_MAGIC, "securityfs"}, {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},     {EFIVARFS_MAGIC, "efivarfs"},
};

// canonical follows links to the real file. It fails when the journal does not exist yet, and then
// the path as given is used. A bare name such as "x.db" has an empty parent, hence ".".
std::string FolderOf(const std::string &path) {
    // A journal reached through a symbolic link has its -wal and -shm beside the file itself.
    std::error_code failed;
    const std::filesystem::path real = std::filesystem::canonical(path, failed);
    const std::filesystem::path folder = (failed ? std::filesystem::path(path) : real).parent_path();
    return folder.empty() ? "." : folder.string();
}

} // namespace

bool JournalFolderUsable(const std::string &path, std::string &reason) {
    const std::string folder = FolderOf(path);
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0) {
        reason = errno == ENOENT ? "cannot be made: its folder " + folder + " does not exist"
                 : errno == ENOTDIR
                     ? "cannot be made: its folder " + folder + " is not a directory"
                     : "cannot be made: its folder " + folder + " cannot be looked at: " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        reason = "cannot be made: its folder " + folder + " is not a directory";
        return false;
    }
    struct statfs fileSystem {};
    if (statfs(folder.c_str(), &fileSystem) == 0)
        for (const KernelFileSystem &kernel : kKernelFileSystems)
            if (static_cast<long>(fileSystem.f_type) == kernel.magic) {
                reason = "cannot be made: its folder " + folder + " is on the kernel's " + kernel.name +
                         " file system, which holds no journal";
                return false;
            }
    // Making a file in a directory needs both write and search permission. EROFS gets its own
    // wording, since no user could write there.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        reason = errno == EROFS ? "cannot be made: its folder " + folder + " is on a read-only file system"
                                : "cannot be made: this user (uid " + std::to_string(geteuid()) +
                                      ") may not make files in its folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    // A file with no name, gone when closed: the file system takes a new file here, and leaves
    // nothing behind. One that cannot make such files at all says nothing by it.
    const int probe = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (probe >= 0) {
        close(probe);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        reason = "cannot be made in its folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat file {};
    // Only a journal already at the path is checked for read and write; a missing one passes, its
    // folder having been found usable above.
    if (stat(path.c_str(), &file) == 0 && access(path.c_str(), R_OK | W_OK) != 0) {
        reason = std::string("cannot be written: ") + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace kelhost
