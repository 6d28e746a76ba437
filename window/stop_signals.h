// The signals that stop the program, taken alike by the terminal and the window: SIGINT,
// SIGTERM and SIGHUP (the terminal closed) go to one handler, except a signal that was
// ignored when the program started (nohup, a script's background job: whoever started it
// chose that it keeps running). SIGPIPE is ignored meanwhile: when the reader of the output
// leaves, the write fails and the run ends tidily (work files removed, answers cached)
// instead of the program dying where it stands.
#pragma once

#include <csignal>

namespace tandril {

class StopSignalHandlers
{
public:
    explicit StopSignalHandlers(void (*handler)(int));
    ~StopSignalHandlers(); // what was found is put back
    StopSignalHandlers(const StopSignalHandlers&) = delete;
    StopSignalHandlers& operator=(const StopSignalHandlers&) = delete;

    // SIGPIPE was at its default and not blocked: a write nobody reads would have ended
    // the program by it.
    bool brokenPipeWouldEnd() const { return m_pipeDefault; }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    static constexpr int kCount = sizeof kSignals / sizeof kSignals[0];
    struct sigaction m_old[kCount] = {};
    bool m_taken[kCount] = {};
    bool m_pipeDefault = false;
};

// The end of a program whose output's reader left, once it has tidied up: SIGPIPE at its
// default, raised, so that whoever waits sees what any program of a pipeline gives there
// (status 141 in a shell). Returns only when the signal could not end it.
void endByBrokenPipe();

} // namespace tandril
