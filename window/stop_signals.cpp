/*
 * Installs signal handling for an object's lifetime, remembering each replaced action so that the
 * destructor restores just those. Ending by SIGPIPE is a separate last step that needs no such
 * object.
 */
#include "window/stop_signals.h"

#include <cstdio>

namespace tandril {

StopSignalHandlers::StopSignalHandlers(void (*handler)(int))
{
    // Given a null set, the call changes nothing and just reads this thread's mask.
    sigset_t blocked;
    sigemptyset(&blocked);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int i = 0; i < kCount; ++i) {
        struct sigaction found = {};
        // Skipped signals keep m_taken false, so the destructor leaves them alone.
        if (::sigaction(kSignals[i], nullptr, &found) != 0 || found.sa_handler == SIG_IGN) {
            continue;
        }
        if (kSignals[i] == SIGPIPE) {
            m_pipeDefault = found.sa_handler == SIG_DFL && !sigismember(&blocked, SIGPIPE);
        }
        struct sigaction action = {};
        action.sa_handler = kSignals[i] == SIGPIPE ? SIG_IGN : handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        m_taken[i] = ::sigaction(kSignals[i], &action, &m_old[i]) == 0;
    }
}

StopSignalHandlers::~StopSignalHandlers()
{
    for (int i = 0; i < kCount; ++i) {
        if (m_taken[i]) {
            ::sigaction(kSignals[i], &m_old[i], nullptr);
        }
    }
}

void endByBrokenPipe()
{
    // Death by a signal skips the flush at exit.
    std::fflush(nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // While blocked, a raised SIGPIPE would only stay pending.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
}

} // namespace tandril
