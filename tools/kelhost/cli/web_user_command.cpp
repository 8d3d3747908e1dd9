/*
 * Adds the web-user command with its add, remove and list subcommands, and runs the one given.
 * Each run reads the users file, changes the list in memory and, for add and remove, writes it
 * back whole. Add also reads a password, from the terminal with echo off or from stdin's first
 * line, and stores only its hash. Errors go to stderr, and the exit status follows this file's own
 * list in place of the shared one.
 */
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>

#include "kelhost/cli/commands.h"
#include "kelhost/cli/exit_status.h"
#include "kelhost/web/web_users.h"

namespace kelhost {

namespace {

// Shown in web-user's help in place of kExitStatusText, since 2, 64 and 78 mean different things
// here.
constexpr const char *kWebUserExitText =
    "Exit status: 0 done; 2 the file could not be written; 64 a wrong command line, name, role or\n"
    "password, a user added twice or removed when not there; 78 the file is not a users file.";

// One line from stdin, its end of line left off.
bool ReadLine(std::string &line) {
    if (!std::getline(std::cin, line))
        return false;
    // A trailing carriage return from a CRLF line is dropped, so it never becomes part of a name
    // or password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// From a terminal: asked for twice, not shown as it is typed. Otherwise the first line of stdin.
bool ReadPassword(const std::string &name, std::string &password, std::string &error) {
    // Off a terminal there is nothing to ask twice, so stdin's first line is taken as the
    // password.
    if (!isatty(STDIN_FILENO)) {
        if (!ReadLine(password)) {
            error = "no password on stdin";
            return false;
        }
        return true;
    }
    termios before {};
    tcgetattr(STDIN_FILENO, &before);
    termios hidden = before;
    // Only echo is turned off, so getline still reads whole lines. TCSAFLUSH also drops any input
    // typed before the prompt.
    hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden);
    std::string again;
    std::fprintf(stderr, "Password for %s: ", name.c_str());
    const bool first = ReadLine(password);
    std::fprintf(stderr, "\nThe same again: ");
    // The second line is read only if the first one came. The terminal is restored before any of
    // the returns below.
    const bool second = first && ReadLine(again);
    std::fprintf(stderr, "\n");
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    if (!second) {
        error = "no password given";
        return false;
    }
    if (again != password) {
        error = "the two passwords differ";
        return false;
    }
    return true;
}

// The file's users; a file not there yet is none.
int ReadUsers(const WebUserOptions &options, bool mayBeMissing, std::vector<WebUser> &users) {
    // Only add passes mayBeMissing, so remove and list hand even a missing file to ReadWebUsers.
    if (mayBeMissing && access(options.file.c_str(), F_OK) != 0) {
        users.clear();
        return kExitDone;
    }
    std::string error;
    if (!ReadWebUsers(options.file, users, error)) {
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return kExitConfig;
    }
    return kExitDone;
}

int Write(const WebUserOptions &options, const std::vector<WebUser> &users) {
    std::string error;
    if (!WriteWebUsers(options.file, users, error)) {
        std::fprintf(stderr, "kelhost: %s\n", error.c_str());
        return kExitSetup;
    }
    return kExitDone;
}

int Refuse(const std::string &why) {
    std::fprintf(stderr, "kelhost: %s\n", why.c_str());
    return kExitUsage;
}

int Add(const WebUserOptions &options) {
    // The name, role, file, duplicate and limit checks all run before the password is asked, so a
    // wrong command line never prompts.
    if (std::string problem = WebUserNameProblem(options.name); !problem.empty())
        return Refuse(problem);
    WebRole role = WebRole::Viewer;
    if (!ParseWebRole(options.role, role))
        return Refuse("the role is viewer or operator, not " + options.role);
    std::vector<WebUser> users;
    if (int failed = ReadUsers(options, true, users))
        return failed;
    if (std::any_of(users.begin(), users.end(), [&](const WebUser &user) { return user.name == options.name; }))
        return Refuse("the user " + options.name + " is there already; remove it first to give a new password");
    // With a limit of 100, a list of 99 takes the new user, while a list of 100 refuses the next
    // one.
    if (users.size() >= kWebUsersMost)
        return Refuse("the file holds " + std::to_string(kWebUsersMost) + " users, the most it may");
    std::string password, error;
    if (!ReadPassword(options.name, password, error))
        return Refuse(error);
    if (std::string problem = WebPasswordProblem(password); !problem.empty())
        return Refuse(problem);
    // Only the hash is stored, and an empty hash counts as a failure to hash.
    WebUser user{options.name, role, HashWebPassword(password)};
    if (user.hash.empty())
        return Refuse("the password could not be hashed");
    users.push_back(std::move(user));
    if (int failed = Write(options, users))
        return failed;
    std::printf("added %s, %s\n", options.name.c_str(), WebRoleName(role));
    return kExitDone;
}

int Remove(const WebUserOptions &options) {
    std::vector<WebUser> users;
    if (int failed = ReadUsers(options, false, users))
        return failed;
    // remove_if moves every user with this name past the returned point. If nothing moved, the
    // name is absent. Every match is erased, so duplicates go together.
    const auto gone = std::remove_if(users.begin(), users.end(),
                                     [&](const WebUser &user) { return user.name == options.name; });
    if (gone == users.end())
        return Refuse("there is no user " + options.name + " in " + options.file);
    users.erase(gone, users.end());
    if (int failed = Write(options, users))
        return failed;
    std::printf("removed %s\n", options.name.c_str());
    return kExitDone;
}

int List(const WebUserOptions &options) {
    std::vector<WebUser> users;
    if (int failed = ReadUsers(options, false, users))
        return failed;
    for (const WebUser &user : users)
        std::printf("%s %s\n", user.name.c_str(), WebRoleName(user.role));
    return kExitDone;
}

} // namespace

CLI::App *AddWebUserCommand(CLI::App &app, WebUserOptions &options) {
    CLI::App *command = app.add_subcommand("web-user", "Add, remove or list the users of the operators' page");
    // require_subcommand(1) makes CLI11 demand exactly one of add, remove and list.
    command->require_subcommand(1);
    command->footer(kWebUserExitText);
    CLI::App *add = command->add_subcommand(
        "add", "Add a user; the password is asked for twice without being shown, or read from stdin's first line");
    add->add_option("FILE", options.file, "The users file; made if it is not there")->required();
    add->add_option("NAME", options.name, "The user's name: letters, digits, '.', '_', '-'")->required();
    add->add_option("--role", options.role, "viewer (sees the site) or operator (may also send the commands the "
                                            "site allows)")
        ->required()
        ->type_name("ROLE");
    CLI::App *remove = command->add_subcommand("remove", "Remove a user");
    remove->add_option("FILE", options.file, "The users file")->required();
    remove->add_option("NAME", options.name, "The user's name")->required();
    CLI::App *list = command->add_subcommand("list", "List the users and their roles, one a line");
    list->add_option("FILE", options.file, "The users file")->required();
    // The pointers are kept so RunWebUserCommand can test which subcommand was parsed; a CLI::App
    // is true when it was used.
    options.add = add;
    options.remove = remove;
    options.list = list;
    return command;
}

int RunWebUserCommand(const WebUserOptions &options) {
    if (*options.add)
        return Add(options);
    if (*options.remove)
        return Remove(options);
    if (*options.list)
        return List(options);
    // Reached only if none of the three subcommands was parsed.
    return kExitUsage;
}

} // namespace kelhost
