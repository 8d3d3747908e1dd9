// The reference host against the panel simulator, both run as the programs a user runs: the
// shell's commands, the monitor's record lines, Ctrl-C, and the link watchdog across a line
// that goes away and comes back behind the same path.
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {

namespace fs = std::filesystem;

bool ExitedCleanly(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Sends one shell command and returns its answer line.
std::string Ask(ChildProcess &shell, const std::string &command) {
    std::size_t before = shell.OutputLines().size();
    shell.WriteLine(command);
    // An empty pattern matches any line, so this waits for the first line the shell prints at or
    // after index `before`, the answer to this command, not an older line.
    int line = shell.WaitForOutput("", before);
    // A missing answer becomes a readable text, so a comparison fails with the command named, not
    // with an out-of-range index.
    return line < 0 ? "(no answer to " + command + ")" : shell.OutputLines()[static_cast<std::size_t>(line)];
}

// Asks until the answer is `expected`, for a change the receive thread makes a moment later.
bool AnswerBecomes(ChildProcess &shell, const std::string &command, const std::string &expected) {
    // At most 200 tries, 50 ms apart: at least ten seconds of sleeping before giving up, plus the
    // time each Ask takes.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (Ask(shell, command) == expected)
            return true;
        usleep(50 * 1000);
    }
    return false;
}

std::string PanelLinePath(ChildProcess &panel) {
    // The pts path must be the panel's very first output line (index 0); if it comes later or
    // never, this returns empty and the caller's ASSERT stops the test.
    if (panel.WaitForOutput("/dev/pts/") != 0)
        return {};
    return panel.OutputLines()[0];
}

TEST(KelhostShell, AnAlarmAppearsTheAcknowledgeReachesThePanelAndPollsAreAnswered) {
    TemporaryFolder folder;
    std::string link = folder.Path("panel");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", link});
    ASSERT_FALSE(PanelLinePath(panel).empty()) << panel.Transcript();
    ChildProcess shell({KELHOST_PATH, "shell", "--port", link, "--instance", "7"});
    ASSERT_GE(shell.WaitForError("channel KelNF No_07 started on pts/"), 0) << shell.Transcript();

    // A point number and a trouble written as T plus digits both pass, with the type and index
    // they parse to, while "12" is answered with 1.
    EXPECT_EQ(Ask(shell, "check 123"), "0 type 0 index 123");
    EXPECT_EQ(Ask(shell, "check T05"), "0 type 1 index 5");
    EXPECT_EQ(Ask(shell, "check 12"), "1");
    EXPECT_EQ(Ask(shell, "write !C 0"), "0");

    // The alarm arrives through the panel's standard input and reaches the shell only through the
    // receive thread, so the read is retried until it shows 2.
    panel.WriteLine("alarm 123 monitor Lobby north");
    EXPECT_TRUE(AnswerBecomes(shell, "read 123", "0 2")) << shell.Transcript();
    EXPECT_EQ(Ask(shell, "read !G"), "0 1");
    EXPECT_EQ(Ask(shell, "read !C"), "0 1");

    EXPECT_EQ(Ask(shell, "write !A 1"), "0");
    // Index 0 of the panel's output is its pts path, so any line the host sends later is found at
    // 1 or above.
    EXPECT_GE(panel.WaitForOutput("~L"), 1) << panel.Transcript();
    EXPECT_EQ(Ask(shell, "write !S 1"), "0");
    EXPECT_GE(panel.WaitForOutput("~M"), 1) << panel.Transcript();

    EXPECT_EQ(Ask(shell, "write !C 0"), "0");
    panel.WriteLine("poll");
    EXPECT_GE(panel.WaitForOutput("~~"), 1) << panel.Transcript();
    EXPECT_TRUE(AnswerBecomes(shell, "read !C", "0 1"));

    panel.WriteLine("trouble T05");
    // One status line holds the whole image, with both the alarm's and the trouble's bits, so a
    // stray or lost bit anywhere fails this single comparison.
    EXPECT_TRUE(AnswerBecomes(shell, "status", "G 0x03 R 0 C 1 points 123=0x0002 troubles T05=0x0001"));
    EXPECT_EQ(Ask(shell, "op 2"), "0");
    // Operation 13 is answered with 2 while the port is open and with 0 once operation 12 has run,
    // so the order of these calls matters.
    EXPECT_EQ(Ask(shell, "op 13"), "2") << "reopen while the port is open";
    EXPECT_EQ(Ask(shell, "op 15 " + link), "2") << "the same port while it is open";
    EXPECT_EQ(Ask(shell, "op 12"), "0");
    EXPECT_EQ(Ask(shell, "op 13"), "0");
    EXPECT_EQ(Ask(shell, "read 1000x"), "1");
    // rfind with position 0 tests for a prefix: the answer must begin with "error:", whatever
    // follows.
    EXPECT_EQ(Ask(shell, "op 4").rfind("error:", 0), 0u);
    EXPECT_EQ(Ask(shell, "frobnicate").rfind("error:", 0), 0u);

    EXPECT_EQ(Ask(shell, "quit"), "bye");
    EXPECT_TRUE(ExitedCleanly(shell.Wait())) << shell.Transcript();
    // The driver's log lines come with the time they were logged.
    std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} KelNF : ShutDown !$)");
    bool found = false;
    for (const std::string &line : shell.ErrorLines())
        found = found || std::regex_match(line, stamped);
    EXPECT_TRUE(found) << shell.Transcript();

    panel.Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(panel.Wait())) << panel.Transcript();
    // symlink_status looks at the link itself, so a dangling link left behind would still count as
    // existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "panelsim removes its link";
}

