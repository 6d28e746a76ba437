// Header and result lines of the batch and probe output files.
//
// A line is built in a stack buffer (seven fields of at most 599 characters, six delimiters)
// and handed to the OutputFile whole, so a line from the worker and one from the UI thread
// never interleave. The file's lock covers only the write: the status controls 151 to 153 are
// refreshed afterwards, because from a worker that refresh waits for the UI thread, which may
// itself be writing a line.
#include "output/line_writer.h"

#include "address/address.h"
#include "engine/task_table.h"
#include "shell/dialog_host.h"
#include "shell/status_display.h"

#include <cstring>

namespace tandril {

namespace {

constexpr std::size_t kFieldTextMax = kNameCapacity - 1; // longest text a field holds
// Worst case: seven fields and the six delimiters between positions 1 to 7.
constexpr std::size_t kLineCapacity = kFieldCount * kFieldTextMax + (kFieldCount - 1) + 1;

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

bool hasField(const OutputOptions& options, std::int32_t kind)
{
    for (std::int32_t field : options.fields) {
        if (field == kind) {
            return true;
        }
    }
    return false;
}

} // namespace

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

void writeResultLine(int slot)
{
    if (slot < 0 || slot >= taskSlotCount) {
        return;
    }
    LookupTask& t = task(slot);
    // A set index outside the three sets is a caller's fault; the defaults keep it harmless.
    const OutputOptions options =
        t.optionSet >= 0 && t.optionSet < 3 ? outputOptionSets[t.optionSet] : OutputOptions{};

    if (options.verifyResultValidity && !options.includeInvalidResults
        && std::strcmp(t.statusText, "OK") != 0) {
        return;
    }

    if (t.outputFile) {
        reverseLabelOrder(t.hostName, t.reverseOrderName, sizeof t.reverseOrderName);
        if (options.fixedLengthOutput && hasField(options, DecimalAddress)) {
            padAddressText(t.addressText, sizeof t.addressText);
        }
        char line[kLineCapacity];
        const std::size_t length = buildLine(options, line, [&t](std::int32_t kind) {
            return static_cast<const char*>(t.fieldTexts[kind - 1]);
        });
        t.outputFile->writeLine(line, length);
    }

    if (DialogHost* window = t.window) {
        window->setText(kIdLastAddress, t.addressText);
        window->setText(kIdLastHostName, t.hostName);
        char count[24];
        std::snprintf(count, sizeof count, "%ld", static_cast<long>(completedCount.load()));
        window->setText(kIdCompletedCount, count);
    }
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
