// Header and result lines of the batch and probe output files.
//
// A line is built in a caller's buffer (seven fields of at most 599 characters, six
// delimiters) and handed to the OutputFile whole, so a line from the worker and one from the
// UI thread never interleave.
#include "output/line_writer.h"

#include "output/json_line.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril {

namespace {

constexpr std::size_t kFieldTextMax = kFieldTextCapacity - 1; // longest text a field holds

// Room for the lines waiting to be written, each ended by CR LF: a flush leaves at least one
// whole line of the largest size room, delimited or JSON.
constexpr std::size_t kBufferBytes =
    OutputFile::kFlushAt + std::max(kLineCapacity, kJsonLineCapacity) + 2;

// Builds a line of the layout: a position whose kind is None or outside 1..7 writes neither
// text nor delimiter; positions 1 to 6 are followed by the delimiter.
template <typename TextOf>
std::size_t buildLine(const OutputOptions& options, char* line, TextOf textOf)
{
    const char delimiter = delimiterOf(options);
    std::size_t length = 0;
    for (int position = 0; position < kFieldCount; ++position) {
        const auto kind = static_cast<std::int32_t>(options.fields[position]);
        if (kind < static_cast<std::int32_t>(FieldKind::HexAddress)
            || kind > static_cast<std::int32_t>(FieldKind::Count)) {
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

bool hasField(const OutputOptions& options, FieldKind kind)
{
    for (FieldKind field : options.fields) {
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
    auto state = m_state.lock();
    if (state->fd >= 0) {
        flush(*state);
        ::close(state->fd);
        state->fd = -1;
    }
}

void OutputFile::startOver(State& state, LineEnd lineEnd, int fd)
{
    const int openError = errno; // the caller reports why fd could not be opened
    if (state.fd >= 0) {
        flush(state);
        ::close(state.fd);
    }
    state.failed = false;
    state.error = 0;
    state.lineEnd = lineEnd;
    state.used = 0;
    state.whole = 0;
    state.fd = fd;
    state.seekable = false;
    state.lineByLine = fd >= 0 && ::isatty(fd) == 1;
    if (fd >= 0 && !state.buffer) {
        state.buffer.reset(new char[kBufferBytes]);
    }
    errno = openError;
}

// Opened without waiting for a reader (a FIFO), then written blocking.
int OutputFile::openWriting(const char* path, int flags)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | flags, 0666);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

bool OutputFile::open(const char* path, LineEnd lineEnd)
{
    auto state = m_state.lock();
    startOver(*state, lineEnd, openWriting(path, O_TRUNC));
    publish(*state);
    if (state->fd < 0) {
        return false;
    }
    struct stat st
    {
    };
    state->seekable = ::fstat(state->fd, &st) == 0 && S_ISREG(st.st_mode);
    return true;
}

bool OutputFile::openToResume(const char* path, long long keepBytes, LineEnd lineEnd)
{
    auto state = m_state.lock();
    startOver(*state, lineEnd, openWriting(path, 0));
    publish(*state);
    if (state->fd < 0) {
        return false;
    }
    struct stat st
    {
    };
    state->seekable = ::fstat(state->fd, &st) == 0 && S_ISREG(st.st_mode);
    int err = 0;
    if (!state->seekable) {
        err = EINVAL; // only a file can be gone on with
    } else {
        while (::ftruncate(state->fd, keepBytes) != 0) {
            if (errno != EINTR) {
                err = errno;
                break;
            }
        }
        if (err == 0 && ::lseek(state->fd, keepBytes, SEEK_SET) < 0) {
            err = errno;
        }
    }
    if (err != 0) {
        ::close(state->fd);
        state->fd = -1;
        errno = err;
        return false;
    }
    state->whole = keepBytes;
    return true;
}

bool OutputFile::adopt(int fd, LineEnd lineEnd)
{
    auto state = m_state.lock();
    // A pipe or a terminal: what was written cannot be taken back (not seekable).
    startOver(*state, lineEnd, fd);
    publish(*state);
    return fd >= 0;
}

void OutputFile::writeLine(const char* text, std::size_t length)
{
    auto state = m_state.lock();
    if (state->fd < 0 || state->failed) {
        return; // after a failure the file keeps the lines before it, and no later ones
    }
    if (state->used + length + 2 > kBufferBytes) {
        flush(*state);
    }
    if (length + 2 > kBufferBytes) {
        state->failed = true; // longer than any line the formatter builds
        publish(*state);
        return;
    }
    char* end = state->buffer.get() + state->used;
    std::memcpy(end, text, length);
    std::size_t endLength = 0;
    if (state->lineEnd == LineEnd::CrLf) {
        end[length + endLength++] = '\r';
    }
    end[length + endLength++] = '\n';
    state->used += length + endLength;
    if (state->used >= kFlushAt || state->lineByLine) {
        flush(*state);
    }
    publish(*state);
}

// Hands the buffered lines to the file. A write that stops part-way leaves a cut line at
// the end: the file is cut back to its whole lines and the failure remembered.
void OutputFile::flush(State& state)
{
    if (state.fd < 0 || state.used == 0) {
        return;
    }
    const char* const start = state.buffer.get();
    const char* p = start;
    std::size_t left = state.used;
    state.used = 0;
    if (state.failed) {
        return;
    }
    while (left > 0) {
        const ssize_t n = ::write(state.fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            state.failed = true;
            state.error = n < 0 ? errno : 0;
            // Keep the lines that arrived whole; the one cut short is taken back.
            const char* end = p;
            while (end > start && end[-1] != '\n') {
                --end;
            }
            if (state.seekable && end != p) {
                const long long whole = state.whole + (end - start);
                while (::ftruncate(state.fd, whole) != 0 && errno == EINTR) {
                }
                ::lseek(state.fd, whole, SEEK_SET);
            }
            state.whole += end - start;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    state.whole += p - start;
}

bool OutputFile::close()
{
    auto state = m_state.lock();
    if (state->fd < 0) {
        return !state->failed;
    }
    flush(*state);
    if (::close(state->fd) != 0 && !state->failed) {
        state->failed = true;
        state->error = errno;
    }
    state->fd = -1;
    publish(*state);
    return !state->failed;
}

bool OutputFile::failed() const { return m_failed.load(std::memory_order_acquire); }

int OutputFile::error() const { return m_state.lock()->error; }

bool OutputFile::isOpen() const { return m_state.lock()->fd >= 0; }

void writeHeaderLine(OutputFile* file, OutputOptions options)
{
    if (!file) {
        return;
    }
    char line[kLineCapacity];
    const std::size_t length = formatHeaderLine(options, line);
    file->writeLine(line, length);
}

std::size_t formatHeaderLine(const OutputOptions& options, char* line)
{
    return buildLine(options, line, [](std::int32_t kind) { return fieldKindKeys[kind]; });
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
