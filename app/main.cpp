// The entry point: every argument checked first (a usage error exits 2 before anything
// runs), then the window where a display is available, or the unattended run in the terminal.
#include "app/arguments.h"
#include "app/command_line.h"
#include "app/console_runner.h"
#include "app/exit_status.h"
#include "app/program.h"
#include "app/run_plan.h"
#include "app/startup.h"
#include "ui/templates.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(TANDRIL_HAVE_QT)
#include "ui/main_window.h"
#include "ui/program_state.h"
#include "ui/qt/qt_program.h"
#endif

namespace {

// Prints why no window opens and returns 2, the value of kExitUsage, which main passes on as the
// exit status. The flag picks only the first sentence; the example command and the pointer to
// --help follow in both cases.
int noWindow(bool headlessAsked)
{
    if (headlessAsked) {
        std::fprintf(stderr, "tandril: --headless runs one operation unattended; name one, for "
                             "example:\n");
    } else {
        std::fprintf(stderr, "tandril: the window needs a display (neither DISPLAY nor "
                             "WAYLAND_DISPLAY is set).\n"
                             "Run one operation unattended instead, for example:\n");
    }
    std::fprintf(stderr,
                 "  tandril /revbatch /revbatchinfile=access.log /revbatchoutfile=names.txt\n"
                 "See tandril --help for every option.\n");
    return 2;
}

#if defined(TANDRIL_HAVE_QT)
// The main window of the desktop program, whose state the stop signals act on from the
// window's opening (the work files exist then) until the procedure goes, before the state.
class SignalledMain final : public tandril::DialogProcedure
{
public:
    // The member order matters: m_main is given the address of m_commandLine, so m_commandLine is
    // declared first, which has it built before m_main and destroyed after it.
    SignalledMain(tandril::ProgramState& state,
                  const tandril::CommandLine& line,
                  tandril::AutoRun& autoRun)
        : m_state(state), m_commandLine(line, state, autoRun),
          m_main(state.windowParts(), &m_commandLine)
    {
    }
    // A destructor's body runs before its members go, so the signals let go of the state while
    // m_main and m_commandLine still exist.
    ~SignalledMain() override { tandril::stopSignalsActOn(nullptr); }
    SignalledMain(const SignalledMain&) = delete;
    SignalledMain& operator=(const SignalledMain&) = delete;

    bool handle(tandril::DialogHost& window,
                unsigned message,
                std::uintptr_t wParam,
                long lParam) override
    {
        // The window procedure sees the opening message first; only when it returns are the
        // signals pointed at the state, so they never act on it halfway through that message.
        const bool handled = m_main.handle(window, message, wParam, lParam);
        if (message == tandril::kMsgInitDialog) {
            tandril::stopSignalsActOn(&m_state);
        }
        return handled;
    }

private:
    tandril::ProgramState& m_state;
    tandril::CommandLineRun m_commandLine;
    tandril::MainWindowProcedure m_main;
};
#endif

// The window on the desktop. Builds without the Qt program have none: there a mode option
// still runs in the terminal.
int runInteractive(int argc, char** argv, const tandril::CommandLine& commandLine)
{
#if defined(TANDRIL_HAVE_QT)
    // Tells a program that ran and ended from one that never got a display: status counts only
    // when this is true, otherwise the code below picks the exit status.
    bool displayOpened = false;
    const int status = tandril::runInQtApplication(
        argc, argv,
        [&commandLine](tandril::WindowSystem& windows) {
            // The same runTandril call as the console run makes, but without a summary callback or
            // a clock of its own, and with SignalledMain as the main procedure.
            return tandril::runTandril(
                windows, commandLine,
                [](tandril::ProgramState& state, const tandril::CommandLine& line,
                   tandril::AutoRun& autoRun) {
                    return std::make_unique<SignalledMain>(state, line, autoRun);
                });
        },
        displayOpened);
    if (displayOpened) {
        return status;
    }
    // Null when the variable is unset, as it can be where only WAYLAND_DISPLAY is; the messages
    // below then print "" because %s must not be given a null pointer.
    const char* display = std::getenv("DISPLAY");
    // A command line that names an operation needs no window, so it still runs and returns the
    // console run's status; one that names none ends with 2.
    if (commandLine.selectsRun()) {
        std::fprintf(stderr,
                     "tandril: cannot open the display \"%s\"; running unattended in the "
                     "terminal instead.\n",
                     display != nullptr ? display : "");
        return tandril::runConsole(commandLine);
    }
    std::fprintf(stderr,
                 "tandril: cannot open the display \"%s\" for the window.\n"
                 "Run one operation unattended instead (see tandril --help), or use "
                 "--headless.\n",
                 display != nullptr ? display : "");
    return 2;
#else
    (void)argc;
    (void)argv;
    if (commandLine.selectsRun()) {
        return tandril::runConsole(commandLine);
    }
    std::fprintf(stderr, "tandril: this build has no window; see tandril --help.\n");
    return 2;
#endif
}

} // namespace

int main(int argc, char** argv)
{
    // Skips argv[0], the program's name: for "tandril --help" argc is 2 and the vector holds one
    // string.
    const tandril::ParsedArguments parsed =
        tandril::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.ok()) {
        std::fprintf(stderr, "%s\nTry 'tandril --help' for more information.\n",
                     parsed.error().c_str());
        return tandril::kExitUsage;
    }
    const tandril::Invocation& invocation = parsed.invocation();
    // Help and version return before the warnings are printed and before a display is looked for,
    // so both work without one.
    if (invocation.action == tandril::ArgumentAction::Help) {
        std::fputs(tandril::usageText(), stdout);
        return tandril::kExitDone;
    }
    if (invocation.action == tandril::ArgumentAction::Version) {
        std::printf("%s\n", tandril::windowTitle());
        return tandril::kExitDone;
    }
    // Warnings do not stop the run, and they go to stderr to stay out of results written to
    // standard output.
    for (const std::string& warning : invocation.warnings) {
        std::fprintf(stderr, "%s\n", warning.c_str());
    }
    const tandril::CommandLine commandLine(tandril::planOf(invocation));
    if (invocation.form == tandril::ArgumentForm::Conventional) {
        // This form runs in the terminal unless it asks for the window.
        if (!invocation.options.window) {
            return tandril::runConsole(commandLine);
        }
        // An explicit --window without a display is refused, even when an operation is named. If a
        // display is announced but cannot be opened, runInteractive still falls back to the
        // terminal.
        if (!tandril::displayAvailable()) {
            std::fprintf(stderr, "tandril: --window: the window needs a display (neither "
                                 "DISPLAY nor WAYLAND_DISPLAY is set)\n");
            return tandril::kExitUsage;
        }
        return runInteractive(argc, argv, commandLine);
    }
    const tandril::ProgramArguments arguments = tandril::parseProgramArguments(argc, argv);
    // In this form a missing display is no error by itself: a named operation runs in the
    // terminal, and only a command line without one, such as a bare "tandril", ends in noWindow.
    if (!arguments.headless && tandril::displayAvailable()) {
        return runInteractive(argc, argv, commandLine);
    }
    if (!commandLine.selectsRun()) {
        return noWindow(arguments.headless);
    }
    return tandril::runConsole(commandLine);
}
