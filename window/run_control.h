// The run flags, the run buffers and the worker thread of the one operation that may run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace tandril {

class DialogHost;
class WindowSystem;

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
    std::int64_t runStartTime = 0; // UI thread only

    // Buffers a start fills for its worker.
    char lookupText[kLookupTextCapacity] = {};
    char inputPath[kPathCapacity] = {};
    char outputPath[kPathCapacity] = {};
    char rangeStartText[kRangeTextCapacity] = {};
    char rangeEndText[kRangeTextCapacity] = {};
};

RunControl& runControl();

// The main window; workers and completions report to it.
DialogHost* mainWindow();
void setMainWindow(DialogHost* window);

// The window system for owner-less boxes and top-level dialogs.
WindowSystem* windowSystem();
void setWindowSystem(WindowSystem* system);

// Starts the operation's worker thread; first joins the previous worker (it is past its
// last act once ready was set again).
void startWorker(std::function<void()> body);
// Joins the last worker, if any (shutdown, tests).
void joinWorker();

// Restores every flag and buffer to the process-start state (tests).
void resetRunControl();

} // namespace tandril
