// The header and result lines of batch and probe output files.
#pragma once

#include "output/output_options.h"

#include <cstddef>
#include <cstdio>
#include <mutex>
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
    bool failed() const;
    bool isOpen() const;

private:
    mutable std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    bool m_failed = false;
};

void writeHeaderLine(OutputFile* file, OutputOptions options);
// Writes the slot's line (subject to the drop rule) and refreshes controls 151 to 153.
void writeResultLine(int slot);
void reverseLabelOrder(const char* source, char* destination, std::size_t capacity);

} // namespace tandril
