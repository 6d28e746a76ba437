// Inputs that are not regular files. A FIFO opened for reading blocks in open() until a
// writer comes, and a read of a pipe or a terminal blocks until bytes come: neither can be
// ended by Cancel. So every input is opened with O_NONBLOCK; a regular file is switched back
// to blocking reads, anything else is read only after poll() says so, polling in slices of
// kPollSliceMs and asking the stop check between them.
//
// A FIFO that no writer has opened since we opened it does not report a hang-up, so poll()
// waits for the first writer; once the last writer has gone it reports POLLHUP, and read()
// returns 0: the end of the input.
#include "stores/input_file.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril {

namespace {

constexpr int kPollSliceMs = 50;

std::atomic<bool> gInterrupted{false};

bool interrupted(const void*) { return gInterrupted.load(); }

} // namespace

void interruptInputWaits() { gInterrupted = true; }

StopCheck interruptStopCheck() { return {&interrupted, nullptr}; }

InputFile::~InputFile() { close(); }

bool InputFile::open(const char* path)
{
    close();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int saved = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    m_regular = S_ISREG(st.st_mode);
    if (m_regular) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    m_fd = fd;
    return true;
}

long InputFile::readSome(void* buffer, std::size_t size, StopCheck stop)
{
    for (;;) {
        if (!m_regular) {
            // Wait until bytes or the end are there, so that the read cannot block: a FIFO
            // without a writer so far, or standard input at a terminal, waits here, where a
            // stop request is seen.
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 0);
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                if (stop()) {
                    return kStopped;
                }
                ::poll(&p, 1, kPollSliceMs);
                continue;
            }
        }
        const ssize_t n = ::read(m_fd, buffer, size);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (stop()) {
                return kStopped;
            }
            continue;
        }
        return -1;
    }
}

bool InputFile::adopt(int fd)
{
    close();
    struct stat st
    {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int saved = fd >= 0 && S_ISDIR(st.st_mode) ? EISDIR : errno;
        if (fd >= 0) {
            ::close(fd);
        }
        errno = saved;
        return false;
    }
    // Its flags are shared with whoever handed it over (a shell's terminal): left as they
    // are, and readSome waits in poll instead.
    m_regular = S_ISREG(st.st_mode);
    m_fd = fd;
    return true;
}

void InputFile::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_regular = false;
}

bool readWholeInput(const char* path, std::string& out, std::size_t limit, StopCheck stop)
{
    out.clear();
    InputFile input;
    if (!input.open(path)) {
        return false;
    }
    char buffer[16384];
    for (;;) {
        const long n = input.readSome(buffer, sizeof buffer, stop);
        if (n == 0) {
            return true;
        }
        if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) {
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool isStreamInput(const char* path)
{
    struct stat st
    {
    };
    return ::stat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

} // namespace tandril
