// Runs the built tandril executable as a user at a terminal would, without a display: in a
// working directory of its own, with standard input fed from a text (or /dev/null), and
// standard output and standard error kept apart.
#pragma once

#include "tests/support/dnsmasq_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tandril::test {

inline const char* tandrilProgram()
{
    const char* path = std::getenv("TANDRIL_BIN");
    return path != nullptr && *path != '\0' ? path : nullptr;
}

#define TANDRIL_SKIP_WITHOUT_TANDRIL()                                                             \
    do {                                                                                           \
        if (::tandril::test::tandrilProgram() == nullptr                                           \
            || ::access(::tandril::test::tandrilProgram(), X_OK) != 0) {                           \
            if (::tandril::test::endToEndRequired()) {                                             \
                FAIL() << "TANDRIL_BIN is not set";                                                \
            }                                                                                      \
            GTEST_SKIP() << "TANDRIL_BIN is not set";                                              \
        }                                                                                          \
    } while (0)

struct ConsoleRun
{
    int status = -1; // exit status, or 128 + signal when killed
    std::string out; // standard output
    std::string err; // standard error
};

struct ConsoleOptions
{
    std::optional<std::string> input; // standard input's bytes; absent: /dev/null
    uid_t user = 0;                   // nonzero: run as this user (when started as root)
    std::vector<std::pair<std::string, std::string>> environment;
};

inline ConsoleRun runTandril(const std::filesystem::path& dir,
                             std::vector<std::string> args,
                             const ConsoleOptions& options = {})
{
    int outPipe[2];
    int errPipe[2];
    int inPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0
        || (options.input && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
        return {};
    }
    std::vector<char*> argv;
    std::string program = tandrilProgram();
    argv.push_back(program.data());
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (options.input) {
            ::dup2(inPipe[0], STDIN_FILENO);
        } else {
            const int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, STDIN_FILENO);
        }
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        for (const auto& [name, value] : options.environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        if (options.user != 0 && ::geteuid() == 0) {
            if (::setgid(options.user) != 0 || ::setuid(options.user) != 0) {
                ::_exit(120);
            }
        }
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(121);
        }
        ::execv(argv[0], argv.data());
        ::_exit(122);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    std::thread feeder;
    if (options.input) {
        ::close(inPipe[0]);
        feeder = std::thread([fd = inPipe[1], text = *options.input] {
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }

    ConsoleRun run;
    pollfd fds[2] = {
        {outPipe[0], POLLIN, 0},
        {errPipe[0], POLLIN, 0}
    };
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    // A run that should have been refused (a wrapping probe walks 2^32 addresses) is stopped
    // rather than left to fill the machine's memory with its progress.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool killed = false;
    while (open > 0) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    if (feeder.joinable()) {
        feeder.join();
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

// The lines of a text ending each in `end` ("\r\n" or "\n"); a last line without it is
// marked. With sortFrom, the lines from that index on are sorted (results come in
// completion order).
inline std::vector<std::string>
splitLines(const std::string& text, const std::string& end, std::size_t sortFrom = 0)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t stop = text.find(end, start);
        if (stop == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, stop - start));
        start = stop + end.size();
    }
    if (lines.size() > sortFrom) {
        std::sort(lines.begin() + static_cast<std::ptrdiff_t>(sortFrom), lines.end());
    }
    return lines;
}

// The last n lines of a text (without their LF).
inline std::vector<std::string> lastLines(const std::string& text, std::size_t n)
{
    std::vector<std::string> lines = splitLines(text, "\n");
    if (lines.size() > n) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    }
    return lines;
}

} // namespace tandril::test
