// Start-up and shutdown: work files, settings, name service and cache before the main
// window; settings, farewell and clean-up after it. Decides the exit status.
#pragma once

#include <functional>

namespace tandril {

class CommandLine;
struct AutoRun;
struct ProgramState;

// The dialogs start-up runs but does not build.
struct ProgramParts
{
    std::function<void()> runMainWindow; // "TANDRIL_DIALOG", modal, until it ends
    std::function<void()> runFarewell;   // "THANKS_DIALOG", modal, until it closes
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitSetupFailed = -1; // the shell sees 255
inline constexpr int kExitRunFailed = 1;    // unattended run that could not run or failed

// The whole life of the program on its state: boxes go to state.windows, the name service
// is state.names, autoRun is the command line's run. Returns the exit status: 0; -1 when the
// work files cannot be set up; 1 for an unattended run whose operation could not run or failed.
int runProgram(ProgramState& state,
               const CommandLine& commandLine,
               AutoRun& autoRun,
               const ProgramParts& parts);

} // namespace tandril
