// A program run on a terminal of its own, as a person runs it: for what it draws and what it
// asks for without showing it.
#pragma once

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kelnf::test {

// A program on the slave side of a fresh pseudo-terminal of 24 rows by 80 columns, with
// TERM=xterm; everything it draws is collected from the master side.
class TerminalProgram {
  public:
    explicit TerminalProgram(std::vector<std::string> arguments) {
        std::vector<std::string> environment = {"TERM=xterm", "PATH=/usr/bin:/bin"};
        std::vector<char *> argv, envp;
        for (std::string &argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        for (std::string &variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        reader_ = std::thread([this] { Collect(); });
    }
    ~TerminalProgram() {
        if (!reaped_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable())
            reader_.join();
        if (master_ >= 0)
            close(master_);
    }

    void Type(const std::string &keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Waits until the output from `from` on matches `pattern`; where the match ends, or npos
    // if none came within the tests' patience.
    std::size_t WaitFor(const std::regex &pattern, std::size_t from = 0) {
        std::unique_lock<std::mutex> hold(lock_);
        std::size_t found = std::string::npos;
        grew_.wait_for(hold, std::chrono::seconds(20), [&] {
            std::smatch match;
            std::string tail = output_.substr(std::min(from, output_.size()));
            if (std::regex_search(tail, match, pattern))
                found = from + static_cast<std::size_t>(match.position(0) + match.length(0));
            return found != std::string::npos || ended_;
        });
        return found;
    }

    std::string Output() {
        std::lock_guard<std::mutex> hold(lock_);
        return output_;
    }

    // The exit status as waitpid gives it, or -1 if the program does not end in time. Once it
    // has ended, everything it drew has been collected: what it wrote last may still wait on the
    // terminal when it exits.
    int Wait() {
        int status = -1;
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                std::unique_lock<std::mutex> hold(lock_);
                grew_.wait_for(hold, std::chrono::seconds(20), [&] { return ended_; });
                return status;
            }
            usleep(50 * 1000);
        }
        return -1;
    }

  private:
    void Collect() {
        char buffer[4096];
        for (;;) {
            ssize_t got = read(master_, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) // EIO once the program and everything it started have let go
                break;
            std::lock_guard<std::mutex> hold(lock_);
            output_.append(buffer, static_cast<std::size_t>(got));
            grew_.notify_all();
        }
        std::lock_guard<std::mutex> hold(lock_);
        ended_ = true;
        grew_.notify_all();
    }

    int pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::mutex lock_;
    std::condition_variable grew_;
    std::string output_;
    bool ended_ = false;
    std::thread reader_;
};

} // namespace kelnf::test
