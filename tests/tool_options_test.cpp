// The programs' command lines as a user writes them: line settings by name reaching the line,
// rates and names the driver cannot take refused with what it takes, --version, exit codes,
// and scenario lines that are not steps named by file and line.
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include "common/line_names.h"
#include "panelsim/scenario.h"
#include "support/child_process.h"
#include "support/pseudo_terminal.h"
#include "support/temporary_folder.h"

namespace kelnf::test {
namespace {


// True once any line contains `text` anywhere in it, so the checks below match parts of longer
// messages.
bool AnyLineHas(const std::vector<std::string> &lines, const std::string &text) {
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// Names map to codes in array order: parity none=0 to space=4, stop bits 1=0, 1.5=1, 2=2. Each
// code turns back into its name. Spellings are exact, so "NONE" and "1.0" fail.
TEST(LineNames, NamesAreTheDriversCodesAndOnlyItsRatesPass) {
    // 99 is no valid code, so a passing call visibly sets it.
    uint16_t code = 99;
    const char *parities[] = {"none", "odd", "even", "mark", "space"};
    for (uint16_t expected = 0; expected < 5; ++expected) {
        ASSERT_TRUE(tools::ParityCode(parities[expected], code)) << parities[expected];
        EXPECT_EQ(code, expected) << parities[expected];
        EXPECT_EQ(tools::ParityName(expected), parities[expected]);
    }
    for (const char *wrong : {"0", "1", "NONE", "", "evenly"})
        EXPECT_FALSE(tools::ParityCode(wrong, code)) << wrong;

    const char *stopBits[] = {"1", "1.5", "2"};
    for (uint16_t expected = 0; expected < 3; ++expected) {
        ASSERT_TRUE(tools::StopBitsCode(stopBits[expected], code)) << stopBits[expected];
        EXPECT_EQ(code, expected) << stopBits[expected];
        EXPECT_EQ(tools::StopBitsName(expected), stopBits[expected]);
    }
    for (const char *wrong : {"0", "3", "1.0", "one", ""})
        EXPECT_FALSE(tools::StopBitsCode(wrong, code)) << wrong;

    // CheckDriverBaud returns an empty string for a rate it takes. Otherwise it returns a message
    // naming the rate and the list of rates, which ends with "38400 or 57600".
    for (unsigned rate : {50u, 300u, 1200u, 9600u, 19200u, 38400u, 57600u})
        EXPECT_EQ(tools::CheckDriverBaud(rate), "") << rate;
    for (unsigned rate : {0u, 1u, 9601u, 14400u, 65535u, 115200u}) {
        std::string message = tools::CheckDriverBaud(rate);
        EXPECT_NE(message.find(std::to_string(rate) + " is not a rate"), std::string::npos) << message;
        EXPECT_NE(message.find("38400 or 57600"), std::string::npos) << message;
    }
}

// The names on kelhost's command line reach the line. The kernel holds a pseudo-terminal at 8
// data bits without the parity switch whatever it is asked, so what is read back is the speed,
// the stop bits and the odd and stick parity flags.
void ExpectLineSettings(const std::vector<std::string> &options, speed_t speed, tcflag_t oddAndStick, bool stopFlag) {
    // Options must come in the order --baud, --data-bits, --parity, --stop-bits, because the
    // failure messages print options[1], [5] and [7] as the baud, parity and stop-bit values.
    PseudoTerminal line;
    std::vector<std::string> arguments = {KELHOST_PATH, "shell", "--port", line.path()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ChildProcess shell(arguments);
    // The attributes are read only after kelhost reports on standard error that it started on this
    // port, so they are the ones it applied.
    ASSERT_GE(shell.WaitForError("started on " + line.portName()), 0) << shell.Transcript();
    termios settings = line.SlaveAttributes();
    EXPECT_EQ(cfgetospeed(&settings), speed) << options[1];
    // Odd parity is PARODD alone, mark is PARODD with CMSPAR, and space is CMSPAR alone, as the
    // three cases below expect.
    EXPECT_EQ(settings.c_cflag & (PARODD | CMSPAR), oddAndStick) << options[5];
    EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, stopFlag) << options[7];
    shell.WriteLine("quit");
    EXPECT_EQ(ExitCode(shell.Wait()), 0) << shell.Transcript();
}

TEST(KelhostOptions, NamedLineSettingsReachTheLine) {
    ExpectLineSettings({"--baud", "19200", "--data-bits", "7", "--parity", "odd", "--stop-bits", "2"}, B19200, PARODD,
                       true);
    // The stop flag is expected set for 1.5 just as for 2: termios has only the CSTOPB switch
    // between one stop bit and more.
    ExpectLineSettings({"--baud", "1200", "--data-bits", "5", "--parity", "mark", "--stop-bits", "1.5"}, B1200,
                       PARODD | CMSPAR, true);
    ExpectLineSettings({"--baud", "57600", "--data-bits", "8", "--parity", "space", "--stop-bits", "1"}, B57600,
                       CMSPAR, false);
}

TEST(KelhostOptions, WhatTheDriverCannotTakeIsAWrongCommandLineThatSaysWhatItTakes) {
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {{"--baud", "115200"}, "115200 is not a rate the driver takes; it takes 50, 75,"},
        {{"--baud", "9601"}, "38400 or 57600"},
        {{"--parity", "0"}, "not a parity: none, odd, even, mark or space"},
        {{"--stop-bits", "0"}, "not a number of stop bits: 1, 1.5 or 2"},
        {{"--data-bits", "9"}, "--data-bits"},
        {{"--frobnicate"}, "frobnicate"},
    };
    for (const Case &wrong : cases) {
        // Each wrong option comes after a well-formed "monitor --port ttyS0", so only that option
        // makes the command line wrong.
        std::vector<std::string> arguments = {KELHOST_PATH, "monitor", "--port", "ttyS0"};
        arguments.insert(arguments.end(), wrong.options.begin(), wrong.options.end());
        ChildProcess kelhost(arguments);
        // 64 is the code for a wrong command line, the same code the help text checked below lists
        // as "64 a wrong".
        EXPECT_EQ(ExitCode(kelhost.Wait()), 64) << wrong.options[0] << kelhost.Transcript();
        EXPECT_TRUE(AnyLineHas(kelhost.ErrorLines(), wrong.message)) << kelhost.Transcript();
    }
}

TEST(ToolOptions, VersionIsTheProjectsAndHelpListsTheExitStatus) {
    for (const char *program : {KELHOST_PATH, PANELSIM_PATH}) {
        ChildProcess version({program, "--version"});
        EXPECT_EQ(ExitCode(version.Wait()), 0) << version.Transcript();
        // The name is the text after the last '/'. If there is none, rfind gives npos, and npos
        // plus one wraps to 0, so a bare name is kept whole.
        std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        ASSERT_FALSE(version.OutputLines().empty()) << version.Transcript();
        EXPECT_EQ(version.OutputLines()[0], name + " " + KELNF_VERSION);

        ChildProcess help({program, "--help"});
        EXPECT_EQ(ExitCode(help.Wait()), 0) << help.Transcript();
        EXPECT_TRUE(AnyLineHas(help.OutputLines(), "Exit status: 0")) << help.Transcript();
        EXPECT_TRUE(AnyLineHas(help.OutputLines(), "64 a wrong")) << help.Transcript();
    }
    ChildProcess monitorHelp({KELHOST_PATH, "monitor", "--help"});
    EXPECT_EQ(ExitCode(monitorHelp.Wait()), 0) << monitorHelp.Transcript();
    for (const char *text : {"Keys: a acknowledge", "--library PATH", "Exit status: 0"})
        EXPECT_TRUE(AnyLineHas(monitorHelp.OutputLines(), text)) << text << monitorHelp.Transcript();
}

TEST(PanelsimScenarioFile, LinesThatAreNotStepsAreNamedByFileAndLine) {
    TemporaryFolder folder;
    std::string path = folder.Path("scenario.txt");
    std::ofstream(path) << "# a panel\npoll\nfrobnicate\nwait 100\nalarm 1000\n";
    ChildProcess check({PANELSIM_PATH, "--check", path});
    EXPECT_EQ(ExitCode(check.Wait()), 1) << check.Transcript();
    EXPECT_EQ(check.ErrorLines(), (std::vector<std::string>{path + ":3: unknown step \"frobnicate\"",
                                                            path + ":5: point must be 0 to 999: \"1000\""}));

    // Writing the same path truncates the file, so only the two valid lines remain and --check
    // exits 0.
    std::ofstream(path) << "poll\nalarm 12 monitor Hall\n";
    ChildProcess clean({PANELSIM_PATH, "--check", path});
    EXPECT_EQ(ExitCode(clean.Wait()), 0) << clean.Transcript();

    // A file that does not exist exits 2, apart from the 1 for a file with bad steps.
    ChildProcess missing({PANELSIM_PATH, "--check", folder.Path("nothing.txt")});
    EXPECT_EQ(ExitCode(missing.Wait()), 2) << missing.Transcript();

    // "-" reads the scenario from standard input, named "<stdin>" in messages. CloseInput ends
    // that input so the check can finish.
    ChildProcess fromStdin({PANELSIM_PATH, "--check", "-"});
    fromStdin.WriteLine("poll");
    fromStdin.WriteLine("raw zz");
    fromStdin.CloseInput();
    EXPECT_EQ(ExitCode(fromStdin.Wait()), 1) << fromStdin.Transcript();
    EXPECT_EQ(fromStdin.ErrorLines(), (std::vector<std::string>{"<stdin>:2: not a hex byte: \"zz\""}));
}

TEST(PanelsimScenarioFile, ErrorsCountLinesFromOneWithBlankAndCommentLines) {
    std::vector<std::string> lines = {"", "# comment", "poll", "reset now", "   ", "wait"};
    EXPECT_EQ(panelsim::ScenarioErrors(lines, "s.txt"),
              (std::vector<std::string>{"s.txt:4: reset takes no arguments",
                                        "s.txt:6: wait takes one number of milliseconds (0 to 3600000)"}));
    // The built-in scenario passes the same check with no errors.
    EXPECT_TRUE(panelsim::ScenarioErrors(panelsim::DefaultScenario(), "<built-in>").empty());
}

} // namespace
} // namespace kelnf::test