// The simulator sends as a real panel may: records right behind its polls, and records while
// the host's commands go out. The driver answers every poll and loses no record.
TEST(KelhostShell, RecordsRightBehindPollsAndCommandsAreAllSeen) {
    TemporaryFolder folder;
    std::string link = folder.Path("panel");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", link, "--quiet"});
    ASSERT_FALSE(PanelLinePath(panel).empty()) << panel.Transcript();
    ChildProcess shell({KELHOST_PATH, "shell", "--port", link, "--instance", "8"});
    ASSERT_GE(shell.WaitForError("channel KelNF No_08 started on pts/"), 0) << shell.Transcript();

    // Each alarm is written right behind a poll, so the driver sees a record arrive while it
    // answers that poll.
    for (int point = 301; point <= 310; ++point) {
        panel.WriteLine("poll");
        panel.WriteLine("alarm " + std::to_string(point));
    }
    EXPECT_EQ(Ask(shell, "write !A 1"), "0");
    for (int point = 311; point <= 320; ++point)
        panel.WriteLine("alarm " + std::to_string(point));
    EXPECT_EQ(Ask(shell, "write !S 1"), "0");
    // All twenty points, including those sent while the commands went out, must each read 1.
    for (int point = 301; point <= 320; ++point)
        EXPECT_TRUE(AnswerBecomes(shell, "read " + std::to_string(point), "0 1")) << point << shell.Transcript();
    EXPECT_GE(panel.WaitForOutput("~M"), 0) << panel.Transcript();
    int polls = 0;
    for (const std::string &line : panel.OutputLines())
        polls += line == "~~";
    // Exactly ten: a missed poll and a doubled answer both fail.
    EXPECT_EQ(polls, 10) << panel.Transcript();

    EXPECT_EQ(Ask(shell, "quit"), "bye");
    EXPECT_TRUE(ExitedCleanly(shell.Wait())) << shell.Transcript();
    panel.Signal(SIGTERM);
    EXPECT_TRUE(ExitedCleanly(panel.Wait())) << panel.Transcript();
}

