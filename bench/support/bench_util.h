// Small pieces every benchmark needs: the numbered test addresses, loopback ports, raw DNS
// probes, timing, measured child processes and the `name value unit` report lines.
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
    std::string stdoutPath = "/dev/null";  // "" keeps ours; relative to dir
    std::string stderrPath = "stderr.log"; // "" keeps ours; relative to dir
    // With a start line, stderr passes through a pipe into stderrPath and the run's time is
    // also taken from the first line equal to it.
    const char* startLine = nullptr;
    std::vector<std::pair<std::string, std::string>> environment; // set in the child only
};

struct Measured
{
    double seconds = 0;    // from fork to exit
    double runSeconds = 0; // from the start line to exit; 0 when it was not seen
    long peakKiB = 0;      // the child's peak resident memory
    int status = -1;       // exit status, -1 when it did not exit normally
};

// Runs the child to its end.
Measured runMeasured(const ChildRun& run);

} // namespace tandril::bench
