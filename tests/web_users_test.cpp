// The operators' page's users file and kelhost web-user, which alone writes it: passwords kept
// only as Argon2id hashes, a file its owner alone may read, and a file that is not a users file
// refused with the line that is wrong.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelhost/web/web_users.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/temporary_folder.h"
#include "support/terminal_program.h"

namespace kelnf::test {
namespace {

using kelhost::WebRole;
using kelhost::WebUser;

TEST(WebUsers, APasswordMatchesOnlyTheHashMadeFromItAndAHashThatIsNotOneNeverMatches) {
    // rfind at position 0 checks that the stored hash starts with the Argon2id prefix.
    const std::string hash = kelhost::HashWebPassword("correct horse");
    ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("correct horse"), std::string::npos);
    // Hashing the same password twice must give different strings, because each hash carries its
    // own salt.
    EXPECT_NE(kelhost::HashWebPassword("correct horse"), hash) << "each hash has a salt of its own";
    const WebUser user{"alice", WebRole::Operator, hash};
    EXPECT_TRUE(kelhost::WebPasswordMatches(user, "correct horse"));
    // Near misses: one character short, a trailing space, a capital letter, and the empty
    // password.
    for (const std::string wrong : {"correct hors", "correct horse ", "Correct horse", ""})
        EXPECT_FALSE(kelhost::WebPasswordMatches(user, wrong)) << wrong;
    // None of these is a usable Argon2id hash: empty, the password itself, a hash of the Argon2i
    // variant, and the bare prefix with nothing after it.
    for (const std::string notAHash : {"", "correct horse", "$argon2i$v=19$m=65536,t=2,p=1$abc$def", "$argon2id$"})
        EXPECT_FALSE(kelhost::WebPasswordMatches(WebUser{"alice", WebRole::Operator, notAHash}, "correct horse"))
            << notAHash;
}

TEST(WebUsers, AFileThatIsNotAUsersFileIsRefusedNamingItsWrongLine) {
    TemporaryFolder folder;
    const std::string hash = kelhost::HashWebPassword("correct horse");
    struct Case {
        const char *what;
        std::string text;
        std::string error; // after "PATH:"
    };
    const Case cases[] = {
        {"two fields", "alice operator\n", "1: a user is NAME ROLE HASH"},
        {"four fields", "alice operator " + hash + " more\n", "1: a user is NAME ROLE HASH"},
        {"a name with a space's stand-in", "al/ice operator " + hash + "\n",
         "1: a user's name holds only letters, digits, '.', '_' and '-'"},
        {"a role of its own", "# users\n\nalice admin " + hash + "\n", "3: the role is viewer or operator, not admin"},
        {"a password in place of its hash", "alice viewer secret-password\n",
         "1: the hash is not an Argon2id hash (make users with kelhost web-user add)"},
        {"a user twice", "alice viewer " + hash + "\nalice operator " + hash + "\n",
         "2: the user alice is there twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites the same file, so every case reads only its own text.
        const std::string path = folder.Path("users");
        WriteFile(path, c.text);
        std::vector<WebUser> users;
        std::string error;
        EXPECT_FALSE(kelhost::ReadWebUsers(path, users, error));
        EXPECT_EQ(error, path + ":" + c.error);
    }
    std::vector<WebUser> users;
    std::string error;
    // A directory is refused before its contents are read, with no line number in the message.
    EXPECT_FALSE(kelhost::ReadWebUsers(folder.path().string(), users, error));
    EXPECT_EQ(error, folder.path().string() + " is not a regular file");
    const std::string large = folder.Path("large");
    // One byte over kWebUsersFileLargest is refused by size, not by content, even though a line of
    // '#' would read as a comment.
    WriteFile(large, std::string(kelhost::kWebUsersFileLargest + 1, '#'));
    EXPECT_FALSE(kelhost::ReadWebUsers(large, users, error));
    EXPECT_EQ(error, large + " is larger than a users file may be (1 MiB)");
}

// The exit code of one run of kelhost web-user, with everything it printed.
struct WebUserRun {
    int status;
    std::string output;
};

// kelhost web-user with `input` on its stdin.
WebUserRun RunWebUser(const std::vector<std::string> &arguments, const std::string &input = "") {
    // The command is the kelhost program, then "web-user", then the caller's arguments.
    std::vector<std::string> command = {KELHOST_PATH, "web-user"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProcess program(command);
    program.WriteLine(input);
    // Closing stdin after the one line means the program sees end of input instead of waiting for
    // more, even when `input` is empty.
    program.CloseInput();
    const int status = program.Wait();
    // ExitCode turns the raw wait status into the program's exit code, which the refusals below
    // compare with 64 and 78.
    return {ExitCode(status), program.Transcript()};
}

TEST(KelhostWebUser, AddsListsAndRemovesUsersInAFileItsOwnerAloneMayRead) {
    TemporaryFolder folder;
    const std::string path = folder.Path("users");
    // The password comes on stdin, not from a terminal, so it is read once without a second
    // prompt.
    WebUserRun run = RunWebUser({"add", path, "alice", "--role", "operator"}, "correct horse");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("added alice, operator"), std::string::npos) << run.output;
    ASSERT_EQ(RunWebUser({"add", path, "bob", "--role", "viewer"}, "battery staple").status, 0);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // Only the permission bits are compared: 0600 lets the owner alone read and write the file.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(FileBytes(path).find("correct horse"), std::string::npos) << "only the hash is kept";

    std::vector<WebUser> users;
    std::string error;
    ASSERT_TRUE(kelhost::ReadWebUsers(path, users, error)) << error;
    // Users come back in the order they were added, so users[0] is alice and users[1] is bob.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_TRUE(kelhost::WebPasswordMatches(users[0], "correct horse"));
    EXPECT_TRUE(kelhost::WebPasswordMatches(users[1], "battery staple"));
    run = RunWebUser({"list", path});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("alice operator\nbob viewer\n"), std::string::npos) << run.output;

    // Refused, the file left as it was.
    const std::string before = FileBytes(path);
    struct Refused {
        std::vector<std::string> arguments;
        std::string input, error;
        int status;
    };
    // Each refusal gives its exit status and message: 64 for a duplicate user, a role that does
    // not exist, a password under 8 characters, a name with a space, or a user that is not there;
    // 78 when the file to list is missing.
    const Refused refusals[] = {
        {{"add", path, "alice", "--role", "viewer"}, "another password",
         "the user alice is there already; remove it first to give a new password", 64},
        {{"add", path, "carol", "--role", "admin"}, "long enough", "the role is viewer or operator, not admin", 64},
        {{"add", path, "carol", "--role", "viewer"}, "short", "a password holds at least 8 characters", 64},
        {{"add", path, "ca rol", "--role", "viewer"}, "long enough",
         "a user's name holds only letters, digits, '.', '_' and '-'", 64},
        {{"remove", path, "carol"}, "", "there is no user carol in " + path, 64},
        {{"list", folder.Path("none")}, "", folder.Path("none") + ": No such file or directory", 78},
    };
    for (const Refused &refused : refusals) {
        SCOPED_TRACE(testing::PrintToString(refused.arguments));
        run = RunWebUser(refused.arguments, refused.input);
        EXPECT_EQ(run.status, refused.status) << run.output;
        // Every message starts with "kelhost: ", followed by the refusal's own text.
        EXPECT_NE(run.output.find("kelhost: " + refused.error), std::string::npos) << run.output;
    }
    // After all six refusals the file's bytes are exactly as before.
    EXPECT_EQ(FileBytes(path), before);

    // Removing alice leaves bob's line; list then shows bob and no trace of alice.
    run = RunWebUser({"remove", path, "alice"});
    EXPECT_EQ(run.status, 0) << run.output;
    run = RunWebUser({"list", path});
    EXPECT_NE(run.output.find("bob viewer\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("alice"), std::string::npos) << run.output;
}

// On a terminal the password is asked for twice and never drawn.
TEST(KelhostWebUser, OnATerminalThePasswordIsAskedForTwiceAndNotShown) {
    TemporaryFolder folder;
    const std::string path = folder.Path("users");
    {
        // Run under a terminal, the program prompts for the password and asks for it a second
        // time; "\r" is the Enter key as a terminal sends it.
        TerminalProgram program({KELHOST_PATH, "web-user", "add", path, "alice", "--role", "viewer"});
        ASSERT_NE(program.WaitFor(std::regex("Password for alice: ")), std::string::npos) << program.Output();
        program.Type("correct horse\r");
        ASSERT_NE(program.WaitFor(std::regex("The same again: ")), std::string::npos) << program.Output();
        program.Type("correct horse\r");
        EXPECT_EQ(ExitCode(program.Wait()), 0) << program.Output();
        // The typed password never appears in the terminal's output, so it was not echoed.
        EXPECT_EQ(program.Output().find("correct horse"), std::string::npos) << program.Output();
    }
    std::vector<WebUser> users;
    std::string error;
    ASSERT_TRUE(kelhost::ReadWebUsers(path, users, error)) << error;
    ASSERT_EQ(users.size(), 1u);
    EXPECT_TRUE(kelhost::WebPasswordMatches(users[0], "correct horse"));

    // A second answer that differs from the first is refused with exit status 64.
    TerminalProgram differing({KELHOST_PATH, "web-user", "add", path, "bob", "--role", "viewer"});
    ASSERT_NE(differing.WaitFor(std::regex("Password for bob: ")), std::string::npos) << differing.Output();
    differing.Type("correct horse\r");
    ASSERT_NE(differing.WaitFor(std::regex("The same again: ")), std::string::npos) << differing.Output();
    differing.Type("battery staple\r");
    EXPECT_EQ(ExitCode(differing.Wait()), 64) << differing.Output();
    EXPECT_NE(differing.Output().find("the two passwords differ"), std::string::npos) << differing.Output();
}

} // namespace
} // namespace kelnf::test
