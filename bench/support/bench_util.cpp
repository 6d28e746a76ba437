// Benchmark helpers. A measured child is prepared completely before fork (argument vector,
// environment, paths), so that the child only calls async-signal-safe functions before exec:
// the benchmarks fork while threads of their own (a relay, a watcher) run.
#include "bench/support/bench_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Supplies the benchmarks with test data (addresses, DNS queries, access logs), with machine
// counters read from /proc, and with timed child processes. A run goes through runMeasured, which
// calls runHere directly or, once startSpawner has succeeded, sends the run over a socket pair to
// a helper process that calls runHere there and sends the Measured record back. The two global
// spawner variables are the state that decides between these paths, so startSpawner has to come
// before the runs it should serve. Failures are reported through return values such as 0, -1,
// false or an empty string.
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

// Takes the address in network byte order, as addressOf returns it, and converts it once so that
// the shifts pick the octets from left to right.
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

// Takes the port in host byte order and clears whatever out held. False means that address is not
// a dotted IPv4 literal; host names are not resolved.
bool socketAddress(const std::string& address, std::uint16_t port, sockaddr_in& out)
{
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1;
}

} // namespace

// Binds to port 0 so that the kernel picks a port, then reads it back with getsockname. The socket
// is closed before returning, so the port is not reserved for the caller. Returns 0 on failure.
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

// Writes one question and returns its length, or 0 when the name is malformed or the buffer too
// small. For 1.4.0.10.in-addr.arpa that is 12 header bytes, 22 for the labels with their length
// bytes and 5 for the tail, 39 in all.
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
        // A label's length must fit in six bits, hence the limit of 63. An empty label would read
        // as the end of the name. A single trailing dot is accepted, because begin then equals the
        // size and the loop ends.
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

// Sends a single query without retrying, so a lost datagram counts as no answer. An error code
// such as NXDOMAIN also gives false.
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
    // Connecting a UDP socket limits what it receives to datagrams from this server and lets a
    // refused port show up as a socket error instead of a full timeout.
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

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters inside pattern itself, so
// pattern is the finished path afterwards. The caller has to remove the directory; an empty string
// means it was not created.
std::string makeTempDir(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const char* optionValue(int argc, char** argv, const char* name)
{
    const char* value = nullptr;
    // Arguments are read as name and value pairs, so names are matched at odd indexes only and a
    // name in last place has no value. When an option is repeated, the last one wins.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], name) == 0) {
            value = argv[i + 1];
        }
    }
    return value;
}

// Text that is no number counts as 0 and is then raised to minimum. The fallback is returned as it
// is, without that limit.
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
    // Flushed line by line, so that figures already measured are out even when stdout is a pipe
    // and a later run is stopped.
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
    // Runs between fork and exec. The opened descriptor closes at exec, while the copy made by
    // dup2 does not inherit that flag and stays open in the program. If the open fails, target
    // keeps what it had.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        dup2(fd, target);
    }
}

} // namespace

