// Resolver benchmark: N distinct PTR lookups against a local authoritative server through
// the c-ares name service with 25 requests in flight, and through 25 threads calling glibc's
// getnameinfo. Prints "c-ares <n> lookups/s" (each completion starts the next lookup),
// "c-ares-worker <n> lookups/s" (a worker thread waits for a free slot and starts the next
// lookup, as the lookup engine does) and "glibc-threads <n> lookups/s".
//
// The server is Debian's NSD, started here in a temporary directory on 127.0.0.1 at a free
// port, several server processes, response rate limiting off (rrl-ratelimit: 0, or NSD
// silently drops answers at this rate). glibc's resolver cannot take a port other than 53
// from resolv.conf, so each glibc thread calls res_init() and then points its own
// thread-local _res at the server (nscount 1, nsaddr_list[0]); getnameinfo uses that state.
// Both sides consult /etc/hosts first, as they do in normal use.
//
//   bench_resolver [--count N] [--servers K] [--rounds R]
//                  [--only c-ares|c-ares-worker|glibc-threads]
//   (N lookups per round, default 100000; K NSD server processes, default 4; R rounds,
//   default 3, each figure the median of its rounds)
#include "nameservice/cares_name_service.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kNsdPath = "/usr/sbin/nsd";
constexpr int kInFlight = 25;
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
        for (int i = 0; i < count; ++i) {
            const std::uint32_t a = ntohl(addressOf(i));
            zone << (a & 0xff) << '.' << ((a >> 8) & 0xff) << '.' << ((a >> 16) & 0xff)
                 << " IN PTR host-" << i << ".bench.example.\n";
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
             << "  zonefile: \"" << m_dir << "/10.zone\"\n";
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

// Hands slots back from the event thread to the submitting worker, as the task table does.
class SlotTarget final : public tandril::MessageTarget
{
public:
    SlotTarget()
    {
        for (int i = 0; i < kInFlight; ++i) {
            m_free.push_back(i);
        }
    }
    void post(unsigned message, std::uintptr_t, long lParam) override
    {
        std::lock_guard lock(m_mutex);
        if (tandril::completionError(lParam) != 0) {
            ++m_failures;
        }
        ++m_done;
        m_free.push_back(static_cast<int>(message - tandril::kCompletionMessageBase));
        m_cv.notify_one();
    }
    int claim()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_free.empty(); });
        int slot = m_free.back();
        m_free.pop_back();
        return slot;
    }
    void release(int slot)
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(slot);
        m_cv.notify_one();
    }
    void waitAll(int count)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_done >= count; });
    }
    int failures()
    {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_free;
    int m_done = 0;
    int m_failures = 0;
};

// Starts the next lookup from each completion, on the resolver's own thread: the backend's
// own rate, with no thread hand-over (the glibc threads have none either).
class ChainTarget final : public tandril::MessageTarget
{
public:
    ChainTarget(tandril::NameService& service, int count) : m_service(service), m_count(count) {}
    void post(unsigned message, std::uintptr_t, long lParam) override
    {
        if (tandril::completionError(lParam) != 0) {
            m_failures.fetch_add(1);
        }
        startNext(static_cast<int>(message - tandril::kCompletionMessageBase));
        if (m_done.fetch_add(1) + 1 == m_count) {
            std::lock_guard lock(m_mutex);
            m_cv.notify_one();
        }
    }
    void startNext(int slot)
    {
        for (int i = m_next.fetch_add(1); i < m_count; i = m_next.fetch_add(1)) {
            if (m_service.asyncGetHostByAddr(this, tandril::kCompletionMessageBase + slot,
                                             addressOf(i), m_buffers[slot],
                                             tandril::kReplyBufferLength)
                != 0) {
                return;
            }
            m_failures.fetch_add(1);
            m_done.fetch_add(1);
        }
    }
    void waitAll()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done.load() >= m_count; });
    }
    int failures() const { return m_failures.load(); }

private:
    tandril::NameService& m_service;
    const int m_count;
    std::atomic<int> m_next{0};
    std::atomic<int> m_done{0};
    std::atomic<int> m_failures{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned char m_buffers[kInFlight][tandril::kReplyBufferSize];
};

