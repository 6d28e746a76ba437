// Unattended runs in the terminal. The window procedure runs unchanged on the headless host;
// a forwarding host in front of the window reports state words (control 154), the count
// (153) and the percentage (157) on stderr and answers the window's boxes with OK.
//
// Signals: the handler only writes the signal number to a pipe. A watcher thread turns the
// first SIGINT, SIGTERM or SIGHUP (counted as SIGTERM) into a Cancel command posted to the
// window (the run drains and the program shuts down normally, exiting 128 + the signal
// number) and a second one into deleting the work files and leaving at once. A signal
// ignored at start stays ignored. When the output's reader leaves (EPIPE), the run fails
// without a box and, once all is tidied up, the program ends by SIGPIPE as it would have.
//
// A terminal gets one updating progress line, redrawn at most every 100 ms and never wider
// than the terminal; a pipe or file, or a terminal that shows the results too, gets a plain
// progress line at most once a second and when the run ends.
#include "app/console_runner.h"

#include "app/command_line.h"
#include "app/program.h"
#include "app/run_summary.h"
#include "engine/item_outcome.h"
#include "stores/input_file.h"
#include "stores/profile.h"
#include "ui/headless/headless_host.h"
#include "ui/main_window.h"
#include "ui/program_state.h"
#include "window/clock.h"
#include "window/forwarding_dialog_host.h"
#include "window/lock_guarded.h"
#include "window/run_control.h"
#include "window/status_display.h"
#include "window/stop_signals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tandril {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kTerminalRedraw = std::chrono::milliseconds(100);
constexpr auto kPlainLineInterval = std::chrono::seconds(1);
constexpr double kRateMinSeconds = 0.5;

