// The header and result lines of batch and probe output files.
#pragma once

#include "output/output_options.h"
#include "window/lock_guarded.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace tandril {

// How the lines of an output end: CR LF in files, as they always did; LF on standard output
// and on request.
enum class LineEnd { CrLf, Lf };

// An output file shared by the worker and the UI thread: each line reaches it whole, and the
// file only ever holds whole lines. Lines are gathered in a buffer and written in whole-line
// pieces; a write that fails part-way (a full disk, a size limit) is cut back to the last
// whole line. Write errors are remembered so the run can report them.
class OutputFile
{
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates or truncates the file ("w"). A FIFO without a reader is refused at once
    // rather than waited for.
    bool open(const char* path, LineEnd lineEnd = LineEnd::CrLf);
    // Opens the file to go on after its first keepBytes bytes (its whole lines), creating it
    // when missing: what follows them (a line cut short) is cut off and the lines written
    // from now on are appended.
    bool openToResume(const char* path, long long keepBytes, LineEnd lineEnd = LineEnd::CrLf);
    // Writes to an open descriptor (standard output), which it takes over and closes.
    bool adopt(int fd, LineEnd lineEnd);
    // Writes one whole line (text followed by the line end) under the file's lock.
    void writeLine(const char* text, std::size_t length);
    // Writes what is buffered and closes; false if any write or the close failed.
    bool close();
    // A write failed since the file was opened.
    bool failed() const;
    // The errno of the first failed write or close, 0 when none told why.
    int error() const;
    bool isOpen() const;

    // The file's items are JSON lines (one object a line, no header) rather than delimited
    // lines; set by the run before its first line.
    void setJsonLines(bool on) { m_jsonLines.store(on, std::memory_order_relaxed); }
    bool jsonLines() const { return m_jsonLines.load(std::memory_order_relaxed); }

    // Lines are handed to the file once this many bytes are waiting; to a terminal, each
    // line as it comes.
    static constexpr std::size_t kFlushAt = 4096;

private:
    struct State
    {
        int fd = -1;
        bool seekable = false;
        std::unique_ptr<char[]> buffer;
        std::size_t used = 0;
        long long whole = 0; // bytes of whole lines in the file
        bool failed = false;
        int error = 0;
        bool lineByLine = false; // a terminal: each line handed over at once, as stdio does
        LineEnd lineEnd = LineEnd::CrLf;
    };
    static void flush(State& state);
    // The file in use flushed and closed, the state begun afresh on fd (-1: none).
    static void startOver(State& state, LineEnd lineEnd, int fd);
    static int openWriting(const char* path, int flags);
    // state.failed as the last locked step left it: asked after every line, read unlocked.
    void publish(const State& state) { m_failed.store(state.failed, std::memory_order_release); }
    LockGuarded<State> m_state;
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_jsonLines{false};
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
// The header line's text into line (kLineCapacity bytes, NUL-terminated); its length.
std::size_t formatHeaderLine(const OutputOptions& options, char* line);
// The labels of source from the last to the first, each in its own character order, cut
// to capacity - 1 characters; destination is zero-filled first.
void reverseLabelOrder(const char* source, char* destination, std::size_t capacity);

} // namespace tandril
