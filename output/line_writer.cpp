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
    if (state->file) {
        std::fclose(state->file);
        state->file = nullptr;
    }
}

bool OutputFile::open(const char* path)
{
    auto state = m_state.lock();
    if (state->file) {
        std::fclose(state->file);
    }
    state->failed = false;
    // Binary: the line ends are written as CR LF explicitly.
    state->file = std::fopen(path, "wb");
    return state->file != nullptr;
}

void OutputFile::writeLine(const char* text, std::size_t length)
{
    auto state = m_state.lock();
    if (!state->file) {
        return;
    }
    if (std::fwrite(text, 1, length, state->file) != length
        || std::fwrite(kLineEnd, 1, 2, state->file) != 2) {
        state->failed = true;
    }
}

bool OutputFile::close()
{
    auto state = m_state.lock();
    if (!state->file) {
        return !state->failed;
    }
    if (std::fflush(state->file) != 0 || std::ferror(state->file)) {
        state->failed = true;
    }
    if (std::fclose(state->file) != 0) {
        state->failed = true;
    }
    state->file = nullptr;
    return !state->failed;
}

bool OutputFile::failed() const { return m_state.lock()->failed; }

bool OutputFile::isOpen() const { return m_state.lock()->file != nullptr; }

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
