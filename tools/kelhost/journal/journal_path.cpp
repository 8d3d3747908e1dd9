#include "kelhost/journal/journal_path.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace kelhost {

JournalPathState LookAtJournalPath(const std::string &path, std::string &reason) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return JournalPathState::Missing;
        reason = std::string("cannot be looked at: ") + std::strerror(errno);
        return JournalPathState::Other;
    }
    if (S_ISREG(status.st_mode))
        return JournalPathState::RegularFile;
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

} // namespace kelhost
