/*
 * Loads the page's files into memory. ReadPageFiles lists the folder and keeps only names that
 * have a known suffix and don't start with a dot. It reads each one with ReadWhole relative to the
 * open folder and then requires index.html and login.html among them. TypeOf supplies the content
 * type each file is later served with.
 */
#include "kelhost/web/page_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelhost {
namespace {

const char *TypeOf(const std::string &name) {
    auto ends = [&](const char *suffix) {
        const std::size_t length = std::strlen(suffix);
        return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
    };
    // Suffixes are matched exactly and with case, so "a.HTML" has no type and is skipped.
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".png"))
        return "image/png";
    if (ends(".ico"))
        return "image/x-icon";
    return nullptr; // anything else is not the page's
}

// The whole of a regular file, opened without following a link in its last step.
bool ReadWhole(int folder, const std::string &name, std::string &body) {
    // O_NONBLOCK keeps the open of a FIFO or device from blocking before fstat rejects it as not a
    // regular file.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    // The size is checked before reading, so a body never grows past kPageFileLargest. An empty
    // regular file reads as an empty body and still succeeds.
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              static_cast<std::size_t>(status.st_size) <= kPageFileLargest;
    if (ok) {
        body.resize(static_cast<std::size_t>(status.st_size));
        std::size_t have = 0;
        while (ok && have < body.size()) {
            const ssize_t got = ::read(fd, body.data() + have, body.size() - have);
            if (got < 0 && errno == EINTR)
                continue;
            // A read of zero bytes before the expected size, as when the file shrank, fails the
            // file instead of keeping a short body.
            ok = got > 0;
            have += got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

bool ReadPageFiles(const std::string &folder, std::map<std::string, PageFile> &files, std::string &error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
        error = "the page's folder " + folder + " cannot be read: " + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // The map is cleared only after the folder opened, so a failed open leaves the caller's map as
    // it was.
    files.clear();
    bool ok = true;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const char *type = TypeOf(name);
        if (name.empty() || name[0] == '.' || type == nullptr)
            continue;
        // The limit counts files already kept, so the 65th matching name stops the scan. Entries
        // that ReadWhole rejects don't count.
        if (files.size() >= kPageFilesMost) {
            error = "the page's folder " + folder + " holds more than " + std::to_string(kPageFilesMost) + " files";
            ok = false;
            break;
        }
        PageFile file;
        file.type = type;
        if (!ReadWhole(::dirfd(dir), name, file.body))
            continue; // not a regular file, or too large: not the page's
        files[name] = std::move(file);
    }
    ::closedir(dir);
    // Checked only after a full scan, so a folder over the limit reports that error instead.
    if (ok && (files.count("index.html") == 0 || files.count("login.html") == 0)) {
        error = "the page's folder " + folder + " has no index.html and login.html";
        ok = false;
    }
    return ok;
}

} // namespace kelhost
