// Small pieces every benchmark needs: the numbered test addresses, loopback ports, raw DNS
// probes, timing, measured child processes, a private network, the kernel's UDP counters and
// the `name value unit` report lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tandril::bench {

// Exit code of a benchmark that cannot run here (a tool is missing); CTest's skip code.
constexpr int kSkipExit = 77;

using Clock = std::chrono::steady_clock;

// Seconds from start to now, and from start to end.
double secondsSince(Clock::time_point start);
double secondsBetween(Clock::time_point start, Clock::time_point end);

// Address number i in network byte order: 10.a.b.c with c from 1 to 250, so no address
// ends in .0 or .255.
std::uint32_t addressOf(int i);

// "a.b.c.d" of an address in network byte order.
std::string dottedQuad(std::uint32_t address);

// "d.c.b.a.in-addr.arpa" of an address in network byte order.
std::string reverseName(std::uint32_t address);

// A UDP port on address (an IPv4 literal) that was free a moment ago, or 0.
std::uint16_t freeUdpPort(const std::string& address = "127.0.0.1");

// Writes a standard query with recursion desired for name (dotted, no trailing dot needed)
// and type (RFC 1035 4.1.1/4.1.2) into out; its length, or 0 when it does not fit or a
// label is empty or longer than 63 bytes.
std::size_t buildDnsQuery(unsigned char* out,
                          std::size_t capacity,
                          const std::string& name,
                          std::uint16_t type,
                          std::uint16_t id = 0x4242);

// True when the server at address:port answers the query for name and type with NOERROR
// within timeoutMs.
bool answersQuery(const std::string& address,
                  std::uint16_t port,
                  const std::string& name,
                  std::uint16_t type,
                  int timeoutMs = 200);

// A new directory under $TMPDIR (else /tmp) named prefix-XXXXXX; "" when it cannot be made.
std::string makeTempDir(const std::string& prefix);

// The whole file, "" when it cannot be read.
std::string readFile(const std::string& path);

// The value after the last "name" among argv's (name, value) pairs after argv[0], or nullptr.
const char* optionValue(int argc, char** argv, const char* name);

// optionValue as a number of at least minimum, else fallback.
int intOption(int argc, char** argv, const char* name, int fallback, int minimum = 1);

// Prints "name value unit" and flushes; decimals < 0 prints six significant digits.
void printFigure(const std::string& name, double value, const char* unit, int decimals = -1);

// A child process to measure.
struct ChildRun
{
    std::vector<std::string> argv;         // argv[0] is looked up on PATH
    std::string dir;                       // working directory; "" keeps ours
    std::string stdinPath;                 // "" keeps ours; relative to dir
    std::string stdoutPath = "/dev/null";  // "" keeps ours; relative to dir
    std::string stderrPath = "stderr.log"; // "" keeps ours; relative to dir
    // With a start line, stderr passes through a pipe into stderrPath and the run's time is
    // also taken from the first line equal to it, and from there to the first line equal to
    // the end line when one is given.
    const char* startLine = nullptr;
    const char* endLine = nullptr;
    std::vector<std::pair<std::string, std::string>> environment; // set in the child only
    double timeoutSeconds = 0; // > 0: the child is killed (SIGKILL) when it runs longer
};

struct Measured
{
    double seconds = 0;       // from fork to exit
    double runSeconds = 0;    // from the start line to exit; 0 when it was not seen
    double spanSeconds = 0;   // from the start line to the end line; 0 when either was not seen
    double userSeconds = 0;   // the child's CPU time in user mode (its waited-for children too)
    double systemSeconds = 0; // and in the kernel
    long peakKiB = 0;         // the child's peak resident memory
    int status = -1;          // exit status, -1 when it did not exit normally
    bool timedOut = false;    // killed after timeoutSeconds
};

// Runs the child to its end.
Measured runMeasured(const ChildRun& run);

// From now on runMeasured's children are started by a process forked here, which stays as
// small as this process is now: a child's peak memory (ru_maxrss) counts the memory of the
// process it was forked from, even across exec, so children of a benchmark that has grown
// would report the benchmark's size. Call it early, after enterPrivateNetwork (the spawner
// keeps the network namespace it was forked in) and before the benchmark's threads start.
// False when it cannot start (runMeasured then forks from this process).
bool startSpawner();

// Moves this process into a network namespace of its own with its loopback interface up, so
// that servers may take port 53 of 127.0.0.1 without meeting anyone else's and the kernel's
// UDP counters count only our traffic. Must be called before any thread starts; children
// inherit the namespace. False (with errno's text in why) when the kernel refuses.
bool enterPrivateNetwork(std::string& why);

// The Udp line of /proc/net/snmp (this network namespace's), the counters a receive-buffer
// overrun raises.
struct UdpCounters
{
    long long inDatagrams = 0;
    long long inErrors = 0;
    long long rcvbufErrors = 0;
    bool valid = false;
};
UdpCounters readUdpCounters();

// The drops counted so far by the UDP sockets bound to address:port (an IPv4 literal), from
// /proc/net/udp; -1 when the file cannot be read.
long long udpSocketDrops(const std::string& address, std::uint16_t port);

// The machine's 1-minute load average (/proc/loadavg), 0 when it cannot be read.
double loadAverage();

// The machine's CPU time so far (the "cpu" line of /proc/stat, in clock ticks): all of it, and
// the part a virtual machine's host gave to others ("steal").
struct CpuTimes
{
    long long total = 0;
    long long steal = 0;
};
CpuTimes readCpuTimes();

// The stolen share of the CPU time between two readings, in percent.
double stealPercent(const CpuTimes& before, const CpuTimes& after);

// An integer read from a /proc/sys file, -1 when it cannot be read.
long long readProcNumber(const char* path);

// A web-server access log: lines lines over the addresses address(0) .. address(distinct - 1),
// each once first and then at random (a fixed seed, so the same arguments give the same file).
// Each line's address comes first and no other text of a line holds a dotted quad. Returns the
// number of lines written, which reaches minBytes when that is larger.
long long writeAccessLog(const std::string& path,
                         long long lines,
                         int distinct,
                         std::uint32_t (*address)(int),
                         long long minBytes = 0);

} // namespace tandril::bench
