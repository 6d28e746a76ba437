// Unattended runs without a display: the main window procedure on the headless host, its
// state words, progress and message boxes reported on stderr, SIGINT and SIGTERM pressing
// Cancel.
#pragma once

#include "window/dialog_host.h"

#include <cstdio>
#include <memory>

namespace tandril {

class CommandLine;

// Runs the program headless on the command line; returns the exit status: that of
// start-up, or 130 / 143 when SIGINT / SIGTERM stopped the run.
int runConsole(const CommandLine& commandLine);

// Writes what the console run shows: each new state word on a line of its own, and the
// progress (percentage, count, items per second, elapsed time) as one updating line on a
// terminal or as plain lines elsewhere. Any thread.
class ConsoleReporter
{
public:
    ConsoleReporter(std::FILE* out, bool terminal);
    ~ConsoleReporter();
    ConsoleReporter(const ConsoleReporter&) = delete;
    ConsoleReporter& operator=(const ConsoleReporter&) = delete;

    void controlText(int id, const char* text);
    void box(const char* text, const char* caption);
    // Ends an updating line (before the program exits).
    void finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A DialogHost that forwards to the real one, shows control updates to a reporter and
// answers the window's message boxes on the console with OK.
std::unique_ptr<DialogHost> makeConsoleHost(DialogHost& inner, ConsoleReporter& reporter);

} // namespace tandril