std::string trimmed(const char* text)
{
    std::string s = text != nullptr ? text : "";
    const std::size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The width of the terminal out is, in columns; 0 when it does not tell.
int terminalColumns(std::FILE* out)
{
    winsize size{};
    return ::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// The updating line within columns - 1 (a line that reaches the last column wraps on some
// terminals, and a wrapped line leaves its first row behind at every redraw): whole fields
// dropped from the end, the first one cut when even it is too wide.
void fitToWidth(std::string& line, int columns)
{
    if (columns <= 1) {
        return;
    }
    const auto room = static_cast<std::size_t>(columns - 1);
    while (line.size() > room) {
        const std::size_t gap = line.rfind("  ");
        if (gap == std::string::npos || gap == 0) {
            line.resize(room);
            break;
        }
        line.resize(gap);
    }
}

bool isStartWord(const std::string& word)
{
    return word == "LOOKING" || word == "RUNNING" || word == "PROBING - Setup";
}

} // namespace

// --- Reporter ------------------------------------------------------------------------

namespace {

// What the reporter shows and has shown; the UI thread and the worker both report.
struct Console
{
    Console(std::FILE* o, bool t, bool q) : out(o), terminal(t), quiet(q) {}

    std::FILE* out;
    bool terminal;
    bool quiet;
    std::string state;
    std::string percent;
    long count = 0;
    bool runActive = false;
    SteadyClock::time_point start = SteadyClock::now();
    std::optional<SteadyClock::time_point> end; // the run's last word was shown
    SteadyClock::time_point lastDraw{};
    std::string lastPrinted; // plain mode: the progress line printed last
    bool lineOpen = false;   // terminal: an updating line is on screen
    const OutcomeTally* tally = nullptr;

    std::string progressLine()
    {
        const long items = tally != nullptr ? tally->counts().total() : count;
        const auto stop = end.value_or(SteadyClock::now());
        const double seconds = std::chrono::duration<double>(stop - start).count();
        const long whole = static_cast<long>(seconds);
        // A rate over a fraction of a second says nothing.
        char rate[32] = "-";
        if (seconds >= kRateMinSeconds) {
            std::snprintf(rate, sizeof rate, "%.0f", static_cast<double>(items) / seconds);
        }
        char line[256];
        std::snprintf(line, sizeof line, "%s  %ld items  %s items/s  %02ld:%02ld:%02ld",
                      percent.empty() ? "0 % Complete" : percent.c_str(), items, rate, whole / 3600,
                      (whole / 60) % 60, whole % 60);
        return line;
    }

    void endLine()
    {
        if (lineOpen) {
            std::fputc('\n', out);
            lineOpen = false;
        }
    }

    void draw(bool force)
    {
        if (!runActive) {
            return;
        }
        const auto now = SteadyClock::now();
        if (terminal) {
            if (!force && now - lastDraw < kTerminalRedraw) {
                return;
            }
            std::string line = progressLine();
            fitToWidth(line, terminalColumns(out));
            std::fprintf(out, "\r%s\x1b[K", line.c_str());
            lineOpen = true;
        } else {
            if (!force && now - lastDraw < kPlainLineInterval) {
                return;
            }
            std::string line = progressLine();
            if (line == lastPrinted) {
                return;
            }
            std::fprintf(out, "%s\n", line.c_str());
            lastPrinted = std::move(line);
        }
        lastDraw = now;
        std::fflush(out);
    }
};

} // namespace

struct ConsoleReporter::State
{
    State(std::FILE* out, bool terminal, bool quiet) : console(out, terminal, quiet) {}
    LockGuarded<Console> console;
};

ConsoleReporter::ConsoleReporter(std::FILE* out, bool terminal, bool quiet)
    : m_state(std::make_unique<State>(out, terminal, quiet))
{
}

ConsoleReporter::~ConsoleReporter() = default;

void ConsoleReporter::controlText(int id, const char* text)
{
    // Every finished item sets its window's texts; only these three show on the console.
    if (id != kIdStateWord && id != kIdCompletedCount && id != kIdPercent) {
        return;
    }
    auto s = m_state->console.lock();
    if (s->quiet) {
        return;
    }
    if (id == kIdStateWord) {
        const std::string word = trimmed(text);
        if (word.empty() || word == s->state) {
            return;
        }
        s->draw(true);
        s->endLine();
        s->state = word;
        // A batch shows "RUNNING" again after its scan: the same run goes on.
        if (isStartWord(word) && (!s->runActive || s->end)) {
            s->runActive = true;
            s->end.reset();
            s->start = SteadyClock::now();
            s->count = 0;
            s->percent.clear();
            s->lastPrinted.clear();
        } else if (word.rfind("DONE", 0) == 0 || word == "IDLE") {
            s->end = SteadyClock::now();
        }
        std::fprintf(s->out, "%s\n", word.c_str());
        std::fflush(s->out);
        return;
    }
    if (id == kIdCompletedCount) {
        // The engine's own decimal digits (a blank when a run resets it).
        const std::string_view digits = text != nullptr ? text : "";
        long count = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), count);
        s->count = count;
    } else if (id == kIdPercent) {
        s->percent = trimmed(text);
    } else {
        return;
    }
    s->draw(false);
}

void ConsoleReporter::countItemsWith(const OutcomeTally* tally)
{
    m_state->console.lock()->tally = tally;
}

void ConsoleReporter::box(const char* text, const char* caption)
{
    auto s = m_state->console.lock();
    s->endLine();
    std::fprintf(s->out, "%s: %s\n", caption != nullptr ? caption : "",
                 text != nullptr ? text : "");
    std::fflush(s->out);
}

void ConsoleReporter::line(const std::string& text)
{
    auto s = m_state->console.lock();
    if (s->quiet) {
        return;
    }
    s->endLine();
    std::fprintf(s->out, "%s\n", text.c_str());
    std::fflush(s->out);
}

void ConsoleReporter::always(const std::string& text)
{
    auto s = m_state->console.lock();
    s->endLine();
    std::fprintf(s->out, "%s\n", text.c_str());
    std::fflush(s->out);
}

void ConsoleReporter::finish()
{
    auto s = m_state->console.lock();
    s->draw(true);
    s->endLine();
    s->runActive = false;
    std::fflush(s->out);
}

