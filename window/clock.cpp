#include "window/clock.h"

#include <ctime>
#include <thread>

namespace tandril {

std::int64_t SystemClock::now() { return static_cast<std::int64_t>(std::time(nullptr)); }

void SystemClock::sleepMs(int milliseconds)
{
    if (milliseconds > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

std::chrono::milliseconds SystemClock::waitBound(int milliseconds)
{
    return std::chrono::milliseconds(milliseconds);
}

std::int64_t ManualClock::now() { return m_now.load(); }

void ManualClock::sleepMs(int milliseconds) { m_pausedMs += milliseconds; }

std::chrono::milliseconds ManualClock::waitBound(int milliseconds)
{
    // Keep bounded waits real but short: a wake-up still ends them early, and a test that
    // forgot one finishes quickly instead of hanging.
    return std::chrono::milliseconds(milliseconds > 5 ? 5 : milliseconds);
}

void ManualClock::set(std::int64_t seconds) { m_now = seconds; }

void ManualClock::advance(std::int64_t seconds) { m_now += seconds; }

std::int64_t ManualClock::pausedMs() const { return m_pausedMs.load(); }

} // namespace tandril
