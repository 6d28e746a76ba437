// The worker thread of the one operation that may run.
//
// A start joins the previous worker first. Its end protocol sets ready as its last act, so
// the join is immediate; should a worker still be busy (one that updates the window after
// setting ready would otherwise deadlock the UI thread in the join), it is set aside and
// joined at shutdown instead of blocking the start.
#include "window/run_control.h"

#include <pthread.h>

namespace tandril {

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::start(std::function<void()> body)
{
    auto workers = m_workers.lock();
    if (workers->current.thread.joinable()) {
        workers->setAside.push_back(std::move(workers->current));
    }
    std::vector<Worker>& aside = workers->setAside;
    for (auto it = aside.begin(); it != aside.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = aside.erase(it);
        } else {
            ++it;
        }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers->current.finished = finished;
    workers->current.thread = std::thread([body = std::move(body), finished] {
        body();
        finished->store(true);
    });
    pthread_setname_np(workers->current.thread.native_handle(), "tandril-worker"); // top -H
}

void WorkerThread::join()
{
    std::vector<std::thread> threads;
    {
        auto workers = m_workers.lock();
        for (Worker& w : workers->setAside) {
            threads.push_back(std::move(w.thread));
        }
        workers->setAside.clear();
        if (workers->current.thread.joinable()) {
            threads.push_back(std::move(workers->current.thread));
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

} // namespace tandril
