// Benchmark helpers. A measured child is prepared completely before fork (argument vector,
// environment, paths), so that the child only calls async-signal-safe functions before exec:
// the benchmarks fork while threads of their own (a relay, a watcher) run.
#include "bench/support/bench_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tandril::bench {

double secondsSince(Clock::time_point start) { return secondsBetween(start, Clock::now()); }

double secondsBetween(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double>(end - start).count();
}

std::uint32_t addressOf(int i)
{
    const unsigned c = static_cast<unsigned>(i % 250) + 1;
    const unsigned ab = static_cast<unsigned>(i / 250);
    return htonl(10u << 24 | ((ab >> 8) & 0xff) << 16 | (ab & 0xff) << 8 | c);
}

std::string dottedQuad(std::uint32_t address)
{
    const std::uint32_t a = ntohl(address);
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xff) + '.'
           + std::to_string((a >> 8) & 0xff) + '.' + std::to_string(a & 0xff);
}

std::string reverseName(std::uint32_t address)
{
    const std::uint32_t a = ntohl(address);
    return std::to_string(a & 0xff) + '.' + std::to_string((a >> 8) & 0xff) + '.'
           + std::to_string((a >> 16) & 0xff) + '.' + std::to_string(a >> 24) + ".in-addr.arpa";
}

namespace {

bool socketAddress(const std::string& address, std::uint16_t port, sockaddr_in& out)
{
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

} // namespace

std::uint16_t freeUdpPort(const std::string& address)
{
    sockaddr_in addr{};
    if (!socketAddress(address, 0, addr)) {
        return 0;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

std::size_t buildDnsQuery(unsigned char* out,
                          std::size_t capacity,
                          const std::string& name,
                          std::uint16_t type,
                          std::uint16_t id)
{
    // Header: id, RD set, one question (RFC 1035 4.1.1).
    const unsigned char header[12] = {static_cast<unsigned char>(id >> 8),
                                      static_cast<unsigned char>(id & 0xff),
                                      0x01,
                                      0x00,
                                      0,
                                      1,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0,
                                      0};
    if (capacity < sizeof header) {
        return 0;
    }
    std::memcpy(out, header, sizeof header);
    std::size_t n = sizeof header;
    std::size_t begin = 0;
    while (begin < name.size()) {
        std::size_t end = name.find('.', begin);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::size_t length = end - begin;
        if (length == 0 || length > 63 || n + 1 + length > capacity) {
            return 0;
        }
        out[n++] = static_cast<unsigned char>(length);
        std::memcpy(out + n, name.data() + begin, length);
        n += length;
        begin = end + 1;
    }
    // Root label, QTYPE, QCLASS IN.
    const unsigned char tail[5] = {0, static_cast<unsigned char>(type >> 8),
                                   static_cast<unsigned char>(type & 0xff), 0, 1};
    if (n + sizeof tail > capacity) {
        return 0;
    }
    std::memcpy(out + n, tail, sizeof tail);
    return n + sizeof tail;
}

bool answersQuery(const std::string& address,
                  std::uint16_t port,
                  const std::string& name,
                  std::uint16_t type,
                  int timeoutMs)
{
    unsigned char query[300];
    const std::size_t n = buildDnsQuery(query, sizeof query, name, type);
    sockaddr_in addr{};
    if (n == 0 || !socketAddress(address, port, addr)) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && send(fd, query, n, 0) == static_cast<ssize_t>(n)) {
        pollfd p{fd, POLLIN, 0};
        unsigned char reply[512];
        // The same id and RCODE 0 (NOERROR).
        ok = poll(&p, 1, timeoutMs) == 1 && recv(fd, reply, sizeof reply, 0) >= 12
             && reply[0] == query[0] && reply[1] == query[1] && (reply[3] & 0x0f) == 0;
    }
    close(fd);
    return ok;
}

std::string makeTempDir(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* optionValue(int argc, char** argv, const char* name)
{
    const char* value = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], name) == 0) {
            value = argv[i + 1];
        }
    }
    return value;
}

int intOption(int argc, char** argv, const char* name, int fallback, int minimum)
{
    const char* value = optionValue(argc, argv, name);
    return value ? std::max(minimum, std::atoi(value)) : fallback;
}

void printFigure(const std::string& name, double value, const char* unit, int decimals)
{
    if (decimals < 0) {
        std::printf("%s %.6g %s\n", name.c_str(), value, unit);
    } else {
        std::printf("%s %.*f %s\n", name.c_str(), decimals, value, unit);
    }
    std::fflush(stdout);
}

namespace {

// path as the child sees it from dir.
std::string inDir(const std::string& dir, const std::string& path)
{
    return dir.empty() || path.empty() ? path : (std::filesystem::path(dir) / path).string();
}

void redirect(const std::string& path, int target)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, target);
    }
}

} // namespace

Measured runMeasured(const ChildRun& run)
{
    std::vector<char*> args;
    for (const std::string& a : run.argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<std::string> variables;
    for (const auto& [key, value] : run.environment) {
        variables.push_back(key + "=" + value);
    }
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string key(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
        if (std::none_of(run.environment.begin(), run.environment.end(),
                         [&](const auto& kv) { return kv.first == key; })) {
            variables.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    for (std::string& v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    const std::string outPath = inDir(run.dir, run.stdoutPath);
    const std::string errPath = inDir(run.dir, run.stderrPath);
    const char* startLine = run.stderrPath.empty() ? nullptr : run.startLine;
    int pipeFds[2] = {-1, -1};
    if (startLine && pipe2(pipeFds, O_CLOEXEC) != 0) {
        startLine = nullptr;
    }

    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!run.dir.empty() && chdir(run.dir.c_str()) != 0) {
            _exit(127);
        }
        if (!outPath.empty()) {
            redirect(outPath, 1);
        }
        if (startLine) {
            dup2(pipeFds[1], 2);
        } else if (!errPath.empty()) {
            redirect(errPath, 2);
        }
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    Measured m;
    std::optional<Clock::time_point> started;
    if (startLine) {
        close(pipeFds[1]);
        std::ofstream log(errPath, std::ios::binary);
        std::string pending;
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            log.write(buffer, n);
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                if (!started && pending.compare(0, end, startLine) == 0) {
                    started = Clock::now();
                }
                pending.erase(0, end + 1);
            }
        }
        close(pipeFds[0]);
    }
    if (pid < 0) {
        return m;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto ended = Clock::now();
    m.seconds = secondsBetween(start, ended);
    m.runSeconds = started ? secondsBetween(*started, ended) : 0;
    m.peakKiB = usage.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

} // namespace tandril::bench
