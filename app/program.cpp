// Wires the layers together: the c-ares name service, the main window procedure and the
// farewell dialog are handed to start-up, which owns the order of everything.
#include "app/program.h"

#include "app/arguments.h"
#include "app/command_line.h"
#include "app/startup.h"
#include "nameservice/cares_name_service.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/program_state.h"
#include "ui/templates.h"
#include "window/clock.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace tandril {

int runTandril(WindowSystem& windows,
               const CommandLine& commandLine,
               const MainProcedureFactory& makeMain,
               const RunEndedHook& runEnded,
               Clock* clock)
{
    std::unique_ptr<NameService> names = makeCaresNameService(ResolverConfig{});
    SystemClock systemClock;
    // The fallback clock is declared before the state, so it is destroyed after it.
    ProgramState state(windows, names.get(), clock != nullptr ? *clock : systemClock);
    AutoRun autoRun;
    CommandLineRun driver(commandLine, state, autoRun);
    MainWindowProcedure plainMain(state.windowParts(), &driver);
    // An empty factory, or one that returns null, leaves the plain procedure in charge. A wrapped
    // one receives the state, command line and AutoRun, but not driver.
    std::unique_ptr<DialogProcedure> wrapped =
        makeMain ? makeMain(state, commandLine, autoRun) : nullptr;
    DialogProcedure& main = wrapped ? *wrapped : plainMain;

    ProgramParts parts;
    // These lambdas hold references to locals and parameters, which is sound because runProgram
    // calls them before this function returns.
    parts.runMainWindow = [&windows, &main] { windows.runModal(mainDialogTemplate(), main); };
    parts.runFarewell = [&windows] {
        FarewellDialogProcedure farewell;
        windows.runModal(thanksDialogTemplate(), farewell);
    };
    parts.runEnded = runEnded;
    return runProgram(state, commandLine, autoRun, parts);
}

ProgramArguments parseProgramArguments(int argc, const char* const* argv)
{
    ProgramArguments result;
    // Starts at 1 to pass over the program name. Options match whole and at any position, so
    // "--help=x" stays in the command line.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            result.help = true;
        } else if (std::strcmp(a, "--version") == 0) {
            result.version = true;
        } else if (std::strcmp(a, "--headless") == 0) {
            result.headless = true;
        } else {
            result.commandLine.emplace_back(a);
        }
    }
    return result;
}

const char* usageText()
{
    // Static, so the returned pointer stays valid after the call; the text is built once, on first
    // use.
    static const std::string text = helpText();
    return text.c_str();
}

bool displayAvailable()
{
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // True when either variable is set to something; one that is set but empty counts as unset.
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

} // namespace tandril
