// The fault suite's tools: the built program started in a directory of its own and watched
// while it runs (its stderr collected as it comes, signals sent at chosen moments, a bound on
// how long it may take), and checks of the files it leaves behind.
#pragma once

#include "tests/support/dnsmasq_server.h"
#include "tests/support/fixture_dns_server.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tandril::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// TANDRIL_BIN, or null when the test runs without the program.
const char* programPath();

#define TANDRIL_FAULTS_NEED_PROGRAM()                                                              \
    do {                                                                                           \
        if (::tandril::test::programPath() == nullptr) {                                           \
            if (::tandril::test::endToEndRequired()) {                                             \
                FAIL() << "TANDRIL_BIN is not set";                                                \
            }                                                                                      \
            GTEST_SKIP() << "TANDRIL_BIN is not set";                                              \
        }                                                                                          \
    } while (0)

inline constexpr const char* kDefaultHeader =
    "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count";

struct LaunchOptions
{
    // RLIMIT_FSIZE in bytes for the program (SIGXFSZ ignored, so a write past it fails with
    // EFBIG instead of killing); negative: no limit.
    long long fileSizeLimit = -1;
};

// One run of the program without a display, stdin and stdout on /dev/null.
class Program
{
public:
    Program(const fs::path& dir, std::vector<std::string> args, LaunchOptions options = {});
    ~Program(); // a program still running is killed
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return m_pid; }
    std::string errors() const;
    // True once stderr holds text; false when the program ended or the time ran out first.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout);
    void signal(int signo);
    bool running();
    // The exit status, 128 + the signal when killed; kHung when it still ran after timeout
    // (it is then killed).
    int wait(std::chrono::milliseconds timeout);
    static constexpr int kHung = -1;

private:
    void reap(int wstatus);

    pid_t m_pid = -1;
    int m_status = -2;
    int m_pipe = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_errors;
    bool m_eof = false;
};

// Runs the program to its end (bounded): status and stderr.
struct Finished
{
    int status;
    std::string errors;
};
Finished runToEnd(const fs::path& dir,
                  std::vector<std::string> args,
                  std::chrono::milliseconds timeout = 60s,
                  LaunchOptions options = {});

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes);
// The names of the work files ("~td-...") in dir, sorted.
std::vector<std::string> workFiles(const fs::path& dir);

// The file holds whole lines only: empty, or CR LF after every line, each line with
// `delimiters` commas.
::testing::AssertionResult wholeLines(const std::string& text, int delimiters = 6);
// Result lines behind the header, sorted.
std::vector<std::string> resultLines(const std::string& text);

// A profile file as the program reads it back, checked strictly: every line a section
// header, a key=value line, a comment or blank, and the last one ended.
struct ParsedProfile
{
    bool ok = false;
    std::string problem;
    std::map<std::string, std::map<std::string, std::string>> sections; // first one wins
};
ParsedProfile parseProfile(const std::string& text);

// The settings every run of the suite uses: the server, short timeouts.
std::string settingsFor(const std::string& server);

// Addresses 10.20.x.y, each with a PTR to "h<i>.test" and that name's A record.
struct Hosts
{
    std::vector<std::string> addresses;
    std::vector<std::string> names;
    // The default result line of host i found `count` times.
    std::string line(std::size_t i, int count) const;
    // One access-log line per host from first to last (exclusive).
    std::string log(std::size_t first, std::size_t last) const;
};
Hosts serveHosts(FixtureDnsServer& dns, std::size_t count);

} // namespace tandril::test