double runCaresChained(std::uint16_t port, int count, int* failures)
{
    tandril::ResolverConfig config;
    config.servers = {"127.0.0.1:" + std::to_string(port)};
    config.timeoutMs = 2000;
    config.tries = 2;
    auto service = tandril::makeCaresNameService(config);
    tandril::SocketsInfo info;
    if (service->startup(info) != 0) {
        return 0;
    }
    auto target = std::make_unique<ChainTarget>(*service, count);
    const auto begin = Clock::now();
    for (int slot = 0; slot < kInFlight; ++slot) {
        target->startNext(slot);
    }
    target->waitAll();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    service->cleanup();
    *failures = target->failures();
    return count / seconds;
}

// Hands each completion back to a submitting worker thread, as the lookup engine does.
double runCares(std::uint16_t port, int count, int* failures)
{
    tandril::ResolverConfig config;
    config.servers = {"127.0.0.1:" + std::to_string(port)};
    config.timeoutMs = 2000;
    config.tries = 2;
    auto service = tandril::makeCaresNameService(config);
    tandril::SocketsInfo info;
    if (service->startup(info) != 0) {
        return 0;
    }
    static unsigned char buffers[kInFlight][tandril::kReplyBufferSize];
    SlotTarget target;
    int started = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int slot = target.claim();
        if (service->asyncGetHostByAddr(&target, tandril::kCompletionMessageBase + slot,
                                        addressOf(i), buffers[slot], tandril::kReplyBufferLength)
            == 0) {
            target.release(slot);
            continue;
        }
        ++started;
    }
    target.waitAll(started);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    service->cleanup();
    *failures = target.failures() + (count - started);
    return count / seconds;
}

double runGlibc(std::uint16_t port, int count, int* failures)
{
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    for (int t = 0; t < kInFlight; ++t) {
        threads.emplace_back([&] {
            // _res is per thread: point this thread's resolver at the benchmark server.
            res_init();
            _res.nscount = 1;
            _res.nsaddr_list[0].sin_family = AF_INET;
            _res.nsaddr_list[0].sin_port = htons(port);
            _res.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            _res.retrans = 2;
            _res.retry = 2;
            char host[NI_MAXHOST];
            for (int i = next++; i < count; i = next++) {
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_addr.s_addr = addressOf(i);
                if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host,
                                nullptr, 0, NI_NAMEREQD)
                    != 0) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    *failures = failed.load();
    return count / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    int count = 100000;
    int servers = 4;
    std::string only;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--count") == 0) {
            count = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--servers") == 0) {
            servers = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (std::strcmp(argv[i], "--only") == 0) {
            only = argv[i + 1];
        }
    }
    if (access(kNsdPath, X_OK) != 0) {
        std::fprintf(stderr, "%s is missing (apt-get install nsd)\n", kNsdPath);
        return kSkipExit;
    }
    Nsd nsd(count, servers);
    if (!nsd.running()) {
        std::fprintf(stderr, "nsd did not start\n");
        return 1;
    }
    // Rounds alternate between the variants so that a busy moment of the machine does not
    // fall on one of them only; each figure is the median of its rounds.
    struct Variant
    {
        const char* name;
        double (*run)(std::uint16_t, int, int*);
        std::vector<double> rates;
        int failures = 0;
    };
    Variant variants[] = {
        {"c-ares",        runCaresChained, {}, 0},
        {"c-ares-worker", runCares,        {}, 0},
        {"glibc-threads", runGlibc,        {}, 0},
    };
    for (int round = 0; round < rounds; ++round) {
        for (Variant& v : variants) {
            if (only.empty() || only == v.name) {
                int f = 0;
                v.rates.push_back(v.run(nsd.port(), count, &f));
                v.failures += f;
            }
        }
    }
    int caresFailures = 0;
    int glibcFailures = 0;
    for (Variant& v : variants) {
        if (v.rates.empty()) {
            continue;
        }
        std::sort(v.rates.begin(), v.rates.end());
        std::printf("%s %.0f lookups/s\n", v.name, v.rates[v.rates.size() / 2]);
        (std::strcmp(v.name, "glibc-threads") == 0 ? glibcFailures : caresFailures) += v.failures;
    }
    if (caresFailures || glibcFailures) {
        std::fprintf(stderr, "failed lookups: c-ares %d, glibc %d (of %d per round)\n",
                     caresFailures, glibcFailures, count);
    }
    return caresFailures || glibcFailures ? 1 : 0;
}
