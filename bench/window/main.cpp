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
#include "nameservice/name_service.h"
#include "shell/command_line.h"
#include "shell/run_control.h"
#include "ui/headless/headless_host.h"
#include "ui/main_window.h"
#include "ui/program.h"
#include "ui/qt/qt_host.h"

#include <QApplication>
#include <QStyleFactory>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kNsdPath = "/usr/sbin/nsd";
constexpr const char* kXvfbPath = "/usr/bin/Xvfb";
constexpr int kSkipExit = 77;
constexpr auto kStartTimeout = std::chrono::seconds(20);

using Clock = std::chrono::steady_clock;

std::uint32_t addressOf(int i)
{
    // 10.a.b.c with c from 1 to 250, so no address ends in .0 or .255.
    const unsigned c = static_cast<unsigned>(i % 250) + 1;
    const unsigned ab = static_cast<unsigned>(i / 250);
    return htonl(10u << 24 | ((ab >> 8) & 0xff) << 16 | (ab & 0xff) << 8 | c);
}

std::uint16_t freeLoopbackPort()
{
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(udp);
    return port;
}

// True when the server answers the PTR query for the first address.
bool answers(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    unsigned char query[64] = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t n = 12;
    for (const char* label : {"1", "0", "0", "10", "in-addr", "arpa"}) {
        query[n++] = static_cast<unsigned char>(std::strlen(label));
        std::memcpy(query + n, label, std::strlen(label));
        n += std::strlen(label);
    }
    const unsigned char tail[] = {0, 0, 12, 0, 1};
    std::memcpy(query + n, tail, sizeof tail);
    n += sizeof tail;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && send(fd, query, n, 0) == static_cast<ssize_t>(n)) {
        pollfd p{fd, POLLIN, 0};
        unsigned char reply[512];
        ok = poll(&p, 1, 200) == 1 && recv(fd, reply, sizeof reply, 0) >= 12
             && (reply[3] & 0x0f) == 0;
    }
    close(fd);
    return ok;
}

