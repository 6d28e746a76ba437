// The injectable clock for calendar time, the fixed pauses and the bounded waits, so that
// unit tests need not sleep. The program's state holds the one every part uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tandril {

class Clock
{
public:
    virtual ~Clock() = default;
    // Calendar seconds, as time() gives them.
    virtual std::int64_t now() = 0;
    // A fixed pause of the given milliseconds (cache reset 2200, after DONE 1200).
    virtual void sleepMs(int milliseconds) = 0;
    // How long a bounded wait of the given milliseconds really blocks (a wait that a
    // release or completion may end early). A test clock shortens it.
    virtual std::chrono::milliseconds waitBound(int milliseconds) = 0;
};

// The real clock.
class SystemClock final : public Clock
{
public:
    std::int64_t now() override;
    void sleepMs(int milliseconds) override;
    std::chrono::milliseconds waitBound(int milliseconds) override;
};

// A clock for tests: now() is set by hand, pauses advance it instead of sleeping.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(std::int64_t start = 1'700'000'000) : m_now(start) {}
    std::int64_t now() override;
    void sleepMs(int milliseconds) override;
    std::chrono::milliseconds waitBound(int milliseconds) override;
    void set(std::int64_t seconds);
    void advance(std::int64_t seconds);
    // Total milliseconds of fixed pauses requested so far.
    std::int64_t pausedMs() const;

private:
    std::atomic<std::int64_t> m_now;
    std::atomic<std::int64_t> m_pausedMs{0};
};

} // namespace tandril
