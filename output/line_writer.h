// The header and result lines of batch and probe output files.
#pragma once

#include "output/output_options.h"
#include "window/lock_guarded.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>

namespace tandril {

// An output file shared by the worker and the UI thread: each line reaches it whole.
// Write errors are remembered so the run can report them.
class OutputFile
{
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates or truncates the file ("w").
    bool open(const char* path);
    // Writes one whole line (text followed by CR LF) under the file's lock.
    void writeLine(const char* text, std::size_t length);
    // Flushes and closes; false if any write, the flush or the close failed.
    bool close();
    // A write failed since the file was opened.
    bool failed() const;
    bool isOpen() const;

private:
    struct State
    {
        std::FILE* file = nullptr;
        bool failed = false;
    };
    LockGuarded<State> m_state;
};

// A field text holds at most kFieldTextCapacity - 1 characters; longer texts are cut there.
inline constexpr std::size_t kFieldTextCapacity = 600;
// Worst case: seven fields and the six delimiters between positions 1 to 7, and the NUL.
inline constexpr std::size_t kLineCapacity =
    kFieldCount * (kFieldTextCapacity - 1) + (kFieldCount - 1) + 1;

// The seven texts of one item: FieldKind k (1..7) is entry k-1; a null entry writes nothing.
using FieldTexts = std::array<const char*, kFieldCount>;

// Lays the texts out in the set's order with its delimiter into line (kLineCapacity bytes,
// NUL-terminated); a position whose kind is None or unknown writes neither text nor
// delimiter, positions 1 to 6 are followed by the delimiter. Returns the line's length.
std::size_t formatLine(const OutputOptions& options, const FieldTexts& texts, char* line);
// The set names the field kind at one of its positions.
bool hasField(const OutputOptions& options, FieldKind kind);
// The header line: each position's key in place of its text. A null file writes nothing.
void writeHeaderLine(OutputFile* file, OutputOptions options);
// The labels of source from the last to the first, each in its own character order, cut
// to capacity - 1 characters; destination is zero-filled first.
void reverseLabelOrder(const char* source, char* destination, std::size_t capacity);

} // namespace tandril
