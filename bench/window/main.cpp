// The window's cost to a batch: the same reverse batch of N distinct addresses (default
// 65,536, answered by NSD on loopback with no added latency, verification on, so two lookups
// per address) through the real main window procedure, once on the headless host and once on
// the Qt host under Xvfb. Each run is a child process of its own in a fresh directory (empty
// cache) and is unattended (/revbatch): the figure is the time from the Run press (the first
// timer tick) until ready is 1 again, watched every millisecond by a thread of its own.
// Prints `window_headless_run`, `window_qt_run` (seconds) and `window_qt_ratio`.
//
//   bench_window [--count N] [--rounds R] [--servers K]
// (R alternating rounds, default 3; the best run of each host is printed)
#include "app/command_line.h"
#include "app/program.h"
#include "bench/support/nsd_server.h"
#include "nameservice/name_service.h"
#include "ui/headless/headless_host.h"
#include "ui/main_window.h"
#include "ui/program_state.h"
#include "ui/qt/qt_host.h"
#include "window/run_control.h"

#include <QApplication>
#include <QStyleFactory>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using tandril::bench::addressOf;
using tandril::bench::Clock;

constexpr const char* kXvfbPath = "/usr/bin/Xvfb";

// When the unattended run pressed Run and when ready was 1 again.
struct Timing
{
    bool started = false;
    Clock::time_point pressed, ready;
    double seconds() const { return started ? tandril::bench::secondsBetween(pressed, ready) : -1; }
};

// Forwards to the main window procedure and notes the timer tick in which the unattended
// run pressed Run; a watcher thread then notes when ready is 1 again.
class TimedMain final : public tandril::DialogProcedure
{
public:
    TimedMain(tandril::ProgramState& state,
              const tandril::CommandLine& line,
              tandril::AutoRun& autoRun,
              Timing& timing)
        : m_run(state.run), m_commandLine(line, state, autoRun),
          m_main(state.windowParts(), &m_commandLine), m_timing(timing)
    {
    }
    // Before the program's state goes: the watcher reads its flags.
    ~TimedMain() override
    {
        if (m_watcher.joinable()) {
            m_watcher.join();
        }
    }
    TimedMain(const TimedMain&) = delete;
    TimedMain& operator=(const TimedMain&) = delete;

