/*
 * Runs a program as a child process with its standard input, output and error on pipes, and
 * gathers its output and error as lines for tests to wait on. The constructor forks and execs,
 * then starts one reader thread per output pipe. Each reader appends to its Stream under lock_ and
 * notifies grew_, which WaitFor and Wait sleep on. WriteLine feeds the child and CloseInput ends
 * its input. The destructor kills and reaps a child that Wait has not reaped, then joins the
 * readers, which stop at end of file.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kelnf::test {

ChildProcess::ChildProcess(std::vector<std::string> arguments) {
    // Index 0 of each pair is the read end: in carries text to the child, while out and err carry
    // its output back.
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The child keeps only descriptors 0 to 2. Closing in[1] here lets the parent's CloseInput
        // give the child end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // execv takes argv[0] as a path and does no PATH search. If it fails, _exit(127) leaves
        // without running the atexit handlers or flushing the stdio buffers copied by the fork.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Without closing its copies of the write ends, the parent would keep the pipes open, and the
    // readers would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    // A write to a child that has exited then fails with an error, which WriteLine turns into an
    // exception, instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    outputReader_ = std::thread([this, fd = out[0]] { Collect(fd, output_); });
    errorReader_ = std::thread([this, fd = err[0]] { Collect(fd, error_); });
}

ChildProcess::~ChildProcess() {
    // Once Wait has reaped the child, its pid may belong to another process, so it is not killed
    // again.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CloseInput();
    outputReader_.join();
    errorReader_.join();
}

void ChildProcess::Collect(int fd, Stream &stream) {
    char buffer[1024];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        std::lock_guard<std::mutex> hold(lock_);
        stream.partial.append(buffer, static_cast<std::size_t>(got));
        // Each complete line moves to lines without its newline. A last piece with no newline
        // stays in partial and never reaches lines.
        for (std::size_t end; (end = stream.partial.find('\n')) != std::string::npos;) {
            stream.lines.push_back(stream.partial.substr(0, end));
            stream.partial.erase(0, end + 1);
        }
        grew_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> hold(lock_);
    stream.ended = true;
    grew_.notify_all();
}

void ChildProcess::WriteLine(const std::string &line) {
    std::string text = line + "\n";
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write to the child failed");
}

void ChildProcess::CloseInput() {
    // Setting input_ to -1 makes a second call, such as the destructor's after an explicit close,
    // do nothing.
    if (input_ >= 0)
        close(input_);
    input_ = -1;
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

// Polls every 20 ms and returns the raw wait status, or -1 if the child still runs at the
// deadline. After reaping, it waits for both streams to end, but no later than the deadline.
int ChildProcess::Wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            std::unique_lock<std::mutex> hold(lock_);
            grew_.wait_until(hold, deadline, [this] { return output_.ended && error_.ended; });
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Returns the index of the first line at or after from that contains text, or -1 on timeout. The
// predicate is rechecked on each notify. Passing the last match's index plus one finds the next
// occurrence.
int ChildProcess::WaitFor(const Stream &stream, const std::string &text, std::size_t from,
                          std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    int found = -1;
    grew_.wait_for(hold, limit, [&] {
        for (std::size_t i = from; i < stream.lines.size(); ++i)
            if (stream.lines[i].find(text) != std::string::npos) {
                found = static_cast<int>(i);
                return true;
            }
        return false;
    });
    return found;
}

int ChildProcess::WaitForOutput(const std::string &text, std::size_t from, std::chrono::milliseconds limit) {
    return WaitFor(output_, text, from, limit);
}

int ChildProcess::WaitForError(const std::string &text, std::size_t from, std::chrono::milliseconds limit) {
    return WaitFor(error_, text, from, limit);
}

// Returns a copy taken under the lock, so callers may read it while the readers keep appending.
std::vector<std::string> ChildProcess::OutputLines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return output_.lines;
}

std::vector<std::string> ChildProcess::ErrorLines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return error_.lines;
}

std::string ChildProcess::Transcript() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text = "--- stdout\n";
    for (const std::string &line : output_.lines)
        text += line + "\n";
    text += "--- stderr\n";
    for (const std::string &line : error_.lines)
        text += line + "\n";
    return text;
}

} // namespace kelnf::test
