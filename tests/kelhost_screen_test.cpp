// kelhost's full-screen view on a real terminal: a pseudo-terminal that says it is an xterm.
// Alarms are marked red and troubles yellow by their bits, an acknowledged alarm that is still
// active stays red, and q ends the view cleanly.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <pty.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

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

    // The exit status as waitpid gives it, or -1 if the program does not end in time.
    int Wait() {
        int status = -1;
        for (int attempt = 0; attempt < 400; ++attempt) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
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

// The colour an SGR sequence sets last before `position`: "31" red, "33" yellow, "39" or ""
// the terminal's own (a reset).
std::string ColourBefore(const std::string &output, std::size_t position) {
    static const std::regex sgr("\x1b\\[([0-9;]*)m");
    std::string colour;
    std::string head = output.substr(0, position);
    for (auto it = std::sregex_iterator(head.begin(), head.end(), sgr); it != std::sregex_iterator(); ++it) {
        std::string parameters = (*it)[1];
        if (parameters.empty() || parameters == "0" || parameters.rfind("0;", 0) == 0)
            colour.clear(); // a reset of every attribute, colour included
        for (const char *set : {"31", "33", "39"}) {
            std::size_t at = parameters.rfind(set);
            if (at != std::string::npos && at + 2 == parameters.size() && (at == 0 || parameters[at - 1] == ';'))
                colour = set == std::string("39") ? "" : set;
        }
    }
    return colour;
}

// A line of the list: its colour, then its text, with nothing but blanks and cursor moves
// between them.
std::regex ListLine(const char *colour, const std::string &text) {
    return std::regex(std::string("\x1b\\[") + colour + "m(?:[ ]|\x1b\\[[0-9;]*[A-HX])*" + text);
}

TEST(KelhostScreen, AlarmsAreRedAndTroublesYellowByTheirBits) {
    TemporaryFolder folder;
    std::string link = folder.Path("panel");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", link, "--quiet"});
    ASSERT_GE(panel.WaitForOutput("/dev/pts/"), 0) << panel.Transcript();
    TerminalProgram view({KELHOST_PATH, "monitor", "--port", link, "--watchdog", "0"});
    std::size_t drawn = view.WaitFor(std::regex("Points and trouble entries: none set"));
    ASSERT_NE(drawn, std::string::npos) << view.Output();
    std::string before = view.Output();
    EXPECT_EQ(before.find("\x1b[31m"), std::string::npos) << "red before any alarm";
    EXPECT_EQ(before.find("\x1b[33m"), std::string::npos) << "yellow before any trouble";

    panel.WriteLine("trouble 210 monitor Flow switch");
    std::size_t trouble = view.WaitFor(ListLine("33", " 210  0x0008  monitor trouble"), drawn);
    ASSERT_NE(trouble, std::string::npos) << "the trouble is not yellow: " << view.Output().substr(drawn);

    panel.WriteLine("alarm 123 monitor Lobby");
    std::size_t alarm = view.WaitFor(ListLine("31", " 123  0x0002  monitor alarm"), trouble);
    ASSERT_NE(alarm, std::string::npos) << "the alarm is not red: " << view.Output().substr(trouble);

    // Acknowledged, the alarm is still active: the line keeps its red while its text grows.
    panel.WriteLine("ack-alarm 123 monitor Lobby");
    std::size_t acknowledged = view.WaitFor(std::regex("monitor alarm ack"), alarm);
    ASSERT_NE(acknowledged, std::string::npos) << view.Output().substr(alarm);
    EXPECT_EQ(ColourBefore(view.Output(), acknowledged), "31") << view.Output().substr(alarm);

    view.Type("q");
    int status = view.Wait();
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << view.Output();
    panel.Signal(SIGTERM);
    panel.Wait();
}

} // namespace
} // namespace kelnf::test
