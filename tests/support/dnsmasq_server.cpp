// Runs dnsmasq in the foreground (-k) as a child process. The port is picked by binding port 0
// and closing it again; if another process takes it first dnsmasq exits at once and the start
// is retried on a new port. Readiness is a real query answered, polled for at most 5 s.
#include "tests/support/dnsmasq_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tandril::test {
namespace {

// Each attempt uses a fresh port. The ready timeout applies per attempt, but an attempt that runs
// it out ends start() instead of moving on to the next.
constexpr int kStartAttempts = 5;
constexpr auto kReadyTimeout = std::chrono::seconds(5);
constexpr auto kStopTimeout = std::chrono::seconds(3);

} // namespace

bool dnsmasqAvailable() { return access(kDnsmasqPath, X_OK) == 0; }

bool endToEndRequired()
{
    const char* value = std::getenv("TANDRIL_REQUIRE_E2E");
    // Only the exact value "1" counts; unset, empty or "true" all give false.
    return value && std::string(value) == "1";
}

// The port is known free only for the given socket type, as UDP and TCP ports are separate, and
// only until someone else binds it, since nothing holds it after the close.
std::uint16_t pickFreeLoopbackPort(int socketType)
{
    int fd = socket(AF_INET, socketType | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

DnsmasqServer::DnsmasqServer(std::string hostsText, std::vector<std::string> extraOptions)
    : m_hostsText(std::move(hostsText)), m_extraOptions(std::move(extraOptions))
{
}

// The destructor body runs before the members are destroyed, so the server has ended before m_dir
// goes away.
DnsmasqServer::~DnsmasqServer() { stop(); }

// Two files, because the server logs to its own file while the child's standard output and error,
// where early startup errors can land, go to "stderr".
std::string DnsmasqServer::log() const { return m_dir.read("dnsmasq.log") + m_dir.read("stderr"); }

bool DnsmasqServer::answers() const
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_port);
    // A query for "probe.test" A; any answer at all means the server is up.
    static const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0,   1,   0,   0,   0, 0,
                                          0,    0,    5,    'p',  'r', 'o', 'b', 'e', 4, 't',
                                          'e',  's',  't',  0,    0,   1,   0,   1};
    bool ok = false;
    // Connecting a UDP socket limits it to datagrams from this port and lets a refused port
    // surface as a socket error. poll then returns at once, recv fails, and the caller can probe
    // again without waiting the full 100 ms.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && send(fd, query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
        pollfd p{fd, POLLIN, 0};
        unsigned char reply[512];
        // Twelve bytes is the size of a DNS header; anything shorter is not taken as an answer.
        ok = poll(&p, 1, 100) == 1 && recv(fd, reply, sizeof reply, 0) >= 12;
    }
    close(fd);
    return ok;
}

::testing::AssertionResult DnsmasqServer::start()
{
    if (!dnsmasqAvailable()) {
        return ::testing::AssertionFailure() << kDnsmasqPath << " is missing";
    }
    // Allows start() to be called again: a server from an earlier call is ended before its pid and
    // port are overwritten.
    stop();
    m_dir.write("hosts", m_hostsText);
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = pickFreeLoopbackPort(SOCK_DGRAM);
        if (m_port == 0) {
            continue;
        }
        // The empty configuration file, --no-resolv and --no-hosts keep the machine's own DNS
        // settings out of the results. --bind-interfaces makes the server bind the loopback
        // address itself instead of the wildcard address.
        std::vector<std::string> args = {kDnsmasqPath,
                                         "-k",
                                         "-C",
                                         "/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--addn-hosts=" + m_dir.file("hosts"),
                                         "--local=/test/",
                                         "--local=/in-addr.arpa/",
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--port=" + std::to_string(m_port),
                                         "--log-queries",
                                         "--log-facility=" + m_dir.file("dnsmasq.log"),
                                         "--pid-file=" + m_dir.file("dnsmasq.pid")};
        if (geteuid() == 0) {
            // Stay root so the files in the private temporary directory stay readable.
            args.push_back("--user=root");
        }
        args.insert(args.end(), m_extraOptions.begin(), m_extraOptions.end());
        std::vector<char*> argv;
        // The pointers refer into the strings of args, so they are taken only after the last
        // insertion; growing the vector later would leave them dangling.
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::string errPath = m_dir.file("stderr");

        pid_t pid = fork();
        if (pid < 0) {
            return ::testing::AssertionFailure() << "fork failed";
        }
        if (pid == 0) {
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err >= 0) {
                dup2(err, 1);
                dup2(err, 2);
            }
            // A failed exec ends the child with 127. The parent sees it as an exit without "in
            // use" in the log and gives up.
            execv(argv[0], argv.data());
            _exit(127);
        }
        m_pid = pid;
        auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Looking for an exit on every round ends the attempt promptly instead of probing a
            // dead server for the full 5 s. It also reaps the child, so m_pid is cleared.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                exited = true;
                break;
            }
            if (answers()) {
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!exited) {
            // The log is read before stop(), so the message shows the state at the timeout rather
            // than the shutdown.
            std::string text = log();
            stop();
            return ::testing::AssertionFailure()
                   << "dnsmasq did not answer on port " << m_port << ":\n"
                   << text;
        }
        // Only a taken port is worth another attempt. Any other cause, such as a bad extra option,
        // would fail the same way on each port.
        if (log().find("in use") == std::string::npos) {
            return ::testing::AssertionFailure() << "dnsmasq exited:\n" << log();
        }
    }
    return ::testing::AssertionFailure() << "dnsmasq found no free port:\n" << log();
}

void DnsmasqServer::stop()
{
    if (m_pid <= 0) {
        return;
    }
    // SIGTERM gives the server 3 s to leave by itself. SIGKILL cannot be caught, so the blocking
    // waitpid after it returns soon.
    kill(m_pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Makes a second stop() do nothing and keeps a pid that the system may reuse from being
    // signalled.
    m_pid = -1;
}

} // namespace tandril::test