TEST(KelhostMonitor, WithoutATerminalEachRecordIsAStampedLineInOrderAndCtrlCStopsCleanly) {
    TemporaryFolder folder;
    std::string link = folder.Path("panel");
    ChildProcess panel({PANELSIM_PATH, "-", "--link", link});
    ASSERT_FALSE(PanelLinePath(panel).empty()) << panel.Transcript();
    // Watchdog 0 is passed here, while the watchdog tests pass 1.
    ChildProcess monitor({KELHOST_PATH, "monitor", "--port", link, "--watchdog", "0"});
    ASSERT_GE(monitor.WaitForOutput("log KelNF : Start Unsoliceted Thread"), 0) << monitor.Transcript();

    // A line per record the panel sends, numbered, with its label and what it did to the image.
    panel.WriteLine("alarm 45 control Plant room");
    panel.WriteLine("trouble T05");
    panel.WriteLine("reset");
    panel.WriteLine("normal");
    int found = 0;
    for (const char *record : {"#1 alarm 045 Plant room (045 set: alarm)", "#2 trouble T05 (T05 set: trouble)",
                               "#3 system reset (!R set: reset seen)", "#4 all systems normal (image cleared)"}) {
        // Each search starts at the line where the previous record was found, so the four records
        // must appear in this order.
        found = monitor.WaitForOutput(record, static_cast<std::size_t>(found));
        ASSERT_GE(found, 0) << record << "\n" << monitor.Transcript();
    }

    // SIGINT stands in for Ctrl-C; the monitor has to exit 0 and still print its stop line last.
    monitor.Signal(SIGINT);
    EXPECT_TRUE(ExitedCleanly(monitor.Wait())) << monitor.Transcript();
    std::vector<std::string> lines = monitor.OutputLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("kelhost: stopped"), std::string::npos) << monitor.Transcript();
    // Every line of output, the stop line included, must carry the millisecond time stamp.
    std::regex stamped(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .+$)");
    for (const std::string &line : lines)
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    // Searching after exit looks through the captured output, so this only checks that the
    // shutdown log line was printed.
    EXPECT_GE(monitor.WaitForOutput("log KelNF : ShutDown !"), 0);
}

TEST(KelhostWatchdog, ASilentLinkIsReportedAndTheChannelFollowsThePathToTheNewLine) {
    TemporaryFolder folder;
    std::string link = folder.Path("panel");
    auto first = std::make_unique<ChildProcess>(
        std::vector<std::string>{PANELSIM_PATH, "-", "--link", link, "--poll-every", "200"});
    std::string firstLine = PanelLinePath(*first);
    ASSERT_FALSE(firstLine.empty()) << first->Transcript();
    // A one-second watchdog with retry-max 1 keeps the silence report and the move to the new line
    // within the test's waits.
    ChildProcess monitor({KELHOST_PATH, "monitor", "--port", link, "--watchdog", "1", "--retry-max", "1"});
    ASSERT_GE(monitor.WaitForOutput("log KelNF : Start Unsoliceted Thread"), 0) << monitor.Transcript();
    ASSERT_GE(first->WaitForOutput("~~"), 1) << "the first panel is heard";

    first->Signal(SIGTERM);
    ASSERT_TRUE(ExitedCleanly(first->Wait()));
    // Resetting the pointer drops the stopped process's object before the second panel starts on
    // the same link.
    first.reset();
    // Dropping five characters removes "/dev/" from a path such as "/dev/pts/3", leaving "pts/3",
    // the form the monitor prints.
    std::string firstName = firstLine.substr(5);
    int silent = monitor.WaitForOutput("link silent: no poll or record from the panel on " + firstName);
    ASSERT_GE(silent, 0) << monitor.Transcript();

    ChildProcess second({PANELSIM_PATH, "-", "--link", link, "--poll-every", "200"});
    std::string secondLine = PanelLinePath(second);
    ASSERT_FALSE(secondLine.empty());
    std::string secondName = secondLine.substr(5);
    // The two lines must differ, or the move message below could not show a real move.
    ASSERT_NE(secondName, firstName);
    int moved = monitor.WaitForOutput("port " + link + " now leads to " + secondName + ": moved the channel from " +
                                          firstName + " (operation 15, result 0)",
                                      static_cast<std::size_t>(silent));
    EXPECT_GE(moved, 0) << monitor.Transcript();
    // The restored message is also searched from the silence report, so it may appear before or
    // after the move line.
    EXPECT_GE(monitor.WaitForOutput("link restored: the panel is heard on " + secondName,
                                    static_cast<std::size_t>(silent)),
              0)
        << monitor.Transcript();
    EXPECT_GE(second.WaitForOutput("~~"), 1) << "the driver answers the new line's polls";

    monitor.Signal(SIGINT);
    EXPECT_TRUE(ExitedCleanly(monitor.Wait())) << monitor.Transcript();
}

