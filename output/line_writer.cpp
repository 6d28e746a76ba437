// Header and result lines of the batch and probe output files.
//
// A line is built in a caller's buffer (seven fields of at most 599 characters, six
// delimiters) and handed to the OutputFile whole, so a line from the worker and one from the
// UI thread never interleave.
#include "output/line_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril {

namespace {

constexpr std::size_t kFieldTextMax = kFieldTextCapacity - 1; // longest text a field holds

constexpr const char* kLineEnd = "\r\n";
// Room for the lines waiting to be written: a flush leaves at least one whole line of the
// largest size room.
constexpr std::size_t kBufferBytes = OutputFile::kFlushAt + kLineCapacity + 2;

// Builds a line of the layout: a position whose kind is None or outside 1..7 writes neither
// text nor delimiter; positions 1 to 6 are followed by the delimiter.
template <typename TextOf>
std::size_t buildLine(const OutputOptions& options, char* line, TextOf textOf)
{
    const char delimiter = delimiterOf(options);
    std::size_t length = 0;
    for (int position = 0; position < kFieldCount; ++position) {
        const std::int32_t kind = options.fields[position];
        if (kind < HexAddress || kind > Count) {
            continue;
        }
        const char* text = textOf(kind);
        if (text) {
            const std::size_t n = strnlen(text, kFieldTextMax);
            std::memcpy(line + length, text, n);
            length += n;
        }
        if (position < kFieldCount - 1) {
            line[length++] = delimiter;
        }
    }
    line[length] = '\0';
    return length;
}

} // namespace

bool hasField(const OutputOptions& options, std::int32_t kind)
{
    for (std::int32_t field : options.fields) {
        if (field == kind) {
            return true;
        }
    }
    return false;
}

std::size_t formatLine(const OutputOptions& options, const FieldTexts& texts, char* line)
{
    return buildLine(options, line, [&texts](std::int32_t kind) { return texts[kind - 1]; });
}

OutputFile::~OutputFile()
{
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) {
        flushLocked();
        ::close(m_fd);
        m_fd = -1;
    }
}

bool OutputFile::open(const char* path)
{
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) {
        flushLocked();
        ::close(m_fd);
    }
    m_failed = false;
    m_used = 0;
    m_whole = 0;
    m_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (m_fd < 0) {
        return false;
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    struct stat st
    {
    };
    m_seekable = ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!m_buffer) {
        m_buffer.reset(new char[kBufferBytes]);
    }
    return true;
}

void OutputFile::writeLine(const char* text, std::size_t length)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0 || m_failed) {
        return; // after a failure the file keeps the lines before it, and no later ones
    }
    if (m_used + length + 2 > kBufferBytes) {
        flushLocked();
    }
    if (length + 2 > kBufferBytes) {
        m_failed = true; // longer than any line the formatter builds
        return;
    }
    std::memcpy(m_buffer.get() + m_used, text, length);
    std::memcpy(m_buffer.get() + m_used + length, kLineEnd, 2);
    m_used += length + 2;
    if (m_used >= kFlushAt) {
        flushLocked();
    }
}

// Hands the buffered lines to the file. A write that stops part-way leaves a cut line at
// the end: the file is cut back to its whole lines and the failure remembered.
void OutputFile::flushLocked()
{
    if (m_fd < 0 || m_used == 0) {
        return;
    }
    const char* const start = m_buffer.get();
    const char* p = start;
    std::size_t left = m_used;
    m_used = 0;
    if (m_failed) {
        return;
    }
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_failed = true;
            // Keep the lines that arrived whole; the one cut short is taken back.
            const char* end = p;
            while (end > start && end[-1] != '\n') {
                --end;
            }
            if (m_seekable && end != p) {
                const long long whole = m_whole + (end - start);
                while (::ftruncate(m_fd, whole) != 0 && errno == EINTR) {
                }
                ::lseek(m_fd, whole, SEEK_SET);
            }
            m_whole += end - start;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    m_whole += p - start;
}

bool OutputFile::close()
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0) {
        return !m_failed;
    }
    flushLocked();
    if (::close(m_fd) != 0) {
        m_failed = true;
    }
    m_fd = -1;
    return !m_failed;
}

bool OutputFile::failed() const
{
    std::lock_guard lock(m_mutex);
    return m_failed;
}

bool OutputFile::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

void writeHeaderLine(OutputFile* file, OutputOptions options)
{
    if (!file) {
        return;
    }
    char line[kLineCapacity];
    const std::size_t length =
        buildLine(options, line, [](std::int32_t kind) { return fieldKindKeys[kind]; });
    file->writeLine(line, length);
}

void reverseLabelOrder(const char* source, char* destination, std::size_t capacity)
{
    if (!destination || capacity == 0) {
        return;
    }
    std::memset(destination, 0, capacity);
    if (!source) {
        return;
    }
    const std::size_t limit = capacity - 1;
    std::size_t length = 0;
    auto append = [&](const char* from, std::size_t n) {
        const std::size_t room = limit - length;
        if (n > room) {
            n = room;
        }
        std::memcpy(destination + length, from, n);
        length += n;
    };

    // Labels from the last to the first, each in its own character order; the number of
    // dots stays the same, so empty labels (a trailing dot, two dots) stay empty.
    std::size_t end = std::strlen(source);
    for (std::size_t i = end; i-- > 0;) {
        if (source[i] == '.') {
            append(source + i + 1, end - i - 1);
            append(".", 1);
            end = i;
        }
    }
    append(source, end);
}

} // namespace tandril
