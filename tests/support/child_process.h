// A program run as a child process with its standard streams on pipes: lines written to its
// stdin, its stdout and stderr collected line by line as they come.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelnf::test {

// A child's exit code from its status as waitpid gives it; -1 when it did not exit by itself.
inline int ExitCode(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class ChildProcess {
  public:
    explicit ChildProcess(std::vector<std::string> arguments);
    ~ChildProcess(); // kills the child if it still runs
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    void WriteLine(const std::string &line);
    void CloseInput();
    void Signal(int signal);
    int pid() const { return pid_; }
    // Waits for the child to end and for everything it wrote to be collected; its exit status
    // as waitpid gives it, or -1 after `limit`.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Waits until a line of stdout (or stderr) contains `text`, from line `from` on; the
    // line's number, or -1 if none came within `limit`.
    int WaitForOutput(const std::string &text, std::size_t from = 0,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
    int WaitForError(const std::string &text, std::size_t from = 0,
                     std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::vector<std::string> OutputLines() const;
    std::vector<std::string> ErrorLines() const;
    // Both, for failure messages.
    std::string Transcript() const;

  private:
    struct Stream {
        std::vector<std::string> lines;
        std::string partial;
        bool ended = false; // the pipe reached its end: every line is in
    };
    void Collect(int fd, Stream &stream);
    int WaitFor(const Stream &stream, const std::string &text, std::size_t from, std::chrono::milliseconds limit);

    int pid_ = -1;
    int input_ = -1;
    bool reaped_ = false;
    mutable std::mutex lock_;
    std::condition_variable grew_;
    Stream output_, error_;
    std::thread outputReader_, errorReader_;
};

} // namespace kelnf::test
