// What the window and the worker of the one operation that may run share: the run flags, and
// the worker thread itself. The texts a start hands its worker are copied into the worker's
// own inputs when it starts; these are their capacities.
#pragma once

#include "window/lock_guarded.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tandril {

class DialogHost;

inline constexpr int kLookupTextCapacity = 600;
inline constexpr int kPathCapacity = 800;
inline constexpr int kRangeTextCapacity = 500;

struct RunControl
{
    // Flags: single words handed over by order.
    std::atomic<int> ready{1};
    std::atomic<int> cancelRequested{0};
    std::atomic<int> running{0};
    std::atomic<int> spinnerActive{0};
    std::atomic<int> forwardMode{0};
    // Cancel presses that showed "CANCELING": one in the pause after a run's last words
    // overwrote them, and the run puts them back.
    std::atomic<unsigned> cancelsShown{0};
    std::int64_t runStartTime = 0; // UI thread only
    // The main window while it is open; a Cancel from outside the window (a signal) is
    // posted to it.
    std::atomic<DialogHost*> mainWindow{nullptr};
};

// The thread of the running operation. A start joins the previous worker first; the
// destructor joins the last one.
class WorkerThread
{
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    ~WorkerThread();

    // Runs body on a new thread, after joining the previous worker (it is past its last act
    // once ready was set again).
    void start(std::function<void()> body);
    // Joins every worker started so far (shutdown, tests).
    void join();

private:
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    struct Workers
    {
        Worker current;
        std::vector<Worker> setAside; // started earlier and not yet past their end
    };
    LockGuarded<Workers> m_workers;
};

} // namespace tandril
