// The window's cost to a batch: the same reverse batch of N distinct addresses (default
// 65,536, answered by NSD on loopback with no added latency, verification on, so two lookups
// per address) through the real main window procedure, once on the headless host and once on
// the Qt host under Xvfb. Each run is a child process of its own in a fresh directory (empty
// cache) and is unattended (/revbatch): the figure is the time from the Run press (the first
// timer tick) until ready is 1 again, watched every millisecond by a thread of its own.
// Both hosts run the same procedure on the same clock, so with the same timer ticks and
// pauses (the 1200 ms after "DONE - Checked:" included); the Qt host paints as on a desktop.
//
// Repaints are counted where they arrive: on the X server, through the DAMAGE extension on
// the root window. Each damage report is acknowledged at once, so every repaint that reaches
// the screen after the acknowledgement is reported; reports less than kSameRepaintMs apart
// belong to one repaint (a flush of several rectangles).
//
// Prints `window_headless_run`, `window_qt_run` (seconds, medians), `window_qt_ratio` (their
// quotient), `window_qt_repaints_per_second` and `window_qt_longest_paint_gap` (the longest
// time without a repaint while the batch worked, up to "DONE - Checked:"; it is usually the
// drain's last wait for a completion, 220 ms in which nothing on the window changes), each
// the median over the rounds, then whether the two goals are met (Qt host at most 1.1x the
// headless host, at least ten repaints a second). Per run, stderr shows where the longest
// gap began.
//
//   bench_window [--count N] [--rounds R] [--servers K]
// (R alternating rounds, default 5)
#include "app/command_line.h"
#include "app/program.h"
#include "bench/support/nsd_server.h"
#include "nameservice/name_service.h"
#include "tests/support/x_session.h"
#include "ui/headless/headless_host.h"
#include "ui/main_window.h"
#include "ui/program_state.h"
#include "ui/qt/qt_host.h"
#include "ui/qt/qt_program.h"
#include "window/run_control.h"

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/damage.h>
#include <xcb/xcb.h>

namespace {

using tandril::bench::addressOf;
using tandril::bench::Clock;

constexpr double kSameRepaintMs = 3;
constexpr double kRatioGoal = 1.10;
constexpr double kRepaintsGoal = 10;
constexpr int kDonePauseMs = 1200; // the batch's pause after "DONE - Checked:"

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
        tandril::configureApplication();
        tandril::QtWindowSystem windows;
        tandril::runTandril(windows, line, timed);
    } else {
        tandril::HeadlessWindowSystem windows;
        windows.setConsoleBoxes(true);
        tandril::runTandril(windows, line, timed);
    }
    // The run's start and end on the steady clock (CLOCK_MONOTONIC, the same in every
    // process), for the repaints counted by the parent.
    std::ofstream(dir + "/seconds")
        << timing.seconds() << " " << timing.pressed.time_since_epoch().count() << " "
        << timing.ready.time_since_epoch().count() << "\n";
    return 0;
}

// Notes the time of every repaint that reaches the X server's screen.
class RepaintWatcher
{
public:
    explicit RepaintWatcher(const std::string& display)
    {
        m_connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection) != 0) {
            return;
        }
        const xcb_query_extension_reply_t* ext =
            xcb_get_extension_data(m_connection, &xcb_damage_id);
        if (ext == nullptr || ext->present == 0) {
            return;
        }
        m_firstEvent = ext->first_event;
        free(xcb_damage_query_version_reply(m_connection,
                                            xcb_damage_query_version(m_connection, 1, 1), nullptr));
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_damage = xcb_generate_id(m_connection);
        xcb_damage_create(m_connection, m_damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        xcb_flush(m_connection);
        m_ok = true;
        m_thread = std::thread([this] { watch(); });
    }
    ~RepaintWatcher()
    {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        xcb_disconnect(m_connection);
    }
    RepaintWatcher(const RepaintWatcher&) = delete;
    RepaintWatcher& operator=(const RepaintWatcher&) = delete;

    bool ok() const { return m_ok; }
    // Repaint times (steady clock, ns) seen so far.
    std::vector<long long> times()
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }

private:
    void watch()
    {
        while (!m_stop && xcb_connection_has_error(m_connection) == 0) {
            pollfd p{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            poll(&p, 1, 50);
            while (xcb_generic_event_t* e = xcb_poll_for_event(m_connection)) {
                if ((e->response_type & 0x7f) == m_firstEvent + XCB_DAMAGE_NOTIFY) {
                    const long long now = Clock::now().time_since_epoch().count();
                    xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE);
                    xcb_flush(m_connection);
                    std::lock_guard lock(m_mutex);
                    m_times.push_back(now);
                }
                free(e);
            }
        }
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_damage_damage_t m_damage = 0;
    std::uint8_t m_firstEvent = 0;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<long long> m_times;
    std::thread m_thread;
};

struct RunResult
{
    double seconds = -1;
    double repaintsPerSecond = 0;
    double longestGapMs = 0;
    double longestGapAt = 0; // seconds after the Run press
};

