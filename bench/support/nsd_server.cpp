// NSD for the benchmarks. Response rate limiting is off (rrl-ratelimit: 0), or NSD silently
// drops answers at benchmark rates. With no fixed port the port is picked by binding port 0
// and closing it again; if another process takes it first NSD exits at once and the start is
// retried on a new port, up to kStartAttempts times. Readiness is the PTR query for the first
// address answered with NOERROR, polled every kPollInterval for at most kStartTimeout (a large
// zone takes NSD a while to load).
#include "bench/support/nsd_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tandril::bench {

namespace {

// Writes a zone set and a configuration into a temporary directory, then runs NSD on them as a
// child process. The zones don't mention the port, so they are written once, while the
// configuration is rewritten before each launch because the port may have changed. m_pid carries
// the outcome: launch() sets it only after a probe is answered, the constructor's loop stops on
// it, and the destructor signals and reaps only a child recorded there.
constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr std::uint16_t kTypePtr = 12;

} // namespace

bool nsdAvailable() { return access(kNsdPath, X_OK) == 0; }

std::string hostLabel(int i) { return "host-" + std::to_string(i); }

NsdServer::NsdServer(NsdOptions options) : m_options(std::move(options))
{
    m_dir = makeTempDir("tandril-nsd");
    if (m_dir.empty()) {
        return;
    }
    writeZones();
    const int attempts = m_options.port == 0 ? kStartAttempts : 1;
    // A timeout or a failed fork is retried like a lost port, so with five attempts of 20 s each
    // the constructor can block for about 100 s.
    for (int attempt = 0; attempt < attempts && m_pid < 0; ++attempt) {
        m_port = m_options.port != 0 ? m_options.port : freeUdpPort(m_options.listenAddress);
        writeConfig();
        launch();
    }
}

NsdServer::~NsdServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        // Reap NSD before removing the directory, since its log and state files live there.
        waitpid(m_pid, &status, 0);
    }
    std::error_code ec;
    if (!m_dir.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_dir, ec);
    }
}

std::string NsdServer::endpoint() const
{
    return m_options.listenAddress + ":" + std::to_string(m_port);
}

std::string NsdServer::log() const
{
    return m_dir.empty() ? std::string()
                         : readFile(m_dir + "/nsd.log") + readFile(m_dir + "/stderr");
}

void NsdServer::writeZones() const
{
    // Both zones share this text: "@" takes each file's own $ORIGIN, and the trailing dots keep
    // the ns and admin names absolute.
    const std::string soa = "@ IN SOA ns." + m_options.domain + ". admin." + m_options.domain
                            + ". 1 3600 600 86400 60\n@ IN NS ns." + m_options.domain + ".\n";
    std::ofstream reverse(m_dir + "/10.zone");
    reverse << "$ORIGIN 10.in-addr.arpa.\n$TTL 3600\n" << soa;
    // Stays unopened without forwardZone, so whatever writeRecords sends to it is discarded.
    std::ofstream forward;
    if (m_options.forwardZone) {
        forward.open(m_dir + "/forward.zone");
        forward << "$ORIGIN " << m_options.domain << ".\n$TTL 3600\n"
                << soa << "ns IN A " << m_options.listenAddress << "\n";
    }
    if (m_options.writeRecords) {
        m_options.writeRecords(reverse, forward);
        return;
    }
    for (int i = 0; i < m_options.records; ++i) {
        const std::uint32_t address = m_options.address(i);
        const std::uint32_t a = ntohl(address);
        const std::string label = m_options.label(i);
        reverse << (a & 0xff) << '.' << ((a >> 8) & 0xff) << '.' << ((a >> 16) & 0xff) << " IN PTR "
                << label << '.' << m_options.domain << ".\n";
        if (m_options.forwardZone) {
            forward << label << " IN A " << dottedQuad(address) << "\n";
        }
    }
}

void NsdServer::writeConfig() const
{
    std::ofstream conf(m_dir + "/nsd.conf");
    conf << "server:\n"
         << "  ip-address: " << m_options.listenAddress << "@" << m_port << "\n"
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
         << "  server-count: " << m_options.serverCount << "\n"
         << "  reuseport: yes\n"
         << "  rrl-ratelimit: 0\n"
         << "  rrl-whitelist-ratelimit: 0\n"
         << "  verbosity: 1\n"
         << "remote-control:\n"
         << "  control-enable: no\n"
         << "zone:\n"
         << "  name: \"10.in-addr.arpa\"\n"
         << "  zonefile: \"" << m_dir << "/10.zone\"\n";
    if (m_options.forwardZone) {
        conf << "zone:\n"
             << "  name: \"" << m_options.domain << "\"\n"
             << "  zonefile: \"" << m_dir << "/forward.zone\"\n";
    }
}

void NsdServer::launch()
{
    const std::string conf = m_dir + "/nsd.conf";
    const std::string err = m_dir + "/stderr";
    // When writeRecords leaves out address(0), readyName must name a PTR it does write, or every
    // attempt runs into the timeout.
    const std::string probe =
        m_options.readyName.empty() ? reverseName(m_options.address(0)) : m_options.readyName;
    // The strings are built before the fork, so the child only makes system calls. The
    // parent-death signal follows the forking thread, so construct the server on a thread that
    // outlives it.
    const pid_t pid = fork();
    if (pid == 0) {
        // NSD goes when the benchmark does, even when the benchmark is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // -d keeps NSD in the foreground, so pid stays the server's own. execl returns only on
        // failure, and _exit then skips the exit handlers and stdio buffers copied from the
        // parent.
        execl(kNsdPath, kNsdPath, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0) {
        return;
    }
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline) {
        int status = 0;
        // WNOHANG gives 0 while the child runs. Once it has exited it is reaped here, and m_pid
        // stays negative so the constructor can try again.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "nsd exited on %s:\n%s\n", endpoint().c_str(), log().c_str());
            return;
        }
        if (answersQuery(m_options.listenAddress, m_port, probe, kTypePtr)) {
            m_pid = pid;
            return;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // SIGKILL can't be ignored, so the blocking waitpid below isn't held up by a hung server.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace tandril::bench