    bool handle(tandril::DialogHost& window,
                unsigned message,
                std::uintptr_t wParam,
                long lParam) override
    {
        const bool idle = m_run.ready.load() == 1;
        const auto before = Clock::now();
        const bool result = m_main.handle(window, message, wParam, lParam);
        if (message == tandril::kMsgTimer && idle && !m_timing.started && m_run.ready.load() == 0) {
            m_timing.started = true;
            m_timing.pressed = before;
            m_watcher = std::thread([this] {
                while (m_run.ready.load() != 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                m_timing.ready = Clock::now();
            });
        }
        return result;
    }

private:
    const tandril::RunControl& m_run;
    tandril::CommandLineRun m_commandLine;
    tandril::MainWindowProcedure m_main;
    Timing& m_timing;
    std::thread m_watcher;
};

int runChild(const std::string& host, const std::string& dir, int argc, char** argv)
{
    std::filesystem::current_path(dir);
    const tandril::CommandLine line(
        {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=out.txt"});
    Timing timing;
    const tandril::MainProcedureFactory timed = [&timing](tandril::ProgramState& state,
                                                          const tandril::CommandLine& commandLine,
                                                          tandril::AutoRun& autoRun) {
        return std::make_unique<TimedMain>(state, commandLine, autoRun, timing);
    };
    if (host == "qt") {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            QApplication::setStyle(fusion);
        }
        tandril::QtWindowSystem windows;
        tandril::runTandril(windows, line, timed);
    } else {
        tandril::HeadlessWindowSystem windows;
        windows.setConsoleBoxes(true);
        tandril::runTandril(windows, line, timed);
    }
    std::ofstream(dir + "/seconds") << timing.seconds() << "\n";
    return 0;
}

// Xvfb on a display it picks itself.
struct Xvfb
{
    pid_t pid = -1;
    std::string display;
    Xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execl(kXvfbPath, kXvfbPath, "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                  "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char buffer[16] = {};
        if (pid > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], buffer, sizeof buffer - 1) > 0) {
            display = ":" + std::string(buffer, std::strcspn(buffer, "\n"));
        }
        close(fds[0]);
    }
    ~Xvfb()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// One measured run in a fresh directory; the run's seconds, or a negative number.
double measure(const char* self,
               const std::string& host,
               const std::string& base,
               const std::string& server,
               const std::string& display)
{
    const std::string dir = base + "/" + host;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec); // no cache, no output of an earlier round
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(base + "/in.txt", dir + "/in.txt",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir + "/tandril.ini")
        << "[general]\nname_servers=" << server << "\nlookup_timeout_ms=2000\nlookup_tries=3\n";
    tandril::bench::ChildRun run;
    run.argv = {self, "--child", host, dir};
    run.stdoutPath = "";
    run.stderrPath = "/dev/null";
    if (!display.empty()) {
        run.environment = {
            {"DISPLAY",         display},
            {"QT_QPA_PLATFORM", "xcb"  }
        };
    }
    tandril::bench::runMeasured(run);
    double seconds = -1;
    std::ifstream(dir + "/seconds") >> seconds;
    std::ifstream out(dir + "/out.txt");
    long lines = 0, ok = 0;
    for (std::string line; std::getline(out, line);) {
        ++lines;
        ok += line.find(",OK,") != std::string::npos;
    }
    std::fprintf(stderr, "%s: %ld lines, %ld OK, %.3f s\n", host.c_str(), lines, ok, seconds);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        return runChild(argv[2], argv[3], argc, argv);
    }
    const int count = tandril::bench::intOption(argc, argv, "--count", 65536);
    const int rounds = tandril::bench::intOption(argc, argv, "--rounds", 3);
    const int servers = tandril::bench::intOption(argc, argv, "--servers", 4);
    if (!tandril::bench::nsdAvailable() || access(kXvfbPath, X_OK) != 0) {
        std::fprintf(stderr, "bench_window needs %s and %s\n", tandril::bench::kNsdPath, kXvfbPath);
        return tandril::bench::kSkipExit;
    }
    tandril::bench::NsdOptions options;
    options.records = count;
    options.serverCount = servers;
    options.forwardZone = true;
    tandril::bench::NsdServer nsd(options);
    if (!nsd.running()) {
        std::fprintf(stderr, "nsd did not start:\n%s\n", nsd.log().c_str());
        return 1;
    }
    const std::string base = tandril::bench::makeTempDir("tandril-window-bench");
    if (base.empty()) {
        return 1;
    }
    {
        std::ofstream in(base + "/in.txt");
        for (int i = 0; i < count; ++i) {
            in << "GET from " << tandril::bench::dottedQuad(addressOf(i)) << " /index.html 200\r\n";
        }
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return 1;
    }
    Xvfb xvfb;
    if (xvfb.display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    // Alternating rounds, the best of each host: the machine's other load only adds time.
    double headless = -1, qt = -1;
    for (int round = 0; round < rounds; ++round) {
        const double h = measure(self, "headless", base, nsd.endpoint(), "");
        const double q = measure(self, "qt", base, nsd.endpoint(), xvfb.display);
        headless = h > 0 && (headless < 0 || h < headless) ? h : headless;
        qt = q > 0 && (qt < 0 || q < qt) ? q : qt;
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    if (headless <= 0 || qt <= 0) {
        return 1;
    }
    tandril::bench::printFigure("window_headless_run", headless, "s", 3);
    tandril::bench::printFigure("window_qt_run", qt, "s", 3);
    tandril::bench::printFigure("window_qt_ratio", qt / headless, "x", 3);
    tandril::bench::printFigure("window_qt_items_per_second", count / qt, "items/s", 0);
    return 0;
}
