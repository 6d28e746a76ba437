/*
 * Keeps the process-wide run state, the window pointers and the handle of the worker thread.
 * Starting a worker first waits for the one still held in gWorker.
 */
#include "shell/run_control.h"

#include <cstring>
#include <mutex>

namespace tandril {

namespace {
RunControl gRunControl;
std::atomic<DialogHost*> gMainWindow{nullptr};
std::atomic<WindowSystem*> gWindowSystem{nullptr};
std::mutex gWorkerMutex;
std::thread gWorker;
} // namespace

RunControl& runControl() { return gRunControl; }

DialogHost* mainWindow() { return gMainWindow.load(); }

void setMainWindow(DialogHost* window) { gMainWindow = window; }

WindowSystem* windowSystem() { return gWindowSystem.load(); }

void setWindowSystem(WindowSystem* system) { gWindowSystem = system; }

void startWorker(std::function<void()> body)
{
    std::lock_guard lock(gWorkerMutex);
    // Even a worker whose body has returned stays joinable, and assigning over a joinable
    // std::thread would terminate the program.
    if (gWorker.joinable()) {
        gWorker.join();
    }
    gWorker = std::thread(std::move(body));
}

void joinWorker()
{
    std::thread worker;
    {
        std::lock_guard lock(gWorkerMutex);
        // Moved out so that the wait below runs without the mutex; a second caller finds gWorker
        // empty and returns at once.
        worker = std::move(gWorker);
    }
    if (worker.joinable()) {
        worker.join();
    }
}

// Leaves the worker and both window pointers untouched.
void resetRunControl()
{
    RunControl& rc = gRunControl;
    rc.ready = 1;
    rc.cancelRequested = 0;
    rc.running = 0;
    rc.spinnerActive = 0;
    rc.forwardMode = 0;
    rc.runStartTime = 0;
    std::memset(rc.lookupText, 0, sizeof rc.lookupText);
    std::memset(rc.inputPath, 0, sizeof rc.inputPath);
    std::memset(rc.outputPath, 0, sizeof rc.outputPath);
    std::memset(rc.rangeStartText, 0, sizeof rc.rangeStartText);
    std::memset(rc.rangeEndText, 0, sizeof rc.rangeEndText);
}

} // namespace tandril
