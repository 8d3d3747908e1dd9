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
#include "support/terminal_program.h"

namespace kelnf::test {
namespace {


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
