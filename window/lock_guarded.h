// Data shared across threads, reachable only through a holder of its lock. lock() returns
// the holder; the lock is released when the holder goes out of scope. Hold it for the
// shortest scope: never across a send to the UI thread, a message box, a pause or a wait
// other than the holder's own condition waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace tandril {

template <typename T> class LockGuarded
{
public:
    template <typename Value> class Holder
    {
    public:
        Value* operator->() const { return m_value; }
        Value& operator*() const { return *m_value; }

        // Releases the lock until changed is notified and done() holds, then holds it again.
        template <typename Done> void wait(std::condition_variable& changed, Done done)
        {
            changed.wait(m_lock, done);
        }
        // As wait, for at most bound; false when the bound passed with done() still false.
        template <typename Rep, typename Period, typename Done>
        bool waitFor(std::condition_variable& changed,
                     std::chrono::duration<Rep, Period> bound,
                     Done done)
        {
            return changed.wait_for(m_lock, bound, done);
        }

    private:
        friend class LockGuarded;
        Holder(std::mutex& mutex, Value& value) : m_lock(mutex), m_value(&value) {}

        std::unique_lock<std::mutex> m_lock;
        Value* m_value;
    };

    template <typename... Args>
    explicit LockGuarded(Args&&... args) : m_value(std::forward<Args>(args)...)
    {
    }
    LockGuarded(const LockGuarded&) = delete;
    LockGuarded& operator=(const LockGuarded&) = delete;

    // Blocks until the lock is free; the value is reachable through the holder.
    Holder<T> lock() { return Holder<T>(m_mutex, m_value); }
    Holder<const T> lock() const { return Holder<const T>(m_mutex, m_value); }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

} // namespace tandril
