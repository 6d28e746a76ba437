// The program on one window system: the c-ares name service, the main window and the
// farewell dialog, run through start-up and shutdown. Every host's entry point ends here.
#pragma once

#include "window/dialog_host.h"

#include <string>
#include <vector>

namespace tandril {

// Runs start-up, the main window and shutdown on windows; returns the exit status.
// mainProcedure replaces the plain main window procedure (the console runner wraps it).
int runTandril(WindowSystem& windows, DialogProcedure* mainProcedure = nullptr);

// The program's own options, taken out of the arguments before the command line is kept.
struct ProgramArguments
{
    bool help = false;                    // --help, -h
    bool version = false;                 // --version
    bool headless = false;                // --headless
    std::vector<std::string> commandLine; // everything else, in order
};
ProgramArguments parseProgramArguments(int argc, const char* const* argv);

// The usage text of --help.
const char* usageText();

// Neither DISPLAY nor WAYLAND_DISPLAY names a display.
bool displayAvailable();

} // namespace tandril
