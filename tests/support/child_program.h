// The built tandril executable run as a user without a display would run it: in a working
// directory of its own, standard input fed from a text (or /dev/null), standard output and
// standard error collected apart while it runs, signals sent at chosen moments, and a bound
// on how long it may take. Every test that starts the program starts it through this.
#pragma once

#include "tests/support/dnsmasq_server.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace tandril::test {

// TANDRIL_BIN when it names an executable, else null (the test then skips, or fails where
// end-to-end tests are required).
const char* tandrilProgram();

#define TANDRIL_SKIP_WITHOUT_TANDRIL()                                                             \
    do {                                                                                           \
        if (::tandril::test::tandrilProgram() == nullptr) {                                        \
            if (::tandril::test::endToEndRequired()) {                                             \
                FAIL() << "TANDRIL_BIN is not set";                                                \
            }                                                                                      \
            GTEST_SKIP() << "TANDRIL_BIN is not set";                                              \
        }                                                                                          \
    } while (0)

struct Launch
{
    std::optional<std::string> input; // standard input's bytes; absent: /dev/null
    uid_t user = 0;                   // nonzero: run as this user (when started as root)
    std::vector<std::pair<std::string, std::string>> environment;
    // RLIMIT_FSIZE in bytes (SIGXFSZ ignored, so a write past it fails with EFBIG instead of
    // killing); negative: no limit.
    long long fileSizeLimit = -1;
    // The working directory read-only: a read-only bind mount in a mount namespace of its
    // own; where that is refused, an unprivileged user (as root) or mode 0555.
    bool readOnlyDirectory = false;
    // Set to SIG_IGN before the program starts, as nohup leaves SIGHUP.
    std::vector<int> ignoredSignals;
    // Standard output a pipe whose reader has closed it already (as `| head` leaves it).
    bool outputReaderGone = false;
    // Nonzero: standard error a terminal this many columns wide (a pseudo-terminal in raw
    // mode, so that errors() holds the bytes as written).
    int terminalColumns = 0;
    // With terminalColumns: standard output on that terminal too (errors() then holds both).
    bool outputOnTerminal = false;
};

class ChildProgram
{
public:
    ChildProgram(const std::filesystem::path& dir,
                 std::vector<std::string> args,
                 Launch launch = {});
    ~ChildProgram(); // a program still running is killed
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    pid_t pid() const { return m_pid; }
    std::string output() const;
    std::string errors() const;
    // True once standard error holds text; false when the program ended or the time ran out.
    bool waitForText(const std::string& text, std::chrono::milliseconds timeout);
    void signal(int signo);
    bool running();
    // The exit status, 128 + the signal when killed; kHung when it still ran after timeout
    // (it is then killed). Returns once both output pipes are closed.
    int wait(std::chrono::milliseconds timeout);
    static constexpr int kHung = -1;

private:
    void reap(int wstatus);
    void readUntilClosed(int outFd, int errFd);

    pid_t m_pid = -1;
    int m_status = -2;
    std::thread m_reader;
    std::thread m_feeder;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    std::string m_errors;
    bool m_eof = false;
};

} // namespace tandril::test
