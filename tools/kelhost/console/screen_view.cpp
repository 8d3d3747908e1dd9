// The full-screen monitor: the set points and trouble entries with their bits named, alarms
// first and then troubles, scrolled with the arrows, PgUp, PgDn, Home and End; the registers, the
// link, recent log lines and the command keys. Redrawn in place every tenth of a second and on
// every resize. Alarms show bold (and red) and troubles yellow, as their bits say, where the
// terminal has colour.
#include <curses.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kelnf.h"

#include "kelhost/model/clock_text.h"
#include "kelhost/model/panel_commands.h"
#include "kelhost/console/screen_view.h"
#include "kelhost/console/screen_rows.h"
#include "kelhost/model/status_bits.h"
#include "kelhost/service/stop_signal.h"

namespace kelhost {
namespace {

void PutLine(int row, const std::string &text, attr_t attributes = A_NORMAL) {
    // Rows outside the current screen are skipped, because the screen may have shrunk since the
    // layout was worked out.
    if (row < 0 || row >= LINES)
        return;
    move(row, 0);
    // Wipes whatever the previous frame left on this row before writing.
    clrtoeol();
    attron(attributes);
    addnstr(text.c_str(), COLS);
    // Reverse text is padded out to the last column, so that the bar spans the whole width.
    if (attributes & A_REVERSE)
        for (int column = static_cast<int>(text.size()); column < COLS; ++column)
            addch(' ');
    attroff(attributes);
}

// Colour pairs, set up where the terminal has colour.
constexpr short kAlarmPair = 1;
constexpr short kTroublePair = 2;
// Set once by StartColours; while it is false, AttributesFor uses bold only.
bool colours = false;

void StartColours() {
    colours = has_colors();
    if (!colours)
        return;
    start_color();
    // The terminal's own background where it lets us keep it.
    short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
    init_pair(kAlarmPair, COLOR_RED, background);
    init_pair(kTroublePair, COLOR_YELLOW, background);
}

attr_t AttributesFor(Attention attention) {
    switch (attention) {
    // Alarms are bold even without colour, so they still stand out on a monochrome terminal.
    case Attention::Alarm: return A_BOLD | (colours ? COLOR_PAIR(kAlarmPair) : A_NORMAL);
    case Attention::Trouble: return colours ? COLOR_PAIR(kTroublePair) : A_NORMAL;
    case Attention::None: break;
    }
    return A_NORMAL;
}

// Rows: 2 heading, the image list, a log heading, the log, the key line.
constexpr int kListTop = 3;
// 24 lines give 6 log rows, 16 give 3 and 10 give 1.
int LogRows() { return LINES >= 20 ? 6 : LINES >= 14 ? 3 : 1; }
// The lines the list has room for now.
std::size_t ListRows() {
    // The lines left after the three heading rows, the log heading, the log and the key line: 24
    // lines give 24 - 3 - 1 - 6 - 1 = 13 list rows.
    const int rows = LINES - kListTop - 1 - LogRows() - 1;
    return rows > 0 ? static_cast<std::size_t>(rows) : 0;
}

// top is taken by reference and clamped here, so the caller keeps a value that matches what was
// drawn.
void Draw(MonitorSession &session, const std::string &portArgument, const std::string &message,
          std::size_t &top) {
    const std::string &portName = session.channel().portName();
    // The port is named once if it was given as it is known, otherwise with what was given in
    // brackets.
    std::string title = portArgument == portName ? portName : portName + " (" + portArgument + ")";
    const ImageSnapshot &image = session.image();
    uint16_t activity = 0;
    session.channel().ReadAddress("!C", activity);

    std::string clock = ClockTextShort();
    std::string link = session.linkSilent() ? "LINK SILENT" : "link ok";
    std::string head = " KelNF  " + title + "  " + link;
    // The clock is pushed to the right edge only when it fits beside the title with a space to
    // spare.
    if (static_cast<int>(head.size() + clock.size() + 1) < COLS)
        head += std::string(static_cast<std::size_t>(COLS) - head.size() - clock.size() - 1, ' ') + clock;
    // The head bar turns bold while the link is silent.
    PutLine(0, head, A_REVERSE | (session.linkSilent() ? A_BOLD : A_NORMAL));

    char registers[160];
    std::snprintf(registers, sizeof registers, " G 0x%02x %-16s R %u%-14s C %u", image.summary,
                  SummaryNames(image.summary).c_str(), image.reset, image.reset ? " reset seen" : "", activity);
    PutLine(1, registers, AttributesFor(SummaryAttention(image.summary)));

    const int logRows = LogRows();
    const std::size_t visible = ListRows();
    std::vector<ScreenRow> rows = ImageRows(image);
    // Clamped against the rows there are now, because events clear between frames.
    top = ClampedTop(top, rows.size(), visible);
    PutLine(2, RowsHeading(rows, top, visible), A_UNDERLINE);
    for (std::size_t row = 0; row < visible; ++row) {
        const int line = kListTop + static_cast<int>(row);
        // Lines past the end of the list are blanked, so a shorter list leaves nothing behind.
        if (top + row < rows.size())
            PutLine(line, rows[top + row].text, AttributesFor(rows[top + row].attention));
        else
            PutLine(line, "");
    }

    int logTop = kListTop + static_cast<int>(visible);
    PutLine(logTop, " Log", A_UNDERLINE);
    std::vector<StampedLine> log = session.log().Recent(static_cast<std::size_t>(logRows));
    for (int row = 0; row < logRows; ++row) {
        std::size_t index = static_cast<std::size_t>(row);
        PutLine(logTop + 1 + row,
                index < log.size() ? " " + log[index].time.substr(11, 8) + " " + log[index].text : "");
    }
    std::string keys;
    for (const PanelCommand &command : kPanelCommands)
        keys += std::string(" ") + command.key + " " + command.name + " (" + command.address + ") ";
    keys += " q quit";
    // While a command's reply is being shown, it takes the key line's place.
    PutLine(LINES - 1, message.empty() ? keys : " " + message, A_REVERSE);
    refresh();
}

std::size_t Scroll(MonitorSession &session, std::size_t top, ScrollKey key) {
    // Rows are built again so that the scroll works on how many there are now and how many lines
    // fit now.
    return Scrolled(top, key, ImageRows(session.image()).size(), ListRows());
}

} // namespace

void RunScreenView(MonitorSession &session, const std::string &portArgument, double seconds) {
    initscr();
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    StartColours();
    // getch waits at most 100 ms, which paces the loop to about ten frames a second when no key is
    // pressed.
    timeout(100);
    auto started = std::chrono::steady_clock::now();
    auto limit = std::chrono::duration<double>(seconds);
    std::string message;
    auto messageUntil = started;
    std::size_t top = 0; // the first row of the list shown
    while (!StopRequested() && (seconds <= 0 || std::chrono::steady_clock::now() - started < limit)) {
        session.Refresh();
        if (std::chrono::steady_clock::now() > messageUntil)
            message.clear();
        Draw(session, portArgument, message, top);
        int key = getch();
        switch (key) {
        // RequestStop ends the loop through StopRequested at the next check.
        case 'q': case 'Q': RequestStop(); break;
        // Clearing forces the next Draw to repaint the whole resized screen.
        case KEY_RESIZE: clear(); break;
        case KEY_UP: top = Scroll(session, top, ScrollKey::LineUp); break;
        case KEY_DOWN: top = Scroll(session, top, ScrollKey::LineDown); break;
        case KEY_PPAGE: top = Scroll(session, top, ScrollKey::PageUp); break;
        case KEY_NPAGE: top = Scroll(session, top, ScrollKey::PageDown); break;
        case KEY_HOME: top = Scroll(session, top, ScrollKey::Home); break;
        case KEY_END: top = Scroll(session, top, ScrollKey::End); break;
        default: break;
        }
        for (const PanelCommand &command : kPanelCommands)
            if (key == command.key || key == std::toupper(command.key)) {
                message = session.SendCommand(command.address, std::string(command.name) + " " + command.lineBytes);
                // The reply stays on the key line for 3 seconds and is cleared by the check at the
                // top of a later pass.
                messageUntil = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            }
    }
    // Gives the terminal back its normal mode once the loop ends.
    endwin();
}

} // namespace kelhost
