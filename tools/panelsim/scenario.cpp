/*
 * Turns scenario text lines into steps the simulator runs. Each line is split on whitespace, and
 * its first word picks an event record, a fixed frame, a wait or raw bytes. The remaining words
 * are checked and built into the bytes to send. Event verbs come from a table that also says
 * whether a numbered trouble entry may stand in for a point. ScenarioErrors runs the same parser
 * over a whole file, and DefaultScenario supplies built-in lines in this syntax.
 */
#include "panelsim/scenario.h"

#include <cctype>
#include <charconv>
#include <sstream>

#include "kelnf_line.h"
#include "panelsim/event_record.h"

namespace panelsim {
namespace {

struct EventName {
    const char *name;
    const char *keyword;
    bool troubleEntryAllowed; // trouble keywords also address numbered trouble entries
};

// Matched by exact, case-sensitive comparison with the first word; a verb not listed falls through
// to the other step kinds in ParseScenarioLine.
constexpr EventName kEvents[] = {
    {"alarm", KEL_KEYWORD_ALARM, false},
    {"ack-alarm", KEL_KEYWORD_ACK_ALARM, false},
    {"clear-alarm", KEL_KEYWORD_CLEAR_ALARM, false},
    {"clear-ack-alarm", KEL_KEYWORD_CLEAR_ACK_ALARM, false},
    {"trouble", KEL_KEYWORD_TROUBLE, true},
    {"ack-trouble", KEL_KEYWORD_ACK_TROUBLE, true},
    {"clear-trouble", KEL_KEYWORD_CLEAR_TROUBLE, true},
    {"clear-ack-trouble", KEL_KEYWORD_CLEAR_ACK_TROUBLE, true},
    {"status", KEL_KEYWORD_PRE_ALARM "-ALARM", false}, // spelt out in full, as the panel does
};

// Splits on any run of whitespace, so tabs and repeated spaces vanish and the label rebuilt later
// is joined with single spaces.
std::vector<std::string> Words(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Succeeds only when the whole text is one decimal number in [low, high]: "007" gives 7, but "",
// "+5", " 5" and "5x" fail, since from_chars takes no plus sign or spaces and must reach the end.
bool ParseInt(const std::string &text, int low, int high, int &value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// Appends one byte per word from index `from` on, each hex with an optional 0x or 0X prefix: "1b"
// and "0x1B" both give 27. Stops at the first bad word with `error` quoting it as written.
bool ParseHexBytes(const std::vector<std::string> &words, std::size_t from, std::string &bytes,
                   std::string &error) {
    for (std::size_t i = from; i < words.size(); ++i) {
        std::string_view word = words[i];
        if (word.starts_with("0x") || word.starts_with("0X"))
            word.remove_prefix(2);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
        // A bare "0x" leaves nothing to read and fails here, as does "100", whose value exceeds
        // one byte.
        if (word.empty() || ec != std::errc() || end != word.data() + word.size() || value > 0xFF) {
            error = "not a hex byte: \"" + words[i] + "\"";
            return false;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

// Goes through unsigned char because passing a negative char to toupper is undefined.
std::string Upper(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "123" -> "123", "7" -> "007", "T5" / "T05" -> "T05".
bool NumberField(const std::string &word, bool troubleEntryAllowed, std::string &field, std::string &error) {
    // Holds the longest result, "T99" or "999", plus the terminator, given the ranges checked
    // below.
    char text[8];
    int value = 0;
    if (!word.empty() && (word[0] == 'T' || word[0] == 't')) {
        if (!troubleEntryAllowed) {
            error = "only trouble events take a trouble entry (T00 to T99)";
            return false;
        }
        // "T" alone leaves an empty number and fails; "t5" and "T005" both become "T05".
        if (!ParseInt(word.substr(1), 0, 99, value)) {
            error = "trouble entry must be T00 to T99: \"" + word + "\"";
            return false;
        }
        std::snprintf(text, sizeof text, "T%02d", value);
    } else {
        if (!ParseInt(word, 0, 999, value)) {
            error = "point must be 0 to 999: \"" + word + "\"";
            return false;
        }
        std::snprintf(text, sizeof text, "%03d", value);
    }
    field = text;
    return true;
}

// An absent kind becomes "SMOKE", otherwise it is uppercased ("heat" gives "HEAT"); ParseEvent has
// already limited it to 7 letters.
std::string KindField(const std::string &word) {
    if (word.empty())
        return "SMOKE";
    return Upper(word).substr(0, 7);
}

// Reads verb, number, optional kind, then label: "alarm 45 smoke Stair 2 level 3" gives "045",
// "SMOKE" and "Stair 2 level 3". The step becomes Send only when every part is valid.
bool ParseEvent(const EventName &event, const std::vector<std::string> &words, ScenarioStep &step,
                std::string &error) {
    if (words.size() < 2) {
        error = std::string(event.name) + " needs a point number" +
                (event.troubleEntryAllowed ? " or a trouble entry" : "");
        return false;
    }
    std::string number;
    if (!NumberField(words[1], event.troubleEntryAllowed, number, error))
        return false;
    std::string kind = words.size() > 2 ? words[2] : "";
    if (kind.size() > 7) {
        error = "device kind has at most 7 letters: \"" + kind + "\"";
        return false;
    }
    std::string label;
    for (std::size_t i = 3; i < words.size(); ++i)
        label += (label.empty() ? "" : " ") + words[i];
    // A trouble entry carries no device kind, so a given kind word is dropped and the kind field
    // stays empty rather than defaulting to SMOKE; the label still goes through.
    if (number[0] == 'T')
        kind.clear();
    step.kind = ScenarioStep::Kind::Send;
    step.bytes = EventFrame(event.keyword, number[0] == 'T' ? "" : KindField(kind), number, label);
    return true;
}

} // namespace

// Clearing step first means a blank or comment line returns true with Kind::Nothing. Otherwise
// text holds the joined words even when the line turns out bad.
bool ParseScenarioLine(std::string_view line, ScenarioStep &step, std::string &error) {
    step = ScenarioStep{};
    std::vector<std::string> words = Words(line);
    // Only the first word's first character is tested, so "#note" is a comment, but "poll # note"
    // fails because poll takes no arguments.
    if (words.empty() || words[0][0] == '#')
        return true;
    for (const std::string &word : words)
        step.text += (step.text.empty() ? "" : " ") + word;

    const std::string &verb = words[0];
    for (const EventName &event : kEvents)
        if (verb == event.name)
            return ParseEvent(event, words, step, error);

    if (verb == "reset" || verb == "normal" || verb == "poll") {
        if (words.size() != 1) {
            error = verb + " takes no arguments";
            return false;
        }
        step.kind = ScenarioStep::Kind::Send;
        step.bytes = verb == "reset" ? SystemResetFrame()
                     : verb == "normal" ? AllSystemsNormalFrame()
                                        : std::string(1, kPollByte);
        return true;
    }
    if (verb == "wait") {
        if (words.size() != 2 || !ParseInt(words[1], 0, 3600000, step.milliseconds)) {
            error = "wait takes one number of milliseconds (0 to 3600000)";
            return false;
        }
        step.kind = ScenarioStep::Kind::Wait;
        return true;
    }
    if (verb == "raw" || verb == "variant") {
        std::string bytes;
        if (!ParseHexBytes(words, 1, bytes, error))
            return false;
        if (verb == "raw" && bytes.empty()) {
            error = "raw needs at least one hex byte";
            return false;
        }
        // Because parsing succeeded, bytes holds one byte per argument; with none, VariantFrame
        // receives an empty string, otherwise exactly four are required.
        if (verb == "variant" && words.size() != 1 && bytes.size() != 4) {
            error = "variant takes none or exactly four hex bytes";
            return false;
        }
        step.kind = ScenarioStep::Kind::Send;
        step.bytes = verb == "raw" ? bytes : VariantFrame(bytes);
        return true;
    }
    error = "unknown step \"" + verb + "\"";
    return false;
}

// Keeps going past errors, so one pass reports every bad line; the parsed steps are discarded.
std::vector<std::string> ScenarioErrors(const std::vector<std::string> &lines, const std::string &source) {
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ScenarioStep step;
        std::string error;
        if (!ParseScenarioLine(lines[i], step, error))
            errors.push_back(WhereError(source, i + 1, error));
    }
    return errors;
}

std::string WhereError(const std::string &source, std::size_t lineNumber, const std::string &error) {
    return source + ":" + std::to_string(lineNumber) + ": " + error;
}

// Built once on first call and returned by reference, so every caller shares one list. It uses
// every verb in kEvents, trouble entries for the trouble verbs, and poll, variant, raw, reset and
// normal.
const std::vector<std::string> &DefaultScenario() {
    static const std::vector<std::string> steps = {
        "# The panel comes up and polls.",
        "poll",
        "wait 1500",
        "alarm 123 monitor Lobby north",
        "wait 1500",
        "alarm 45 smoke Stair 2 level 3",
        "wait 1500",
        "trouble 210 monitor Flow switch",
        "wait 1500",
        "trouble 311 control Bell circuit",
        "wait 1500",
        "trouble T05",
        "wait 1500",
        "status 7 heat Kitchen",
        "wait 1500",
        "poll",
        "ack-alarm 123 monitor Lobby north",
        "wait 1200",
        "ack-alarm 45 smoke Stair 2 level 3",
        "wait 1200",
        "ack-trouble 210 monitor Flow switch",
        "wait 1200",
        "ack-trouble 311 control Bell circuit",
        "wait 1200",
        "ack-trouble T05",
        "wait 1500",
        "variant 00 01 02 03",
        "poll",
        "clear-alarm 123 monitor Lobby north",
        "wait 1200",
        "clear-ack-alarm 123 monitor Lobby north",
        "wait 1200",
        "clear-trouble 210 monitor Flow switch",
        "wait 1200",
        "clear-ack-trouble 210 monitor Flow switch",
        "wait 1200",
        "clear-trouble T05",
        "clear-ack-trouble T05",
        "wait 1500",
        "raw 41 42 43",
        "reset",
        "wait 2000",
        "poll",
        "normal",
        "wait 2500",
    };
    return steps;
}

} // namespace panelsim