// --- Forwarding host -----------------------------------------------------------------

namespace {

// The main window's timer in a console run: at once, then at this interval (milliseconds).
constexpr int kConsoleTickMs = 5;

class ConsoleHost final : public ForwardingDialogHost
{
public:
    ConsoleHost(DialogHost& inner,
                ConsoleReporter& reporter,
                const BatchRuns* runs,
                bool brokenPipeEnds)
        : ForwardingDialogHost(inner), m_reporter(reporter), m_runs(runs),
          m_brokenPipeEnds(brokenPipeEnds)
    {
    }

    void setText(int id, const char* text) override
    {
        // The last item's address and name change with every finished item and show only in a
        // window; nothing of a console run reads them.
        if (id == kIdLastAddress || id == kIdLastHostName) {
            return;
        }
        ForwardingDialogHost::setText(id, text);
        m_reporter.controlText(id, text);
    }
    int messageBox(const char* text, const char* caption, BoxIcon /*icon*/) override
    {
        // A failed run keeps its path and reason before it shows its box.
        const RunFailure failure = m_runs != nullptr ? m_runs->lastFailure() : RunFailure{};
        if (failure.error == EPIPE && m_brokenPipeEnds) {
            return kIdOk; // the reader left: the program ends as a pipeline's programs do
        }
        m_reporter.box(text, caption);
        if (m_runs != nullptr && text != nullptr) {
            const std::string box = text;
            const std::string& path = failure.path;
            if (!failure.reason.empty() && box.size() >= path.size()
                && box.compare(box.size() - path.size(), path.size(), path) == 0) {
                m_reporter.always("tandril: " + path + ": " + failure.reason);
            }
        }
        return kIdOk;
    }
    void startTimer(int id, int milliseconds) override
    {
        ForwardingDialogHost::startTimer(
            id, id == kMainTimerId ? std::min(milliseconds, kConsoleTickMs) : milliseconds);
    }

private:
    ConsoleReporter& m_reporter;
    const BatchRuns* m_runs;
    bool m_brokenPipeEnds;
};

// The system clock without the fixed pauses: they exist for eyes on a window.
class ConsoleClock final : public Clock
{
public:
    std::int64_t now() override { return m_system.now(); }
    void sleepMs(int /*milliseconds*/) override {}
    std::chrono::milliseconds waitBound(int milliseconds) override
    {
        return m_system.waitBound(milliseconds);
    }

private:
    SystemClock m_system;
};

class ConsoleWindowSystem final : public WindowSystem
{
public:
    ConsoleWindowSystem(WindowSystem& inner, ConsoleReporter& reporter)
        : m_inner(inner), m_reporter(reporter)
    {
    }
    int runModal(const DialogTemplate& dialog, DialogProcedure& procedure) override
    {
        return m_inner.runModal(dialog, procedure);
    }
    int messageBox(const char* text, const char* caption, BoxIcon /*icon*/) override
    {
        m_reporter.box(text, caption);
        return kIdOk;
    }

private:
    WindowSystem& m_inner;
    ConsoleReporter& m_reporter;
};

// --- Signals -------------------------------------------------------------------------

// The one thing a signal handler may reach: the pipe it writes the signal number to. A
// signal is the process's, so this stays process-wide; the watcher owns everything else.
int gSignalPipe[2] = {-1, -1};

void onSignal(int signo)
{
    const int saved = errno;
    // A closed terminal stops the run as SIGTERM does, as in the window.
    const unsigned char byte = static_cast<unsigned char>(signo == SIGHUP ? SIGTERM : signo);
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
    errno = saved;
}

class SignalWatcher
{
public:
    SignalWatcher()
    {
        if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
            return;
        }
        m_thread = std::thread([this] { watch(); });
        pthread_setname_np(m_thread.native_handle(), "tandril-signals"); // for top -H
        m_handlers.emplace(onSignal);
    }

