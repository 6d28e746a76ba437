// File-system primitives of the profile engine. Every loop goes on after EINTR, so a signal
// never turns into a failed save. The advisory lock is flock(2) on the file itself: it
// follows the inode, so a copy that waited while another renamed a new file over the path
// opens the path again (up to kLockAttempts times) until it holds the lock on the file the
// path names.
#include "stores/profile_disk.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tandril::profile {
namespace {

// Bounds the reopening in openLocked: after 64 rounds in which the path no longer named the locked
// file, it gives up with EAGAIN.
constexpr int kLockAttempts = 64;

} // namespace

Fd openLocked(const std::string& path, bool exclusive, int* error, struct stat* st, bool* writable)
{
    // Only an exclusive open creates the file, so a shared open of a missing path fails with
    // ENOENT.
    const int flags = (exclusive ? O_RDWR | O_CREAT : writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        Fd fd(::open(path.c_str(), flags, 0666));
        bool rw = (flags & O_ACCMODE) == O_RDWR;
        // Only a shared open that asked for writing falls back to read-only. ENOENT is excluded
        // because a second open would not find the file either.
        if (!fd.valid() && rw && !exclusive && errno != ENOENT) {
            fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); // read-only to this process
            rw = false;
        }
        if (!fd.valid()) {
            *error = errno;
            return Fd();
        }
        if (writable) {
            *writable = rw;
        }
        int rc;
        do {
            rc = ::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH);
        } while (rc != 0 && errno == EINTR);
        struct stat a
        {
        };
        if (rc != 0 || ::fstat(fd.get(), &a) != 0) {
            *error = errno;
            return Fd();
        }
        struct stat b
        {
        };
        // The lock belongs to the inode opened, which may have been renamed over or unlinked
        // during the wait. On a mismatch fd closes at the end of the round, which drops the lock,
        // and the path is opened afresh.
        if (::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
            if (st) {
                *st = a;
            }
            return fd;
        }
    }
    *error = EAGAIN;
    return Fd();
}

bool relock(int fd, const std::string& path, bool exclusive, dev_t dev, ino_t ino, struct stat* st)
{
    int rc;
    do {
        rc = ::flock(fd, exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return false;
    }
    // The path's status is the locked file's once it names the same inode.
    struct stat b
    {
    };
    // The descriptor keeps the access it was opened with, so the path's present permissions are
    // asked again, for the effective user as an open would.
    const int access = exclusive ? R_OK | W_OK : R_OK;
    if (::stat(path.c_str(), &b) == 0 && b.st_dev == dev && b.st_ino == ino
        && ::faccessat(AT_FDCWD, path.c_str(), access, AT_EACCESS) == 0) {
        *st = b;
        return true;
    }
    (void)::flock(fd, LOCK_UN);
    return false;
}

bool readAt(int fd, char* out, std::size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 is the end of the file: fewer than n bytes were there, and out may already
        // be partly filled.
        if (got <= 0) {
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

bool writeAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Leaves the descriptor's own position alone, unlike writeAll.
bool writeAllAt(int fd, const char* p, std::size_t n, off_t at)
{
    while (n > 0) {
        const ssize_t put = ::pwrite(fd, p, n, at);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
        at += put;
    }
    return true;
}

void keepTail(std::string& tail, const char* p, std::size_t n)
{
    if (n >= kTailFingerprint) {
        tail.assign(p + n - kTailFingerprint, kTailFingerprint);
        return;
    }
    // A short piece joins what is kept and the excess goes from the front: 60 bytes kept plus 10
    // new make 70, so the oldest 6 are erased.
    tail.append(p, n);
    if (tail.size() > kTailFingerprint) {
        tail.erase(0, tail.size() - kTailFingerprint);
    }
}

Signature signatureOf(const struct stat& st)
{
    Signature s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
}

bool sameFile(const Signature& a, const struct stat& st)
{
    return a.exists && a.dev == st.st_dev && a.ino == st.st_ino;
}

// A signature whose exists is false matches no file, so it never counts as unchanged.
bool unchanged(const Signature& a, const struct stat& st)
{
    return sameFile(a, st) && a.size == st.st_size && a.mtime.tv_sec == st.st_mtim.tv_sec
           && a.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

Writer::Writer(int fd, std::string& buffer, std::size_t expected) : m_fd(fd), m_buffer(buffer)
{
    // Clearing keeps the capacity of earlier rewrites; the reserve below matters only when
    // expected exceeds it.
    m_buffer.clear();
    m_buffer.reserve(std::min(expected, kWriteBuffer));
}

void Writer::put(const char* p, std::size_t n)
{
    if (n == 0) {
        return;
    }
    m_total += n;
    m_last = p[n - 1];
    // Buffered bytes go out before a piece that would overflow the buffer, which also keeps the
    // order when that piece is written directly below.
    if (m_buffer.size() + n > kWriteBuffer) {
        flush();
    }
    if (n >= kWriteBuffer) {
        keepTail(m_tail, p, n);
        // After one failed write m_ok stays false and nothing more reaches the descriptor, while
        // the total and tail go on counting what was put.
        m_ok = m_ok && writeAll(m_fd, p, n);
        return;
    }
    m_buffer.append(p, n);
}

bool Writer::flush()
{
    if (!m_buffer.empty()) {
        keepTail(m_tail, m_buffer.data(), m_buffer.size());
        m_ok = m_ok && writeAll(m_fd, m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }
    return m_ok;
}

} // namespace tandril::profile