class Nsd
{
public:
    Nsd(int count, int servers)
    {
        char pattern[] = "/tmp/tandril-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            return;
        }
        m_dir = pattern;
        writeZone(count);
        for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
            m_port = freeLoopbackPort();
            writeConfig(servers);
            launch();
        }
    }
    ~Nsd()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
        std::error_code ec;
        if (!m_dir.empty()) {
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    bool running() const { return m_pid > 0; }
    std::uint16_t port() const { return m_port; }
    std::string log() const
    {
        std::ifstream in(m_dir + "/nsd.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void writeZone(int count)
    {
        std::ofstream zone(m_dir + "/10.zone");
        zone << "$ORIGIN 10.in-addr.arpa.\n$TTL 3600\n"
             << "@ IN SOA ns.bench.example. admin.bench.example. 1 3600 600 86400 60\n"
             << "@ IN NS ns.bench.example.\n";
        std::ofstream names(m_dir + "/bench.zone");
        names << "$ORIGIN bench.example.\n$TTL 3600\n"
              << "@ IN SOA ns.bench.example. admin.bench.example. 1 3600 600 86400 60\n"
              << "@ IN NS ns.bench.example.\nns IN A 127.0.0.1\n";
        for (int i = 0; i < count; ++i) {
            const std::uint32_t a = ntohl(addressOf(i));
            zone << (a & 0xff) << '.' << ((a >> 8) & 0xff) << '.' << ((a >> 16) & 0xff)
                 << " IN PTR host-" << i << ".bench.example.\n";
            names << "host-" << i << " IN A 10." << ((a >> 16) & 0xff) << '.' << ((a >> 8) & 0xff)
                  << '.' << (a & 0xff) << "\n";
        }
    }
    void writeConfig(int servers)
    {
        std::ofstream conf(m_dir + "/nsd.conf");
        conf << "server:\n"
             << "  ip-address: 127.0.0.1@" << m_port << "\n"
             << "  port: " << m_port << "\n"
             << "  do-ip6: no\n"
             << "  username: \"\"\n"
             << "  chroot: \"\"\n"
             << "  zonesdir: \"" << m_dir << "\"\n"
             << "  database: \"\"\n"
             << "  zonelistfile: \"" << m_dir << "/zone.list\"\n"
             << "  pidfile: \"" << m_dir << "/nsd.pid\"\n"
             << "  xfrdfile: \"" << m_dir << "/xfrd.state\"\n"
             << "  xfrdir: \"" << m_dir << "\"\n"
             << "  logfile: \"" << m_dir << "/nsd.log\"\n"
             << "  server-count: " << servers << "\n"
             << "  reuseport: yes\n"
             << "  rrl-ratelimit: 0\n"
             << "  verbosity: 1\n"
             << "remote-control:\n"
             << "  control-enable: no\n"
             << "zone:\n"
             << "  name: \"10.in-addr.arpa\"\n"
             << "  zonefile: \"" << m_dir << "/10.zone\"\n"
             << "zone:\n"
             << "  name: \"bench.example\"\n"
             << "  zonefile: \"" << m_dir << "/bench.zone\"\n";
    }
    void launch()
    {
        const std::string conf = m_dir + "/nsd.conf";
        const std::string err = m_dir + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execl(kNsdPath, kNsdPath, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0) {
            return;
        }
        const auto deadline = Clock::now() + kStartTimeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::fprintf(stderr, "nsd exited on port %u:\n%s\n", m_port, log().c_str());
                return;
            }
            if (answers(m_port)) {
                m_pid = pid;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    std::string m_dir;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// Forwards to the main window procedure and notes the timer tick in which the unattended
// run pressed Run; a watcher thread then notes when ready is 1 again.
class TimedMain final : public tandril::DialogProcedure
{
public:
    bool handle(tandril::DialogHost& window,
                unsigned message,
                std::uintptr_t wParam,
                long lParam) override
    {
        const bool idle = tandril::runControl().ready.load() == 1;
        const auto before = Clock::now();
        const bool result = m_main.handle(window, message, wParam, lParam);
        if (message == tandril::kMsgTimer && idle && !m_started
            && tandril::runControl().ready.load() == 0) {
            m_started = true;
            m_pressed = before;
            m_watcher = std::thread([this] {
                while (tandril::runControl().ready.load() != 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                m_ready = Clock::now();
            });
        }
        return result;
    }
    double seconds()
    {
        if (m_watcher.joinable()) {
            m_watcher.join();
        }
        return m_started ? std::chrono::duration<double>(m_ready - m_pressed).count() : -1;
    }

private:
    tandril::MainWindowProcedure m_main;
    bool m_started = false;
    Clock::time_point m_pressed, m_ready;
    std::thread m_watcher;
};

int runChild(const std::string& host, const std::string& dir, int argc, char** argv)
{
    std::filesystem::current_path(dir);
    tandril::setCommandLine({"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=out.txt"});
    TimedMain timed;
    if (host == "qt") {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            QApplication::setStyle(fusion);
        }
        tandril::QtWindowSystem windows;
        tandril::runTandril(windows, &timed);
    } else {
        tandril::HeadlessWindowSystem windows;
        windows.setConsoleBoxes(true);
        tandril::runTandril(windows, &timed);
    }
    std::ofstream(dir + "/seconds") << timed.seconds() << "\n";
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
               std::uint16_t port,
               const std::string& display)
{
    const std::string dir = base + "/" + host;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec); // no cache, no output of an earlier round
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(base + "/in.txt", dir + "/in.txt",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir + "/tandril.ini") << "[general]\nname_servers=127.0.0.1:" << port
                                        << "\nlookup_timeout_ms=2000\nlookup_tries=3\n";
    const pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (!display.empty()) {
            setenv("DISPLAY", display.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
        execl(self, self, "--child", host.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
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
    int count = 65536;
    int servers = 4;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0) {
            count = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--servers") == 0) {
            servers = std::atoi(argv[i + 1]);
        }
    }
    if (access(kNsdPath, X_OK) != 0 || access(kXvfbPath, X_OK) != 0) {
        std::fprintf(stderr, "bench_window needs %s and %s\n", kNsdPath, kXvfbPath);
        return kSkipExit;
    }
    Nsd nsd(count, servers);
    if (!nsd.running()) {
        std::fprintf(stderr, "nsd did not start:\n%s\n", nsd.log().c_str());
        return 1;
    }
    char pattern[] = "/tmp/tandril-window-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        return 1;
    }
    const std::string base = pattern;
    {
        std::ofstream in(base + "/in.txt");
        for (int i = 0; i < count; ++i) {
            const std::uint32_t a = ntohl(addressOf(i));
            in << "GET from " << (a >> 24) << '.' << ((a >> 16) & 0xff) << '.' << ((a >> 8) & 0xff)
               << '.' << (a & 0xff) << " /index.html 200\r\n";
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
        const double h = measure(self, "headless", base, nsd.port(), "");
        const double q = measure(self, "qt", base, nsd.port(), xvfb.display);
        headless = h > 0 && (headless < 0 || h < headless) ? h : headless;
        qt = q > 0 && (qt < 0 || q < qt) ? q : qt;
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    if (headless <= 0 || qt <= 0) {
        return 1;
    }
    std::printf("window_headless_run %.3f s\n", headless);
    std::printf("window_qt_run %.3f s\n", qt);
    std::printf("window_qt_ratio %.3f x\n", qt / headless);
    std::printf("window_qt_items_per_second %.0f items/s\n", count / qt);
    return 0;
}