    ~SignalWatcher() { stop(); }
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // The program whose main window a first signal cancels and whose work files a second one
    // deletes; null while there is none (before the main window opens, after it is gone).
    void watch(ProgramState* state) { *m_state.lock() = state; }
    // The first signal's number, 0 while none came.
    int firstSignal() const { return m_firstSignal.load(); }
    bool brokenPipeWouldEnd() const { return m_handlers && m_handlers->brokenPipeWouldEnd(); }

    void stop()
    {
        if (!m_handlers) {
            return;
        }
        m_handlers.reset();
        const unsigned char quit = 0;
        [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &quit, 1);
        m_thread.join();
        ::close(gSignalPipe[0]);
        ::close(gSignalPipe[1]);
        gSignalPipe[0] = gSignalPipe[1] = -1;
    }

private:
    void watch()
    {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || byte == 0) {
                return;
            }
            if (m_firstSignal.load() == 0) {
                m_firstSignal = byte;
                // Also ends a wait on the UI thread itself (settings from a pipe).
                interruptInputWaits();
                // Pressing Cancel: the run drains and the program shuts down as usual. A post
                // never blocks, so the lock may be held across it.
                auto state = m_state.lock();
                if (DialogHost* window = *state ? (*state)->run.mainWindow.load() : nullptr) {
                    window->post(kMsgCommand, makeCommandWParam(kIdCancel), 0);
                }
                continue;
            }
            // A second signal: the user wants out now.
            if (ProgramState* state = *m_state.lock()) {
                for (const std::string* file :
                     {&state->occurrences.countFilePath(), &state->occurrences.itemFilePath()}) {
                    if (!file->empty()) {
                        ::unlink(file->c_str());
                    }
                }
            }
            ::_exit(128 + byte);
        }
    }

    std::thread m_thread;
    LockGuarded<ProgramState*> m_state{nullptr};
    std::atomic<int> m_firstSignal{0};
    std::optional<StopSignalHandlers> m_handlers;
};

// The main window procedure behind the console host. A signal that arrives before the
// run has started closes the window instead of starting it.
class ConsoleMainProcedure final : public DialogProcedure
{
public:
    ConsoleMainProcedure(ConsoleReporter& reporter,
                         SignalWatcher& watcher,
                         ProgramState& state,
                         const CommandLine& commandLine,
                         AutoRun& autoRun)
        : m_reporter(reporter), m_watcher(watcher), m_state(state), m_autoRun(autoRun),
          m_commandLine(commandLine, state, autoRun), m_main(state.windowParts(), &m_commandLine)
    {
    }
    ~ConsoleMainProcedure() override
    {
        m_watcher.watch(nullptr);
        m_reporter.countItemsWith(nullptr);
    }
    ConsoleMainProcedure(const ConsoleMainProcedure&) = delete;
    ConsoleMainProcedure& operator=(const ConsoleMainProcedure&) = delete;

    bool handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long lParam) override
    {
        if (!m_host || m_inner != &dialog) {
            m_host =
                makeConsoleHost(dialog, m_reporter, &m_state.runs, m_watcher.brokenPipeWouldEnd());
            m_inner = &dialog;
        }
        if (message == kMsgTimer && wParam == kMainTimerId && m_watcher.firstSignal() != 0
            && m_autoRun.stage == 0) {
            m_autoRun.stage = 3;
        }
        const int stage = m_autoRun.stage;
        const bool handled = m_main.handle(*m_host, message, wParam, lParam);
        if (message == kMsgTimer && wParam == kMainTimerId && (stage == 1 || stage == 2)
            && m_autoRun.stage == 3) {
            // No eyes wait for the next tick to see the run ended: the window closes now.
            m_main.handle(*m_host, message, wParam, lParam);
        }
        if (message == kMsgInitDialog) {
            m_watcher.watch(&m_state); // the work files exist and the window is open
            m_reporter.countItemsWith(&m_state.engine.outcomes());
        }
        return handled;
    }

