// The program on one window system: the c-ares name service, the main window and the
// farewell dialog, run through start-up and shutdown. Every host's entry point ends here.
#pragma once

#include "window/dialog_host.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tandril {

class CommandLine;
struct AutoRun;
struct ProgramState;

// Builds the main window procedure on the program's state and the command line's run, in
// place of the plain one (the console runner and the window benchmark wrap it).
using MainProcedureFactory =
    std::function<std::unique_ptr<DialogProcedure>(ProgramState&, const CommandLine&, AutoRun&)>;

// Runs start-up, the main window and shutdown on windows with the c-ares name service and
// the system clock; returns the exit status.
int runTandril(WindowSystem& windows,
               const CommandLine& commandLine,
               const MainProcedureFactory& makeMain = {});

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
