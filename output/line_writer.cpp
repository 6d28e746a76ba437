// Header and result lines of the batch and probe output files.
//
// A line is built in a caller's buffer (seven fields of at most 599 characters, six
// delimiters) and handed to the OutputFile whole, so a line from the worker and one from the
// UI thread never interleave.
#include "output/line_writer.h"

#include <cstring>

namespace tandril {

namespace {

constexpr std::size_t kFieldTextMax = kFieldTextCapacity - 1; // longest text a field holds

constexpr const char* kLineEnd = "\r\n";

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
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

bool OutputFile::open(const char* path)
{
    std::lock_guard lock(m_mutex);
    if (m_file) {
        std::fclose(m_file);
    }
    m_failed = false;
    // Binary: the line ends are written as CR LF explicitly.
    m_file = std::fopen(path, "wb");
    return m_file != nullptr;
}

void OutputFile::writeLine(const char* text, std::size_t length)
{
    std::lock_guard lock(m_mutex);
    if (!m_file) {
        return;
    }
    if (std::fwrite(text, 1, length, m_file) != length
        || std::fwrite(kLineEnd, 1, 2, m_file) != 2) {
        m_failed = true;
    }
}

bool OutputFile::close()
{
    std::lock_guard lock(m_mutex);
    if (!m_file) {
        return !m_failed;
    }
    if (std::fflush(m_file) != 0 || std::ferror(m_file)) {
        m_failed = true;
    }
    if (std::fclose(m_file) != 0) {
        m_failed = true;
    }
    m_file = nullptr;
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
    return m_file != nullptr;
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