private:
    ConsoleReporter& m_reporter;
    SignalWatcher& m_watcher;
    ProgramState& m_state;
    AutoRun& m_autoRun;
    CommandLineRun m_commandLine;
    MainWindowProcedure m_main;
    std::unique_ptr<DialogHost> m_host;
    DialogHost* m_inner = nullptr;
};

} // namespace

std::unique_ptr<DialogHost> makeConsoleHost(DialogHost& inner,
                                            ConsoleReporter& reporter,
                                            const BatchRuns* runs,
                                            bool brokenPipeEnds)
{
    return std::make_unique<ConsoleHost>(inner, reporter, runs, brokenPipeEnds);
}

namespace {

// The servers a run asked: those its settings and options name, else the system's as the
// name service describes them ("Running; servers 127.0.0.1:53").
std::vector<std::string> serversAsked(const ProgramState& state, const AutoRun& autoRun)
{
    if (!autoRun.servers.empty()) {
        return autoRun.servers;
    }
    std::vector<std::string> servers;
    const std::string& status = state.dialogs.socketsInfo.systemStatus;
    const std::string marker = "servers ";
    const std::size_t at = status.find(marker);
    if (at == std::string::npos) {
        return servers;
    }
    std::string list = status.substr(at + marker.size());
    std::size_t p = 0;
    while (p < list.size()) {
        const std::size_t start = list.find_first_not_of(", ", p);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t end = std::min(list.find_first_of(", ", start), list.size());
        servers.push_back(list.substr(start, end - start));
        p = end;
    }
    return servers;
}

} // namespace

int runConsole(const CommandLine& commandLine)
{
    // Results on the terminal too: an updating line would share its row with them, so the
    // progress comes as plain lines between them.
    const bool resultsOnTerminal =
        commandLine.plan().standardOutput && ::isatty(STDOUT_FILENO) == 1;
    ConsoleReporter reporter(stderr, ::isatty(STDERR_FILENO) == 1 && !resultsOnTerminal,
                             commandLine.plan().options.quiet);
    HeadlessWindowSystem headless;
    ConsoleWindowSystem windows(headless, reporter);
    SignalWatcher watcher;
    ConsoleClock clock;
    bool brokenPipe = false;
    const auto summary = [&](ProgramState& state, const AutoRun& autoRun) {
        brokenPipe = state.runs.lastFailure().error == EPIPE;
        if (autoRun.started == 0 && watcher.firstSignal() == 0) {
            return; // refused before it began: its box or refusal said why
        }
        reporter.finish();
        const OutcomeTally& outcomes = state.engine.outcomes();
        std::optional<long> items;
        if (const auto n = state.runs.itemsInRun()) {
            items = static_cast<long>(*n);
        }
        reporter.line(summaryLine(outcomes.counts(), watcher.firstSignal() != 0, items));
        const ServerQueryCounts queries =
            state.names != nullptr ? state.names->serverQueryCounts() : ServerQueryCounts{};
        if (noServerAnswered(queries.completed, queries.unanswered)) {
            reporter.always(noAnswerLine(serversAsked(state, autoRun)));
        }
        if (commandLine.plan().reportMemory) {
            // Peak memory less this is what the run itself needs, whatever the cache holds.
            reporter.line("tandril: cache index " + std::to_string(profileIndexBytes()) + " bytes");
        }
    };
    const int status = runTandril(
        windows, commandLine,
        [&](ProgramState& state, const CommandLine& line, AutoRun& autoRun) {
            return std::make_unique<ConsoleMainProcedure>(reporter, watcher, state, line, autoRun);
        },
        summary, &clock);
    reporter.finish();
    const bool brokenPipeEnds = watcher.brokenPipeWouldEnd();
    watcher.stop();
    if (const int signo = watcher.firstSignal(); signo != 0) {
        return 128 + signo;
    }
    if (brokenPipe && brokenPipeEnds) {
        endByBrokenPipe(); // everything is tidied up by now
    }
    return status;
}

} // namespace tandril
