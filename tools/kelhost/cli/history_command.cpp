/*
 * Adds the history command's options and runs it without loading a driver. Each option's validator
 * checks its argument as the command line is read, and --since and --address go through transform,
 * so the query keeps what JournalTime and JournalAddress leave in the text. Each --text argument
 * is only checked alone there. At run time the words of all of them are gathered into the query
 * and checked together. WriteHistory then prints the rows, and its result picks the exit status.
 */
#include <cstdio>

#include "kelhost/cli/commands.h"
#include "kelhost/cli/exit_status.h"

namespace kelhost {

// history reads the event journal alone: no driver is loaded.
CLI::App *AddHistoryCommand(CLI::App &app, HistoryOptions &history) {
    CLI::App *command = app.add_subcommand("history", "List the event journal's rows, oldest first");
    command->add_option("--journal", history.query.journalPath, "The journal file, as kelhost serve records it")
        ->type_name("FILE")->required();
    command->add_option("--since", history.query.since,
                        "Only rows from this UTC time on: 2026-12-12T16:00:00Z, 2026-12-12 16:00:00, "
                        "2026-12-12 16:00 or 2026-12-12; seconds may have a fraction, and an offset such as "
                        "+01:00 is turned into UTC")
        ->type_name("TIME")
        ->transform(CLI::Validator([](std::string &text) -> std::string {
            // The argument is both JournalTime's input and its output. An empty return means
            // accepted; any other text is the error CLI11 shows.
            return JournalTime(text, text) ? "" : "\"" + text + "\" is not a time such as 2026-12-12T16:00:00Z";
        }, ""));
    command->add_option("--address", history.query.address,
                        "Only rows of this address: a point (045), a trouble entry (T05), a register or command "
                        "(!G, !R, !C, !A, !S)")
        ->type_name("ADDRESS")
        ->transform(CLI::Validator([](std::string &text) -> std::string {
            return JournalAddress(text, text) ? "" : "\"" + text + "\" is not an address: 045, T05, !G...";
        }, ""));
    command->add_option("--panel", history.query.panel,
                        "Only rows of this panel: its name in the site's file, or for serve --port its port as "
                        "given there (/dev/ttyUSB0)")
        ->type_name("NAME")
        ->check(CLI::Validator([](std::string &text) -> std::string {
            // An explicit --panel "" is refused, so an empty panel name never reaches the query
            // from the command line.
            return text.empty() ? "a panel's name is not empty" : "";
        }, ""));
    command->add_option("--text", history.texts,
                        "Only rows whose text contains every one of these words, in any case (A to Z); the words "
                        "may be in one argument (\"stair 2\") or several")
        ->type_name("WORDS")
        ->check(CLI::Validator([](std::string &text) -> std::string {
            // Each argument is checked alone here. Words from several arguments are checked as one
            // set in RunHistoryCommand, since only there are all of them known.
            std::vector<std::string> words;
            if (!JournalWords(text, words))
                return "\"" + text + "\" has no word";
            return CheckJournalWords(words);
        }, ""));
    command->add_flag("--csv", history.query.csv, "CSV (RFC 4180) with a header row, instead of an aligned table");
    command->footer(kExitStatusText);
    return command;
}

int RunHistoryCommand(HistoryOptions &history) {
    // Each argument's words are added to query.words. The result is ignored, as the validator
    // already refused any argument with no word.
    for (const std::string &text : history.texts)
        JournalWords(text, history.query.words);
    std::string error;
    if (std::string why = CheckJournalWords(history.query.words); !why.empty()) {
        std::fprintf(stderr, "--text: %s\nRun with --help for more information.\n", why.c_str());
        return kExitUsage;
    }
    // Listed gives 0, Damaged gives 65 with the rows left on stdout, and Refused falls out of the
    // switch to exit status 2.
    switch (WriteHistory(history.query, stdout, error)) {
    case HistoryResult::Listed:
        return kExitDone;
    case HistoryResult::Damaged:
        std::fflush(stdout); // the rows first, then what is missing from them
        std::fprintf(stderr, "kelhost: warning: %s\n", error.c_str());
        return kExitDamaged;
    case HistoryResult::Refused:
        break;
    }
    std::fprintf(stderr, "kelhost: %s\n", error.c_str());
    return kExitSetup;
}

} // namespace kelhost