namespace {

// The spawner (startSpawner): its end of the socket pair, and its process.
int gSpawnerFd = -1;
pid_t gSpawner = -1;

// A request is the run's texts, each a 32-bit length and its bytes, then the timeout.
void putText(std::string& out, const std::string& text)
{
    // The length goes out in the machine's own byte order, which is enough because both ends are
    // the same program on the same machine.
    const auto n = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out += text;
}

// Removes one text from the front of in and copies it, so the result does not depend on the
// receive buffer. Each length is checked against what is left before it is used.
bool takeText(std::string_view& in, std::string& text)
{
    std::uint32_t n = 0;
    if (in.size() < sizeof n) {
        return false;
    }
    std::memcpy(&n, in.data(), sizeof n);
    in.remove_prefix(sizeof n);
    if (in.size() < n) {
        return false;
    }
    text.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

// The order of the texts is the format: decodeRun reads them in the same order, so a field added
// here must be added there at the same place. Counts precede the two lists.
std::string encodeRun(const ChildRun& run)
{
    std::string out;
    putText(out, std::to_string(run.argv.size()));
    for (const std::string& a : run.argv) {
        putText(out, a);
    }
    putText(out, run.dir);
    putText(out, run.stdinPath);
    putText(out, run.stdoutPath);
    putText(out, run.stderrPath);
    // The leading 1 or 0 keeps an empty line apart from a null pointer, which would otherwise both
    // arrive as an empty text.
    putText(out, run.startLine ? std::string("1") + run.startLine : "0");
    putText(out, run.endLine ? std::string("1") + run.endLine : "0");
    putText(out, std::to_string(run.environment.size()));
    for (const auto& [key, value] : run.environment) {
        putText(out, key);
        putText(out, value);
    }
    putText(out, std::to_string(run.timeoutSeconds));
    return out;
}

// The run, and the texts its start and end lines point into.
bool decodeRun(std::string_view in, ChildRun& run, std::string& startLine, std::string& endLine)
{
    std::string count;
    if (!takeText(in, count)) {
        return false;
    }
    run.argv.resize(std::stoul(count));
    for (std::string& a : run.argv) {
        if (!takeText(in, a)) {
            return false;
        }
    }
    if (!takeText(in, run.dir) || !takeText(in, run.stdinPath) || !takeText(in, run.stdoutPath)
        || !takeText(in, run.stderrPath) || !takeText(in, startLine) || !takeText(in, endLine)
        || !takeText(in, count)) {
        return false;
    }
    // These pointers skip the marker character and point into the caller's strings, which must
    // stay alive and unchanged for as long as run is used.
    run.startLine = startLine[0] == '1' ? startLine.c_str() + 1 : nullptr;
    run.endLine = endLine[0] == '1' ? endLine.c_str() + 1 : nullptr;
    run.environment.resize(std::stoul(count));
    for (auto& [key, value] : run.environment) {
        if (!takeText(in, key) || !takeText(in, value)) {
            return false;
        }
    }
    std::string timeout;
    if (!takeText(in, timeout)) {
        return false;
    }
    run.timeoutSeconds = std::stod(timeout);
    return true;
}

Measured runHere(const ChildRun& run);

// The spawner's loop: one request, one run, one answer (the Measured record as it is), until
// the benchmark closes its end.
[[noreturn]] void serveRuns(int fd)
{
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // The socket keeps message boundaries, so one recv returns one complete request, provided
        // it fits in the buffer. A result of 0 means that the benchmark's end is closed.
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            _exit(0);
        }
        ChildRun run;
        std::string startLine, endLine;
        Measured m;
        if (decodeRun(std::string_view(buffer.data(), static_cast<std::size_t>(n)), run, startLine,
                      endLine)) {
            m = runHere(run);
        }
        // An answer goes out even for a request that could not be decoded, as a default Measured,
        // because runMeasured waits for exactly one answer per request. The record travels as raw
        // bytes, so Measured must not hold pointers or owning members.
        if (send(fd, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) {
            _exit(1);
        }
    }
}

} // namespace

// Forks the helper process that later forks the measured children, so these start from the memory
// and environment the benchmark had at this call. A repeated call returns true and starts nothing.
// Linux ties the death signal to the thread that forked, so call this from a thread that lives as
// long as the runs.
bool startSpawner()
{
    int fds[2];
    if (gSpawner > 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return gSpawner > 0;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // If the spawner kept a copy of the benchmark's end, its recv would never report that end
        // as closed.
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        serveRuns(fds[1]);
    }
    // With this copy gone, a spawner that dies makes the recv in runMeasured return instead of
    // blocking.
    close(fds[1]);
    gSpawnerFd = fds[0];
    gSpawner = pid;
    return true;
}