// One measured run in a fresh directory.
RunResult measure(const char* self,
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
    std::optional<RepaintWatcher> repaints;
    if (!display.empty()) {
        repaints.emplace(display);
    }
    tandril::bench::runMeasured(run);
    RunResult result;
    long long pressed = 0, ready = 0;
    std::ifstream(dir + "/seconds") >> result.seconds >> pressed >> ready;
    if (repaints && repaints->ok() && result.seconds > 0) {
        // Repaints while the batch worked, until "DONE - Checked:" (in the pause after it
        // nothing changes, the spinner has stopped); reports close together are one repaint.
        ready -= static_cast<long long>(kDonePauseMs) * 1000000;
        long long last = pressed, previous = -1;
        int count = 0;
        double longest = 0;
        for (long long t : repaints->times()) {
            if (t < pressed || t > ready) {
                continue;
            }
            if (previous < 0 || static_cast<double>(t - previous) / 1e6 >= kSameRepaintMs) {
                ++count;
                if (static_cast<double>(t - last) / 1e6 > longest) {
                    longest = static_cast<double>(t - last) / 1e6;
                    result.longestGapAt = static_cast<double>(last - pressed) / 1e9;
                }
                last = t;
            }
            previous = t;
        }
        if (static_cast<double>(ready - last) / 1e6 > longest) {
            longest = static_cast<double>(ready - last) / 1e6;
            result.longestGapAt = static_cast<double>(last - pressed) / 1e9;
        }
        result.repaintsPerSecond = count / (static_cast<double>(ready - pressed) / 1e9);
        result.longestGapMs = longest;
    }
    const double seconds = result.seconds;
    std::ifstream out(dir + "/out.txt");
    long lines = 0, ok = 0;
    for (std::string line; std::getline(out, line);) {
        ++lines;
        ok += line.find(",OK,") != std::string::npos;
    }
    std::fprintf(stderr, "%s: %ld lines, %ld OK, %.3f s", host.c_str(), lines, ok, seconds);
    if (!display.empty()) {
        std::fprintf(stderr, ", %.1f repaints/s, longest gap %.0f ms from %.2f s on",
                     result.repaintsPerSecond, result.longestGapMs, result.longestGapAt);
    }
    std::fprintf(stderr, "\n");
    return result;
}

double median(std::vector<double> values)
{
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        return runChild(argv[2], argv[3], argc, argv);
    }
    const int count = tandril::bench::intOption(argc, argv, "--count", 65536);
    const int rounds = tandril::bench::intOption(argc, argv, "--rounds", 5);
    const int servers = tandril::bench::intOption(argc, argv, "--servers", 4);
    if (!tandril::bench::nsdAvailable() || access(tandril::test::kXvfbPath, X_OK) != 0) {
        std::fprintf(stderr, "bench_window needs %s and %s\n", tandril::bench::kNsdPath,
                     tandril::test::kXvfbPath);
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
    const tandril::test::XSession xvfb(tandril::test::WindowManager::None);
    if (!xvfb.ready()) {
        std::fprintf(stderr, "%s\n", xvfb.problem().c_str());
        return 1;
    }
    // Alternating rounds, the median of each host: the machine's other load comes and goes.
    std::vector<double> headless, qt, rates, gaps;
    for (int round = 0; round < rounds; ++round) {
        const RunResult h = measure(self, "headless", base, nsd.endpoint(), "");
        const RunResult q = measure(self, "qt", base, nsd.endpoint(), xvfb.display());
        if (h.seconds > 0) {
            headless.push_back(h.seconds);
        }
        if (q.seconds > 0) {
            qt.push_back(q.seconds);
            rates.push_back(q.repaintsPerSecond);
            gaps.push_back(q.longestGapMs);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    if (headless.empty() || qt.empty()) {
        return 1;
    }
    const double h = median(headless), q = median(qt);
    tandril::bench::printFigure("window_headless_run", h, "s", 3);
    tandril::bench::printFigure("window_qt_run", q, "s", 3);
    tandril::bench::printFigure("window_qt_ratio", q / h, "x", 3);
    tandril::bench::printFigure("window_qt_items_per_second", count / q, "items/s", 0);
    tandril::bench::printFigure("window_qt_repaints_per_second", median(rates), "1/s", 1);
    tandril::bench::printFigure("window_qt_longest_paint_gap", median(gaps), "ms", 0);
    // The window's goals: it costs a batch at most a tenth, and it paints at least ten times a
    // second while the batch runs.
    const double rate = median(rates);
    std::printf("goal: Qt host / headless host %.3f (goal <= %.2f) %s\n", q / h, kRatioGoal,
                q / h <= kRatioGoal ? "met" : "missed");
    std::printf("goal: repaints during the run %.1f/s (goal >= %.0f/s) %s\n", rate, kRepaintsGoal,
                rate >= kRepaintsGoal ? "met" : "missed");
    return 0;
}
