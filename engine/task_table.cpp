// The task table: a fixed number of slots of lookups in flight, guarded by TaskTableLock.
//
// TaskTableLock is a real mutex, held only while a slot is claimed, counted, released or
// cleared (microseconds), never across a send, a box or a wait. A worker that finds every
// slot in use waits on a condition variable that each release signals, so it resumes as soon
// as a slot frees up instead of polling. The drain waits likewise on completedCount.
#include "engine/task_table.h"

#include <cstring>

namespace tandril {

void clearTask(LookupTask& t)
{
    t.kind.store(LookupKind::Free, std::memory_order_relaxed);
    t.options = nullptr;
    t.window = nullptr;
    t.address = 0;
    t.outputFile = nullptr;
    std::memset(t.addressText, 0, sizeof t.addressText);
    std::memset(t.countText, 0, sizeof t.countText);
    std::memset(t.reverseName, 0, sizeof t.reverseName);
    std::memset(t.reverseOrderName, 0, sizeof t.reverseOrderName);
    std::memset(t.hostName, 0, sizeof t.hostName);
    std::memset(t.statusText, 0, sizeof t.statusText);
    std::memset(t.hexText, 0, sizeof t.hexText);
    std::memset(t.addressReply, 0, sizeof t.addressReply);
    std::memset(t.nameReply, 0, sizeof t.nameReply);
}

FieldTexts LookupTask::fieldTexts() const
{
    return {hexText, addressText, hostName, reverseOrderName, reverseName, statusText, countText};
}

TaskTable::TaskTable(int slotCount)
    : m_tasks(std::make_unique<LookupTask[]>(static_cast<std::size_t>(slotCount))),
      m_size(slotCount)
{
}

bool TaskTable::anyFreeLocked() const
{
    for (int i = 0; i < m_size; ++i) {
        if (m_tasks[i].kind.load(std::memory_order_relaxed) == LookupKind::Free) {
            return true;
        }
    }
    return false;
}

bool TaskTable::anyFreeNow() const { return anyFreeLocked(); }

void TaskTable::recountLocked()
{
    int inUse = 0;
    for (int i = 0; i < m_size; ++i) {
        inUse += m_tasks[i].kind.load(std::memory_order_relaxed) != LookupKind::Free ? 1 : 0;
    }
    m_inUse.store(inUse);
}

void TaskTable::wakeCompletionWaiters()
{
    ++*m_completionGeneration.lock();
    m_completionChanged.notify_all();
}

int TaskTable::claimTask()
{
    auto lock = m_transitions.lock();
    for (int i = 0; i < m_size; ++i) {
        LookupTask& t = m_tasks[i];
        if (t.kind.load(std::memory_order_relaxed) == LookupKind::Free) {
            clearTask(t);
            t.kind.store(LookupKind::Reverse, std::memory_order_relaxed);
            recountLocked();
            return i;
        }
    }
    return -1;
}

void TaskTable::releaseTask(int slot)
{
    if (!validSlot(slot)) {
        return;
    }
    {
        auto transitions = m_transitions.lock();
        LookupTask& t = m_tasks[slot];
        if (t.kind.load(std::memory_order_relaxed) == LookupKind::Free) {
            ++transitions->releases.alreadyFree;
        } else {
            ++transitions->releases.inUse;
        }
        clearTask(t);
        recountLocked();
        ++transitions->releaseGeneration;
    }
    m_slotReleased.notify_all();
    // A release without a raise (a cancelled item) must end a drain wait too.
    wakeCompletionWaiters();
}

int TaskTable::countTasksInUse()
{
    auto lock = m_transitions.lock();
    int inUse = 0;
    for (int i = 0; i < m_size; ++i) {
        if (m_tasks[i].kind.load(std::memory_order_relaxed) != LookupKind::Free) {
            ++inUse;
        }
    }
    return inUse;
}

ReleaseCounts TaskTable::releaseCounts() { return m_transitions.lock()->releases; }

void TaskTable::clearAllTasks()
{
    auto transitions = m_transitions.lock();
    for (int i = 0; i < m_size; ++i) {
        clearTask(m_tasks[i]);
    }
    recountLocked();
    ++transitions->releaseGeneration;
}

void TaskTable::waitForFreeSlot(std::chrono::milliseconds bound)
{
    auto transitions = m_transitions.lock();
    if (anyFreeLocked()) {
        return;
    }
    const std::uint64_t seen = transitions->releaseGeneration;
    transitions.waitFor(m_slotReleased, bound,
                        [&] { return transitions->releaseGeneration != seen; });
}

void TaskTable::waitForCompletion(std::int32_t seen, std::chrono::milliseconds bound)
{
    auto generation = m_completionGeneration.lock();
    // An empty table ends the wait too: the last release may have come just before it.
    if (completedCount.load() != seen || m_inUse.load() == 0) {
        return;
    }
    const std::uint64_t before = *generation;
    generation.waitFor(m_completionChanged, bound,
                       [&] { return *generation != before || completedCount.load() != seen; });
}

void TaskTable::raiseCompletedCount()
{
    completedCount.fetch_add(1);
    wakeCompletionWaiters();
}

} // namespace tandril
