// Wires the layers together: the c-ares name service, the main window procedure and the
// farewell dialog are handed to start-up, which owns the order of everything.
#include "app/program.h"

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

namespace tandril {

int runTandril(WindowSystem& windows,
               const CommandLine& commandLine,
               const MainProcedureFactory& makeMain)
{
    std::unique_ptr<NameService> names = makeCaresNameService(ResolverConfig{});
    SystemClock clock;
    ProgramState state(windows, names.get(), clock);
    AutoRun autoRun;
    CommandLineRun driver(commandLine, state, autoRun);
    MainWindowProcedure plainMain(state.windowParts(), &driver);
    std::unique_ptr<DialogProcedure> wrapped =
        makeMain ? makeMain(state, commandLine, autoRun) : nullptr;
    DialogProcedure& main = wrapped ? *wrapped : plainMain;

    ProgramParts parts;
    parts.runMainWindow = [&windows, &main] { windows.runModal(mainDialogTemplate(), main); };
    parts.runFarewell = [&windows] {
        FarewellDialogProcedure farewell;
        windows.runModal(thanksDialogTemplate(), farewell);
    };
    return runProgram(state, commandLine, autoRun, parts);
}

ProgramArguments parseProgramArguments(int argc, const char* const* argv)
{
    ProgramArguments result;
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
    return "Usage: tandril [--headless] [OPTION...]\n"
           "\n"
           "Without a mode option the window opens. A mode option runs one operation\n"
           "unattended and ends the program when it is done; without a display (neither\n"
           "DISPLAY nor WAYLAND_DISPLAY set) or with --headless it runs in the terminal,\n"
           "reporting its progress on stderr.\n"
           "\n"
           "Modes:\n"
           "  /revbatch              resolve every IPv4 address found in a text file\n"
           "  /fwdbatch              resolve every host name found in a text file\n"
           "  /probe                 resolve every address of a range into a log file\n"
           "Values (=VALUE; a value ends at a blank or a comma):\n"
           "  /revbatchinfile=FILE   reverse batch input (selects the reverse batch)\n"
           "  /revbatchoutfile=FILE  reverse batch output\n"
           "  /fwdbatchinfile=FILE   forward batch input (selects the forward batch)\n"
           "  /fwdbatchoutfile=FILE  forward batch output\n"
           "  /probestartaddr=ADDR   first address of the probe (selects the probe)\n"
           "  /probeendaddr=ADDR     end of the range (itself not probed)\n"
           "  /probenetlog=FILE      log file of the probe\n"
           "  /inifile=FILE          settings for this run in place of tandril.ini\n"
           "Program options:\n"
           "  --headless             run in the terminal even when a display is available\n"
           "  --version              print the version\n"
           "  --help                 print this text\n"
           "\n"
           "Examples:\n"
           "  tandril /revbatch /revbatchinfile=access.log /revbatchoutfile=names.txt\n"
           "  tandril /fwdbatch /fwdbatchinfile=hosts.txt /fwdbatchoutfile=addresses.txt\n"
           "  tandril /probe /probestartaddr=192.0.2.1 /probeendaddr=192.0.2.254 "
           "/probenetlog=net.log\n"
           "\n"
           "Exit status: 0 done (interactive use always), 1 the operation could not run or\n"
           "failed, 2 no display for the window, 130/143 stopped by SIGINT/SIGTERM,\n"
           "255 the work files could not be created.\n";
}

// getenv is safe here: the environment is read on the main thread before any other thread
// starts, and nothing in the program changes it.
bool displayAvailable()
{
    const char* x11 = std::getenv("DISPLAY");             // NOLINT(concurrency-mt-unsafe)
    const char* wayland = std::getenv("WAYLAND_DISPLAY"); // NOLINT(concurrency-mt-unsafe)
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

} // namespace tandril