// Each request is followed by a wait for its answer and nothing here locks the socket, so callers
// must not overlap once the spawner runs. A failed exchange gives a default Measured.
Measured runMeasured(const ChildRun& run)
{
    if (gSpawnerFd < 0) {
        return runHere(run);
    }
    const std::string request = encodeRun(run);
    Measured m;
    if (send(gSpawnerFd, request.data(), request.size(), MSG_NOSIGNAL)
            != static_cast<ssize_t>(request.size())
        || recv(gSpawnerFd, &m, sizeof m, 0) != static_cast<ssize_t>(sizeof m)) {
        return Measured{};
    }
    return m;
}

namespace {

// Forks and executes the run, watches its stderr and its end, then reaps it and fills in the
// figures. The start and end lines are recognised by passing stderr through a pipe, from which the
// parent also writes the stderr file.
Measured runHere(const ChildRun& run)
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
    // Variables given by the run replace inherited ones of the same name and the rest is kept:
    // with LANG=C in the run, an inherited LANG is left out, so the child never sees it twice.
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string key(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
        if (std::none_of(run.environment.begin(), run.environment.end(),
                         [&](const auto& kv) { return kv.first == key; })) {
            variables.emplace_back(*e);
        }
    }
    std::vector<char*> envp;
    // The pointers are taken only after variables is complete, since growing the vector moves its
    // strings and would leave earlier pointers dangling.
    for (std::string& v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    const std::string inPath = inDir(run.dir, run.stdinPath);
    const std::string outPath = inDir(run.dir, run.stdoutPath);
    const std::string errPath = inDir(run.dir, run.stderrPath);
    // Lines can be watched only when a stderr file is named. Without watching, or when the pipe
    // cannot be made, runSeconds and spanSeconds stay 0.
    const char* startLine = run.stderrPath.empty() ? nullptr : run.startLine;
    int pipeFds[2] = {-1, -1};
    if (startLine && pipe2(pipeFds, O_CLOEXEC) != 0) {
        startLine = nullptr;
    }

    // Taken before the fork, so seconds includes the cost of fork and exec.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // A measured child does not outlive a benchmark that is stopped.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!run.dir.empty() && chdir(run.dir.c_str()) != 0) {
            // A failed chdir, stdin open or exec all end in status 127, the code shells use for a
            // command not found.
            _exit(127);
        }
        if (!inPath.empty()) {
            const int fd = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                _exit(127);
            }
            dup2(fd, 0);
        }
        if (!outPath.empty()) {
            redirect(outPath, 1);
        }
        if (startLine) {
            // Both pipe descriptors close at exec, which leaves descriptor 2 as the program's only
            // write end.
            dup2(pipeFds[1], 2);
        } else if (!errPath.empty()) {
            redirect(errPath, 2);
        }
        // The program is searched for in the PATH of the calling process, not in the one passed in
        // envp.
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    Measured m;
    if (startLine) {
        // The read below sees the end of the stream only when no write end is open, this one
        // included.
        close(pipeFds[1]);
    }
    if (pid < 0) {
        if (startLine) {
            close(pipeFds[0]);
        }
        return m;
    }
    // The child's end is watched through a pidfd, so that a timeout needs no polling and the
    // exit is seen at once while its stderr is still being read.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = start
                          + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(run.timeoutSeconds));
    std::optional<Clock::time_point> started, ended;
    std::ofstream log;
    std::string pending;
    int lineFd = -1;
    if (startLine) {
        log.open(errPath, std::ios::binary);
        lineFd = pipeFds[0];
    }
    bool exited = false;
    // Continues while stderr is open, or while a child with a timeout is still running. With
    // neither, the loop is skipped and wait4 does the waiting.
    while (lineFd >= 0 || (!exited && pidFd >= 0 && run.timeoutSeconds > 0)) {
        // poll ignores negative descriptors, so a closed pipe or an exit already seen drops out
        // without changing the array.
        pollfd fds[2] = {
            {lineFd,              POLLIN, 0},
            {exited ? -1 : pidFd, POLLIN, 0}
        };
        int wait = -1;
        if (run.timeoutSeconds > 0 && !exited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The cast cuts off fractions, so one millisecond is added: with 0.4 ms left the wait
            // is 1, not 0, which would spin until the deadline.
            wait = static_cast<int>(std::max<long long>(0, left.count()) + 1);
        }
        const int ready = poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The kill is sent once. The child has not been reaped yet, so its pid cannot belong to
        // another process. The loop then goes on to collect the remaining stderr and the exit.
        if (!exited && run.timeoutSeconds > 0 && !m.timedOut && Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            m.timedOut = true;
        }
        if (fds[1].revents != 0) {
            exited = true;
        }
        if (lineFd >= 0 && fds[0].revents != 0) {
            char buffer[4096];
            const ssize_t n = read(lineFd, buffer, sizeof buffer);
            if (n <= 0) {
                close(lineFd);
                lineFd = -1;
                continue;
            }
            // One time serves all lines that arrive in the same read, and it is taken before the
            // log is written so that file output does not delay it.
            const auto now = Clock::now();
            log.write(buffer, n);
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            // Only complete lines are compared; a partial one waits in pending, so reads of "sta"
            // and "rt\n" still match "start". The first match sets started, and the end line
            // counts only on a later line.
            while ((end = pending.find('\n')) != std::string::npos) {
                if (!started && pending.compare(0, end, startLine) == 0) {
                    started = now;
                } else if (started && !ended && run.endLine
                           && pending.compare(0, end, run.endLine) == 0) {
                    ended = now;
                }
                pending.erase(0, end + 1);
            }
        }
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, together with descendants it has waited for,
    // rather than a total over all the benchmark's children.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto finished = Clock::now();
    if (pidFd >= 0) {
        close(pidFd);
    }
    m.seconds = secondsBetween(start, finished);
    m.runSeconds = started ? secondsBetween(*started, finished) : 0;
    m.spanSeconds = started && ended ? secondsBetween(*started, *ended) : 0;
    m.userSeconds = static_cast<double>(usage.ru_utime.tv_sec)
                    + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
    m.systemSeconds = static_cast<double>(usage.ru_stime.tv_sec)
                      + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
    // Linux gives ru_maxrss in KiB, so no conversion is needed.
    m.peakKiB = usage.ru_maxrss;
    // A child ended by a signal, the timeout's SIGKILL included, gets -1.
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

} // namespace

