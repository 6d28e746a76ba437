// The process-wide run flags and buffers, and the one worker thread.
//
// A start joins the previous worker first. Its end protocol sets ready as its last act, so
// the join is immediate; should a worker still be busy (one that updates the window after
// setting ready would otherwise deadlock the UI thread in the join), it is set aside and
// joined at shutdown instead of blocking the start.
#include "window/run_control.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tandril {

namespace {
RunControl gRunControl;
std::atomic<DialogHost*> gMainWindow{nullptr};
std::atomic<WindowSystem*> gWindowSystem{nullptr};
struct Worker
{
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
};
std::mutex gWorkerMutex;
Worker gWorker;
std::vector<Worker> gSetAside;
} // namespace

RunControl& runControl() { return gRunControl; }

DialogHost* mainWindow() { return gMainWindow.load(); }

void setMainWindow(DialogHost* window) { gMainWindow = window; }

WindowSystem* windowSystem() { return gWindowSystem.load(); }

void setWindowSystem(WindowSystem* system) { gWindowSystem = system; }

void startWorker(std::function<void()> body)
{
    std::lock_guard lock(gWorkerMutex);
    if (gWorker.thread.joinable()) {
        gSetAside.push_back(std::move(gWorker));
    }
    for (auto it = gSetAside.begin(); it != gSetAside.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = gSetAside.erase(it);
        } else {
            ++it;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    gWorker.finished = finished;
    gWorker.thread = std::thread([body = std::move(body), finished] {
        body();
        finished->store(true);
    });
}

void joinWorker()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(gWorkerMutex);
        for (Worker& w : gSetAside) {
            workers.push_back(std::move(w.thread));
        }
        gSetAside.clear();
        if (gWorker.thread.joinable()) {
            workers.push_back(std::move(gWorker.thread));
        }
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
}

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
