// What the profile engine needs of the file system: descriptors, the advisory lock on the
// file a path names, whole reads and writes, a file's signature, and a buffered writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tandril::profile {

// The bytes at a file's end kept to recognise it when it has only grown since.
inline constexpr std::size_t kTailFingerprint = 64;
// Bytes a rewrite or an append gathers before each write.
inline constexpr std::size_t kWriteBuffer = 1 << 20;

// A file descriptor, closed when the owner goes.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes the descriptor held and holds fd instead.
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// The file at path, opened and advisory-locked (exclusive: read-write, created if missing;
// else shared, read-only), and still the file the path names once the lock is held (another
// copy may rename a new file into place while this one waits). Invalid on failure, with the
// reason in *error. st, when given, receives the locked file's status. writable, when given
// with a shared lock, asks for a descriptor open for writing too where the file allows it (a
// flush may lock it again, and the open answers whether this process may write the file);
// *writable tells whether it is.
Fd openLocked(const std::string& path,
              bool exclusive,
              int* error,
              struct stat* st = nullptr,
              bool* writable = nullptr);
// Locks fd, a descriptor of the file last synced (device dev, inode ino), as openLocked would
// lock a new one, when path still names that file and this process may open it as openLocked
// does: an open, an fstat and a close spared. *st receives the file's status. False, with fd
// unlocked, otherwise.
bool relock(int fd, const std::string& path, bool exclusive, dev_t dev, ino_t ino, struct stat* st);

// Reads exactly n bytes at offset at. False on an error or a short file.
bool readAt(int fd, char* out, std::size_t n, off_t at);
// Writes all n bytes at the descriptor's position. False on an error.
bool writeAll(int fd, const char* p, std::size_t n);
// Writes all n bytes at offset at. False on an error.
bool writeAllAt(int fd, const char* p, std::size_t n, off_t at);

// Keeps in tail the last kTailFingerprint bytes of everything passed to it in turn.
void keepTail(std::string& tail, const char* p, std::size_t n);

// What identifies a file's contents as last synced: the inode and its size and
// modification time.
struct Signature
{
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
};

Signature signatureOf(const struct stat& st);
// The signature names the same inode.
bool sameFile(const Signature& a, const struct stat& st);
// The same inode with the same size and modification time.
bool unchanged(const Signature& a, const struct stat& st);

// Buffered output of a rewrite that remembers the last bytes written (the next sync's
// fingerprint).
class Writer
{
public:
    // buffer: the owner's, kept from one rewrite to the next (so a flush that rewrites a
    // file allocates no buffer again); emptied here. expected: about how many bytes will be
    // put; the buffer holds at most kWriteBuffer of them, so a small file's rewrite never
    // asks for a megabyte.
    Writer(int fd, std::string& buffer, std::size_t expected);
    void put(const char* p, std::size_t n);
    void put(std::string_view s) { put(s.data(), s.size()); }
    // Writes what is buffered; false if any write failed so far.
    bool flush();
    // Bytes put so far.
    std::size_t total() const { return m_total; }
    // The last byte put ('\n' before the first).
    char last() const { return m_last; }
    // The last bytes written; complete after flush().
    const std::string& tail() const { return m_tail; }

private:
    int m_fd;
    std::string& m_buffer;
    std::string m_tail;
    std::size_t m_total = 0;
    char m_last = '\n';
    bool m_ok = true;
};

} // namespace tandril::profile