// unshare moves only the calling thread, and threads and processes it creates later follow it, so
// call this before starting servers or workers. It needs the privilege to create a network
// namespace. If only the loopback step fails, the thread is already in the new namespace.
bool enterPrivateNetwork(std::string& why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    // A new namespace's loopback is down; 127.0.0.1/8 comes with it once it is up.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (!up) {
        why = std::string("loopback up: ") + std::strerror(errno);
    }
    if (fd >= 0) {
        close(fd);
    }
    return up;
}

UdpCounters readUdpCounters()
{
    // Two "Udp:" lines: the field names, then their values.
    std::ifstream in("/proc/net/snmp");
    std::string line, names;
    UdpCounters c;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) {
            continue;
        }
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream n(names), v(line);
        std::string name, value;
        // Names and values are paired by position, so a kernel that adds or reorders columns is
        // still read correctly. The counters are running totals; a figure for one run is the
        // difference of two readings.
        while (n >> name && v >> value) {
            const long long x = std::atoll(value.c_str());
            if (name == "InDatagrams") {
                c.inDatagrams = x;
            } else if (name == "InErrors") {
                c.inErrors = x;
            } else if (name == "RcvbufErrors") {
                c.rcvbufErrors = x;
            }
        }
        c.valid = true;
        break;
    }
    return c;
}