// "--port panel" for panelsim's link "panel" in the current folder: the channel starts on the
// line it leads to, waits while the link is gone, and follows it to the next line.
TEST(KelhostWatchdog, ABareNameIsALinkInTheCurrentFolderFollowedToItsNextLine) {
    TemporaryFolder folder;
    const std::string link = folder.Path("panel");
    auto first = std::make_unique<ChildProcess>(
        std::vector<std::string>{PANELSIM_PATH, "-", "--link", link, "--poll-every", "200"});
    const std::string firstLine = PanelLinePath(*first);
    ASSERT_FALSE(firstLine.empty()) << first->Transcript();
    const std::string firstName = firstLine.substr(5);

    const fs::path before = fs::current_path();
    // The children inherit the working directory when they start, so the bare names "panel" and
    // "absent9" resolve inside the temporary folder.
    fs::current_path(folder.path());
    ChildProcess monitor({KELHOST_PATH, "monitor", "--port", "panel", "--watchdog", "1", "--retry-max", "1"});
    ChildProcess nowhere({KELHOST_PATH, "monitor", "--port", "absent9", "--seconds", "5"});
    // Restored at once, so the rest of the test and any later test run in the original directory.
    fs::current_path(before);

    // The start message names both the line the link leads to and the bare name given.
    ASSERT_GE(monitor.WaitForOutput("starting client KelNF No_01 on " + firstName + " (panel)"), 0)
        << monitor.Transcript();
    ASSERT_GE(first->WaitForOutput("~~"), 1) << "the first panel is heard";
    first->Signal(SIGTERM);
    ASSERT_TRUE(ExitedCleanly(first->Wait()));
    first.reset();
    int silent = monitor.WaitForOutput("link silent: no poll or record from the panel on " + firstName);
    ASSERT_GE(silent, 0) << monitor.Transcript();
    // While the link is gone, both places the bare name may mean are reported as missing, after
    // the silence report.
    int waiting = monitor.WaitForOutput("waiting for the port: neither /dev/panel nor ./panel exists",
                                        static_cast<std::size_t>(silent));
    ASSERT_GE(waiting, 0) << monitor.Transcript();

    ChildProcess second({PANELSIM_PATH, "-", "--link", link, "--poll-every", "200"});
    const std::string secondLine = PanelLinePath(second);
    ASSERT_FALSE(secondLine.empty());
    const std::string secondName = secondLine.substr(5);
    // The search starts at the waiting line, so the move comes only after the wait.
    EXPECT_GE(monitor.WaitForOutput("port panel now leads to " + secondName + ": moved the channel from " + firstName +
                                        " (operation 15, result 0)",
                                    static_cast<std::size_t>(waiting)),
              0)
        << monitor.Transcript();
    EXPECT_GE(second.WaitForOutput("~~"), 1) << "the driver answers the new line's polls";
    monitor.Signal(SIGINT);
    EXPECT_TRUE(ExitedCleanly(monitor.Wait())) << monitor.Transcript();
    for (const std::string &line : monitor.OutputLines())
        EXPECT_EQ(line.find("now leads to panel"), std::string::npos) << "moved to a device not there: " << line;

    // Neither /dev/absent9 nor ./absent9: the error says both were looked at.
    int status = nowhere.Wait();
    // A missing bare name ends with exit status 1, unlike the named path below, which ends with 2.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << nowhere.Transcript();
    EXPECT_GE(nowhere.WaitForError("neither /dev/absent9 nor ./absent9 exists"), 0) << nowhere.Transcript();
}

TEST(KelhostCommands, InfoShowsTheBannerInUtf8AndAPortThatCannotBeNamedIsRefused) {
    ChildProcess info({KELHOST_PATH, "info"});
    EXPECT_TRUE(ExitedCleanly(info.Wait())) << info.Transcript();
    // U+2554 and U+2550 are box-drawing characters; finding them checks that the banner is printed
    // as UTF-8.
    EXPECT_GE(info.WaitForOutput("\u2554\u2550\u2550"), 0) << info.Transcript();
    EXPECT_GE(info.WaitForOutput("name             NF Fire Alarm System"), 0) << info.Transcript();

    TemporaryFolder folder;
    std::string missing = folder.Path("by-id-usb-adapter-that-is-not-plugged-in");
    ChildProcess refused({KELHOST_PATH, "monitor", "--port", missing});
    int status = refused.Wait();
    // Status 2, with the error naming the whole missing path.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << refused.Transcript();
    EXPECT_GE(refused.WaitForError(missing), 0) << refused.Transcript();

    // A library path with no file there also ends the run with status 2 before info prints
    // anything.
    ChildProcess wrongLibrary({KELHOST_PATH, "--library", folder.Path("libnothing.so"), "info"});
    status = wrongLibrary.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << wrongLibrary.Transcript();
}

} // namespace
} // namespace kelnf::test
