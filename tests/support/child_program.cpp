/*
 * Forks the program with the requested standard streams, limits and user, then collects what it
 * writes on a background thread. The constructor builds pipes, or a pseudo-terminal in place of
 * the error pipe, and in the child applies each setting before exec. The reader thread appends to
 * two strings under one mutex and signals a condition variable, which is what lets a test wait for
 * text while the program runs. A status of -2 means the child has not been reaped; whichever call
 * reaps it replaces that value, so the pid is not signalled afterwards.
 */
#include "tests/support/child_program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace tandril::test {

using namespace std::chrono_literals;

const char* tandrilProgram()
{
    const char* path = std::getenv("TANDRIL_BIN");
    if (path == nullptr || *path == '\0' || ::access(path, X_OK) != 0) {
        return nullptr;
    }
    return path;
}

namespace {

// In the child, before exec: only async-signal-safe calls.
void confineToReadOnly(const char* dir)
{
    // The steps depend on each other and stop at the first refusal. Making the tree private keeps
    // the later mounts from spreading to the parent namespace, and binding the directory onto
    // itself gives it a mount of its own that can be remounted read-only without touching the rest
    // of the file system.
    const bool mounted =
        ::unshare(CLONE_NEWNS) == 0
        && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount(dir, dir, nullptr, MS_BIND, nullptr) == 0
        && ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    // Root ignores permission bits, so mode 0555 would not hold it back; it gives up its identity
    // instead. The group goes first, because after setuid the process may no longer change it.
    if (!mounted && ::geteuid() == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(120);
        }
    } else if (!mounted) {
        ::chmod(dir, 0555);
    }
}

// Runs on the feeder thread. A write may take only part of the text, so the loop goes on from the
// count already done; an error such as EPIPE ends it early. The close afterwards is what shows the
// program end of input.
void writeAll(int fd, const std::string& text)
{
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
}

// Replaces the pipe by a pseudo-terminal of the given width: [0] the side read, [1] the
// terminal the program writes to.
bool openTerminal(int (&ends)[2], int columns)
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return false;
    }
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode stops the terminal from rewriting output, for instance turning "\n" into "\r\n".
    // The caller's pipe ends are closed and replaced only after every step has succeeded.
    termios mode{};
    if (terminal < 0 || ::tcgetattr(terminal, &mode) != 0) {
        return false;
    }
    ::cfmakeraw(&mode);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    if (::tcsetattr(terminal, TCSANOW, &mode) != 0 || ::ioctl(terminal, TIOCSWINSZ, &size) != 0) {
        return false;
    }
    ::close(ends[0]);
    ::close(ends[1]);
    ends[0] = master;
    ends[1] = terminal;
    return true;
}

} // namespace

