// A value shared across threads that can be reached only while its mutex is held.
#pragma once

#include <mutex>
#include <utility>

namespace tandril {

// Holds a T and the mutex that guards it; the T is reachable only through lock(). Keep a
// holder for the shortest scope: never across a send to the UI thread, a box or a sleep.
template <class T> class LockGuarded
{
public:
    template <class... Args>
    explicit LockGuarded(Args&&... args) : m_value(std::forward<Args>(args)...)
    {
    }
    LockGuarded(const LockGuarded&) = delete;
    LockGuarded& operator=(const LockGuarded&) = delete;

    // The value, with the mutex held until the holder goes out of scope.
    class Holder
    {
    public:
        explicit Holder(LockGuarded& owner) : m_lock(owner.m_mutex), m_value(&owner.m_value) {}
        T* operator->() const { return m_value; }
        T& operator*() const { return *m_value; }

    private:
        std::lock_guard<std::mutex> m_lock;
        T* m_value;
    };

    // Waits for the mutex and hands out the value.
    Holder lock() { return Holder(*this); }

private:
    std::mutex m_mutex;
    T m_value;
};

} // namespace tandril
