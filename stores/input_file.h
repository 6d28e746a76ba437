// Input files that may be named pipes or character devices as well as regular files: opened
// without waiting for a writer, and read with waits that a stop request ends.
#pragma once

#include <cstddef>
#include <string>

namespace tandril {

// A check made at every wait: true ends it.
struct StopCheck
{
    bool (*stopped)(const void* context) = nullptr;
    const void* context = nullptr;
    bool operator()() const { return stopped != nullptr && stopped(context); }
};

// A signal asked the program to stop: every later wait for input ends (the console's signal
// watcher calls it; nothing clears it).
void interruptInputWaits();
// True once interruptInputWaits was called: the check for waits outside a run.
StopCheck interruptStopCheck();

class InputFile
{
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens path for reading. A FIFO opens at once even without a writer; a regular file is
    // then read as usual, anything else waits for its bytes in readSome. False when it cannot
    // be opened or is a directory (errno tells why).
    bool open(const char* path);
    // Takes over an open descriptor (a duplicate of standard input) and closes it later.
    // False, with errno set, when it is not open or is a directory.
    bool adopt(int fd);
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // A regular file: its size is known.
    bool sizeKnown() const { return m_regular; }
    // Up to size bytes: the count read, 0 at the end (a FIFO: every writer has gone after
    // one came), -1 on a read error, kStopped when stop said so while nothing had come.
    long readSome(void* buffer, std::size_t size, StopCheck stop);
    void close();

    static constexpr long kStopped = -2;

private:
    int m_fd = -1;
    bool m_regular = false;
};

// The whole content of an input (at most limit bytes), read as readSome reads it. False on
// an error, a stop or a longer content.
bool readWholeInput(const char* path, std::string& out, std::size_t limit, StopCheck stop);

// True when path names a FIFO or a character device (followed through links).
bool isStreamInput(const char* path);

} // namespace tandril