ChildProgram::ChildProgram(const std::filesystem::path& dir,
                           std::vector<std::string> args,
                           Launch launch)
{
    // All ends are close-on-exec, so the program keeps just the copies dup2 makes. If it inherited
    // the write end of its own input pipe, it would never see end of input.
    int outPipe[2];
    int errPipe[2];
    int inPipe[2] = {-1, -1};
    int gonePipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0
        || (launch.input && ::pipe2(inPipe, O_CLOEXEC) != 0)
        || (launch.outputReaderGone && ::pipe2(gonePipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe2";
        return;
    }
    if (launch.outputReaderGone) {
        ::close(gonePipe[0]); // before the program starts: its first write fails
    }
    if (launch.terminalColumns > 0 && !openTerminal(errPipe, launch.terminalColumns)) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    // Without a usable program the exec of this path fails and the child exits with 122. The other
    // codes from the child are 119 for the size limit, 120 for the change of user and 121 for the
    // directory.
    std::string program = tandrilProgram() != nullptr ? tandrilProgram() : "/nonexistent";
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (const auto& [name, value] : launch.environment) {
        environment.push_back(name + "=" + value);
    }

    m_pid = ::fork();
    if (m_pid == 0) {
        if (launch.input) {
            ::dup2(inPipe[0], STDIN_FILENO);
        } else {
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        }
        // A vanished reader takes precedence over the terminal. In both cases nothing writes to
        // outPipe, and its reader sees the end as soon as the parent closes its own copy.
        const bool onTerminal = launch.outputOnTerminal && launch.terminalColumns > 0;
        ::dup2(launch.outputReaderGone ? gonePipe[1]
               : onTerminal            ? errPipe[1]
                                       : outPipe[1],
               STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        // Ignored signals stay ignored across exec. This runs after SIGPIPE has been reset, so a
        // test may list SIGPIPE here too.
        for (const int signo : launch.ignoredSignals) {
            ::signal(signo, SIG_IGN);
        }
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // putenv keeps the pointer rather than a copy, so these strings have to live until exec.
        for (std::string& setting : environment) {
            ::putenv(setting.data());
        }
        if (launch.fileSizeLimit >= 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{static_cast<rlim_t>(launch.fileSizeLimit),
                               static_cast<rlim_t>(launch.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                ::_exit(119);
            }
        }
        // Comes before the change of user, since mounting needs the privilege, and before chdir,
        // since a working directory entered earlier would still be the writable one underneath the
        // mount.
        if (launch.readOnlyDirectory) {
            confineToReadOnly(dir.c_str());
        }
        if (launch.user != 0 && ::geteuid() == 0) {
            if (::setgid(launch.user) != 0 || ::setuid(launch.user) != 0) {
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
    if (launch.outputReaderGone) {
        ::close(gonePipe[1]);
    }
    if (launch.input) {
        // A program that leaves before reading all its input must not take the test along.
        ::signal(SIGPIPE, SIG_IGN);
        ::close(inPipe[0]);
        // A thread of its own, because input larger than the pipe's buffer would block the
        // constructor until the program reads. The thread holds its own copy of the text.
        m_feeder = std::thread(writeAll, inPipe[1], *launch.input);
    }
    m_reader =
        std::thread([this, out = outPipe[0], err = errPipe[0]] { readUntilClosed(out, err); });
}

void ChildProgram::readUntilClosed(int outFd, int errFd)
{
    pollfd fds[2] = {
        {outFd, POLLIN, 0},
        {errFd, POLLIN, 0}
    };
    std::string* sinks[2] = {&m_output, &m_errors};
    int open = 2;
    while (open > 0) {
        // Both streams are polled together: reading one to its end first could leave the program
        // stuck on the other's full pipe.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            std::lock_guard lock(m_mutex);
            // End of file and errors both retire the stream; a pseudo-terminal reports EIO once
            // its last writer is gone. poll skips the entry afterwards because its descriptor is
            // negative.
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
            m_changed.notify_all();
        }
    }
    std::lock_guard lock(m_mutex);
    m_eof = true;
    m_changed.notify_all();
}

ChildProgram::~ChildProgram()
{
    // Killing comes before the joins, as the reader only finishes when the write ends are closed.
    if (m_pid > 0 && m_status == -2) {
        ::kill(m_pid, SIGKILL);
        int wstatus = 0;
        ::waitpid(m_pid, &wstatus, 0);
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_feeder.joinable()) {
        m_feeder.join();
    }
}

std::string ChildProgram::output() const
{
    std::lock_guard lock(m_mutex);
    return m_output;
}

std::string ChildProgram::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

bool ChildProgram::waitForText(const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The whole text so far is searched, so a match split over two reads or written before the
    // call is found. End of output also wakes the wait, hence the second search.
    return m_changed.wait_for(lock, timeout, [&] {
        return m_errors.find(text) != std::string::npos || m_eof;
    }) && m_errors.find(text) != std::string::npos;
}

void ChildProgram::signal(int signo)
{
    if (m_pid > 0 && m_status == -2) {
        ::kill(m_pid, signo);
    }
}

void ChildProgram::reap(int wstatus)
{
    // Exit status 3 gives 3; death by SIGTERM (15) gives 128 + 15 = 143.
    m_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

bool ChildProgram::running()
{
    if (m_pid <= 0 || m_status != -2) {
        return false;
    }
    int wstatus = 0;
    if (::waitpid(m_pid, &wstatus, WNOHANG) == m_pid) {
        reap(wstatus);
        return false;
    }
    return true;
}

int ChildProgram::wait(std::chrono::milliseconds timeout)
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(m_pid, SIGKILL);
            int wstatus = 0;
            ::waitpid(m_pid, &wstatus, 0);
            // Set directly rather than through reap(), which would report the SIGKILL sent here as
            // 137.
            m_status = kHung;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Joining the reader makes output() and errors() complete for the caller. A second wait()
    // finds nothing to join and returns the stored status.
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_feeder.joinable()) {
        m_feeder.join();
    }
    return m_status;
}

} // namespace tandril::test
