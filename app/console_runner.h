// Unattended runs without a display: the main window procedure on the headless host, its
// state words, progress and message boxes reported on stderr, SIGINT, SIGTERM and SIGHUP
// pressing Cancel.
#pragma once

#include "window/dialog_host.h"

#include <cstdio>
#include <memory>
#include <string>

namespace tandril {

class BatchRuns;
class CommandLine;
class OutcomeTally;

// Runs the program headless on the command line, without the pauses meant for eyes on a
// window, and ends with the summary line on stderr; returns the exit status: that of
// start-up, or 130 / 143 when SIGINT / SIGTERM (or SIGHUP) stopped the run. A run whose
// standard output's reader left ends the program by SIGPIPE instead, once all is tidied up.
int runConsole(const CommandLine& commandLine);

// Writes what the console run shows: each new state word on a line of its own, and the
// progress (percentage, count, items per second, elapsed time) as one updating line on a
// terminal or as plain lines elsewhere. Any thread.
class ConsoleReporter
{
public:
    // quiet: only the boxes and the lines written with always() reach out.
    ConsoleReporter(std::FILE* out, bool terminal, bool quiet = false);
    ~ConsoleReporter();
    ConsoleReporter(const ConsoleReporter&) = delete;
    ConsoleReporter& operator=(const ConsoleReporter&) = delete;

    void controlText(int id, const char* text);
    // The items done that the progress line counts: the run's own tally when given, the
    // window's count (control 153) when null. The window's count is left behind by items
    // that write no line (Cancel, filtered results) and by some that do.
    void countItemsWith(const OutcomeTally* tally);
    void box(const char* text, const char* caption);
    // A line of its own (no newline in text), unless quiet.
    void line(const std::string& text);
    // A line of its own, also when quiet.
    void always(const std::string& text);
    // Ends an updating line (before the program exits).
    void finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A DialogHost that forwards to the real one, shows control updates to a reporter and
// answers the window's message boxes on the console with OK, each box of a failed run
// followed by the system's reason that runs (when given) kept for it. The main window's
// timer ticks at once and then every few milliseconds: its first pause and the ticks that
// notice a run's end are for a window. With brokenPipeEnds, the box of a run whose output's
// reader left is not shown: the program then ends by SIGPIPE, as a pipeline's programs do.
std::unique_ptr<DialogHost> makeConsoleHost(DialogHost& inner,
                                            ConsoleReporter& reporter,
                                            const BatchRuns* runs = nullptr,
                                            bool brokenPipeEnds = false);

} // namespace tandril