long long udpSocketDrops(const std::string& address, std::uint16_t port)
{
    // "sl local_address rem_address st tx:rx tr tm->when retrnsmt uid timeout inode ref
    // pointer drops", the local address as the hexadecimal of the address word and the port.
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) {
        return -1;
    }
    char local[32];
    std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, port);
    std::ifstream in("/proc/net/udp");
    if (!in) {
        return -1;
    }
    std::string line;
    std::getline(in, line);
    long long drops = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field, localField;
        fields >> field >> localField;
        if (localField != local) {
            continue;
        }
        // Steps over the ten fields after the local address and leaves the eleventh, the drop
        // count, in field.
        for (int k = 0; k < 11 && fields >> field; ++k) {
        }
        // Added up because several sockets can share one address and port. A result of 0 can also
        // mean that no socket matched.
        drops += std::atoll(field.c_str());
    }
    return drops;
}

double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double one = 0;
    return in >> one ? one : 0;
}

CpuTimes readCpuTimes()
{
    // "cpu user nice system idle iowait irq softirq steal guest guest_nice"
    std::ifstream in("/proc/stat");
    std::string label;
    CpuTimes t;
    long long v[10] = {};
    if (in >> label && label == "cpu") {
        for (long long& x : v) {
            in >> x;
        }
    }
    // The last two values, the guest times, are left out because the kernel already counts them in
    // user and nice.
    for (int k = 0; k < 8; ++k) {
        t.total += v[k];
    }
    t.steal = v[7];
    return t;
}

// For readings of total 1000 and steal 10, then 1400 and 30, this gives 100 * 20 / 400 = 5
// percent. Without any time between them it gives 0.
double stealPercent(const CpuTimes& before, const CpuTimes& after)
{
    const long long total = after.total - before.total;
    return total > 0 ? 100.0 * static_cast<double>(after.steal - before.steal) / total : 0;
}

long long readProcNumber(const char* path)
{
    std::ifstream in(path);
    long long value = -1;
    return in >> value ? value : -1;
}

namespace {

// An access-log line for address.
void accessLogLine(std::string& out, std::uint32_t address, std::mt19937& random)
{
    static const char* paths[] = {"/index.html", "/img/logo.png", "/css/site.css",
                                  "/api/v1.2/items?id=42", "/downloads/tool-3.4.1.tar.gz"};
    char line[400];
    // snprintf returns the full length even when it cuts the text, and append relies on that
    // number, so line must stay larger than the longest possible entry.
    const int n = std::snprintf(
        line, sizeof line,
        "%s - - [20/Dec/2026:10:%02u:%02u +0000] \"GET %s HTTP/1.1\" 200 %u "
        "\"http://www.example.com/start.html\" \"Mozilla/5.0 (X11; Linux x86_64; rv:120.0) "
        "Gecko/20100101 Firefox/120.0\"\n",
        dottedQuad(address).c_str(), static_cast<unsigned>(random() % 60),
        static_cast<unsigned>(random() % 60), paths[random() % 5],
        static_cast<unsigned>(random() % 90000));
    out.append(line, static_cast<std::size_t>(n));
}

} // namespace

long long writeAccessLog(const std::string& path,
                         long long lines,
                         int distinct,
                         std::uint32_t (*address)(int),
                         long long minBytes)
{
    // The fixed seed makes repeated runs of one build read the same log.
    std::mt19937 random(42);
    std::ofstream out(path, std::ios::binary);
    std::string chunk;
    long long written = 0, bytes = 0;
    while (written < lines || bytes < minBytes) {
        chunk.clear();
        // bytes grows only after a chunk, so a file extended to reach minBytes ends on a multiple
        // of 4096 lines. Without minBytes, 16000 lines are three full chunks and one of 3712.
        for (int k = 0; k < 4096 && (written < lines || bytes < minBytes); ++k, ++written) {
            // The first lines go through the indexes in order, so every address appears once lines
            // reaches distinct: with 16000 lines and 4000 addresses, the other 12000 lines are
            // random repeats. distinct must be at least 1 for the remainder.
            const int i = written < distinct ? static_cast<int>(written)
                                             : static_cast<int>(random() % distinct);
            accessLogLine(chunk, address(i), random);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        bytes += static_cast<long long>(chunk.size());
    }
    return written;
}

} // namespace tandril::bench
