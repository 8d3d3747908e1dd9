// kelhost serve with its standard output on a pipe the test reads only when it chooses (or
// never): for what serve does when nobody takes its lines, and for a service manager's view.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelnf::test {

// A pipe for a child's standard output; `small`: the least the kernel allows (8 KiB), so it
// fills after a few lines.
struct OutputPipe {
    explicit OutputPipe(bool small = false);
    ~OutputPipe();
    OutputPipe(const OutputPipe &) = delete;
    OutputPipe &operator=(const OutputPipe &) = delete;
    // Closes the write end here, once the child has its own, so a reader sees the end when the
    // child's is gone.
    void CloseWriteEnd();
    int ends[2] = {-1, -1}; // read, write
};

class UnreadServe {
  public:
    // Runs `arguments` with standard output on `stdoutFd`, standard error in `errorFile`, stdin
    // on /dev/null; `environment` ("NAME=VALUE") replaces those variables of the test's own,
    // and NOTIFY_SOCKET and WATCHDOG_* are never passed on unless given; `ignoreHangUp`: started
    // with SIGHUP ignored, as nohup starts it.
    UnreadServe(const std::vector<std::string> &arguments, int stdoutFd, const std::string &errorFile = "/dev/null",
                bool ignoreHangUp = false, const std::vector<std::string> &environment = {});
    ~UnreadServe(); // kills it if it still runs
    UnreadServe(const UnreadServe &) = delete;
    UnreadServe &operator=(const UnreadServe &) = delete;

    bool started() const { return pid_ > 0; }
    void Signal(int number);
    // The port it serves Modbus on, told port 0 to take any; 0 if it never listens.
    int Port();
    // Whether it still runs.
    bool Running();
    // The exit status once it has ended, -1 if it did not within the tests' patience.
    int Wait();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

} // namespace kelnf::test
