/*
 * Checks and reads files given to the MQTT side, accepting only regular files. Both entry points
 * go through OpenRegular, which opens without blocking and refuses FIFOs, folders, devices and
 * sockets with a reason. ReadMqttFirstLine then reads up to kLongestFirstLine bytes and keeps the
 * text before the first newline.
 */
#include "kelhost/mqtt/mqtt_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelhost {
namespace {

// The most bytes read; a first line longer than this is cut at this length.
constexpr std::size_t kLongestFirstLine = 4096;

std::string KindOf(mode_t mode) {
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a file";
}

// Opened without waiting (O_NONBLOCK: a FIFO opens at once instead of waiting for a writer),
// then held to be a regular file: -1 with `problem` otherwise.
int OpenRegular(const std::string &path, std::string &problem) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        problem = "cannot be read: " + std::string(std::strerror(errno));
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        problem = "is not a regular file (" + KindOf(status.st_mode) + ")";
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// An empty result means the path opened as a regular file.
std::string MqttFileProblem(const std::string &path) {
    std::string problem;
    const int fd = OpenRegular(path, problem);
    if (fd >= 0)
        ::close(fd);
    return problem;
}

bool ReadMqttFirstLine(const std::string &path, std::string &line, std::string &problem) {
    const int fd = OpenRegular(path, problem);
    if (fd < 0)
        return false;
    char buffer[kLongestFirstLine];
    std::size_t have = 0;
    while (have < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + have, sizeof buffer - have);
        // A read interrupted by a signal is tried again rather than reported.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = "cannot be read: " + std::string(std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    line.assign(buffer, have);
    // With no newline, find gives npos and the whole buffer is kept. A trailing "\r" from CRLF
    // text is removed next.
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

} // namespace kelhost
