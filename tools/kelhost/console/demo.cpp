/*
 * Runs panelsim as a child process for the demo. Its stdout and stderr come back on two pipes, and
 * a reader thread for each turns their lines into LogFeed entries. The constructor blocks until
 * panelsim's first stdout line names the line it serves. The destructor stops the child first,
 * which ends both pipes and lets the threads be joined, and then removes the temporary folder.
 */
#include "kelhost/console/demo.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelhost/channel/driver_libraries.h"

namespace kelhost {
namespace {

// Lines from a pipe; false at its end.
bool ReadLine(int fd, std::string &pending, std::string &line) {
    // pending keeps bytes read past the last newline for the next call; a last piece with no
    // newline before the pipe ends is never returned.
    for (;;) {
        std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        char buffer[512];
        ssize_t got = read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is tried again, not taken as the pipe's end.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        pending.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

SimulatedPanel::SimulatedPanel(LogFeed &log) : log_(log) {
    // mkdtemp replaces the XXXXXX in this array in place with a unique name.
    char folder[] = "/tmp/kelhost-demo-XXXXXX";
    if (mkdtemp(folder) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    folder_ = folder;
    linkPath_ = folder_ + "/panel";

    int commands[2], steps[2];
    if (pipe(commands) != 0 || pipe(steps) != 0)
        throw std::runtime_error("cannot make pipes");
    std::string program = ProgramFolder() + "/panelsim";
    pid_ = fork();
    if (pid_ == 0) {
        // Child: panelsim's stdout goes into the commands pipe and its stderr into the steps pipe;
        // all four original ends are then closed so only these copies stay open.
        dup2(commands[1], STDOUT_FILENO);
        dup2(steps[1], STDERR_FILENO);
        close(commands[0]);
        close(commands[1]);
        close(steps[0]);
        close(steps[1]);
        execl(program.c_str(), "panelsim", "--link", linkPath_.c_str(), "--wait-for-driver", "--poll-every",
              "1000", "--loop", static_cast<char *>(nullptr));
        std::fprintf(stderr, "panelsim: cannot run %s\n", program.c_str());
        // _exit leaves at once without running this process's atexit handlers or flushing its
        // stdio buffers; a failed exec's message has already gone down the steps pipe.
        _exit(127);
    }
    // The parent drops its write ends, so that each reader sees the pipe end once the child exits.
    close(commands[1]);
    close(steps[1]);
    if (pid_ < 0)
        throw std::runtime_error("cannot start panelsim");

    // Its first line is the line's path, once the link is in place.
    std::string pending, first;
    if (!ReadLine(commands[0], pending, first)) {
        close(commands[0]);
        close(steps[0]);
        throw std::runtime_error("panelsim did not start (" + program + ")");
    }
    log_.Add("kelhost: panelsim plays the panel on " + first + ", linked from " + linkPath_);
    // Bytes read past the first line are handed over in pending, so the command reader does not
    // lose them.
    commandReader_ = std::thread([this, fd = commands[0], pending] {
        std::string rest = pending, line;
        while (ReadLine(fd, rest, line))
            if (line != "~~") // the poll answers come every second; the view shows C instead
                log_.Add("panel received " + line);
        close(fd);
    });
    stepReader_ = std::thread([this, fd = steps[0]] {
        std::string rest, line;
        while (ReadLine(fd, rest, line))
            if (line.rfind("panelsim: panel on ", 0) != 0) // said already, with the link
                log_.Add(line.rfind("panelsim: sent ", 0) == 0 ? "panel sent " + line.substr(15) : line);
        close(fd);
    });
}

SimulatedPanel::~SimulatedPanel() {
    if (pid_ > 0) {
        // The child must end first: its exit closes both pipes, and only then do the reader
        // threads see the end and finish, so joining before this would block.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (commandReader_.joinable())
        commandReader_.join();
    if (stepReader_.joinable())
        stepReader_.join();
    unlink(linkPath_.c_str());
    // rmdir removes only an empty folder, which is why the link is unlinked first.
    rmdir(folder_.c_str());
}

} // namespace kelhost
