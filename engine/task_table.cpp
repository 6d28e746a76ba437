// The task table: the slots of lookups in flight, guarded by TaskTableLock.
//
// TaskTableLock is a real mutex, held only while a slot is claimed, counted, released or
// cleared (microseconds), never across a send, a box or a wait. The free slots are a stack,
// so claiming and releasing take one step at any size; the slot released last is claimed
// next, its texts still in the cache. A worker that finds every slot in use waits on a
// condition variable that a release signals while it waits, so it resumes as soon as a slot
// frees up instead of polling; it then claims every slot free by then, one batch of
// requests. The drain waits likewise on completedCount.
#include "engine/task_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tandril {

void markFree(LookupTask& t)
{
    t.kind.store(LookupKind::Free, std::memory_order_relaxed);
    t.options = nullptr;
    t.window = nullptr;
    t.outputFile = nullptr;
}

void clearTaskHeads(LookupTask& t)
{
    t.kind.store(LookupKind::Free, std::memory_order_relaxed);
    t.options = nullptr;
    t.window = nullptr;
    t.address = 0;
    t.outputFile = nullptr;
    for (char* text : {t.addressText, t.countText, t.reverseName, t.reverseOrderName, t.hostName,
                       t.statusText, t.hexText, t.address6Text}) {
        text[0] = '\0';
    }
    t.ownError = 0;
    t.fromCache = false;
    t.ownOutcome = ReplyOutcome::NotAsked;
    t.ipv6 = false;
    t.asksAaaa = false;
    t.confirmChained = false;
    t.address6 = {};
}

void clearTask(LookupTask& t)
{
    clearTaskHeads(t);
    std::memset(t.addressText, 0, sizeof t.addressText);
    std::memset(t.countText, 0, sizeof t.countText);
    std::memset(t.reverseName, 0, sizeof t.reverseName);
    std::memset(t.reverseOrderName, 0, sizeof t.reverseOrderName);
    std::memset(t.hostName, 0, sizeof t.hostName);
    std::memset(t.statusText, 0, sizeof t.statusText);
    std::memset(t.hexText, 0, sizeof t.hexText);
    std::memset(t.address6Text, 0, sizeof t.address6Text);
}

FieldTexts LookupTask::fieldTexts() const
{
    const char* decimal = ipv6 ? address6Text : addressText;
    return {hexText, decimal, hostName, reverseOrderName, reverseName, statusText, countText};
}

TaskTable::TaskTable(int slotCount) { build(*m_transitions.lock(), slotCount); }

void TaskTable::FreeStorage::operator()(LookupTask* tasks) const { std::free(tasks); }

void TaskTable::build(Transitions& t, int slotCount)
{
    const int size = std::clamp(slotCount, kMinLookupsInFlight, kMaxTaskSlots);
    const auto n = static_cast<std::size_t>(size);
    // calloc: zeroed slots (all Free) on pages that are mapped only as slots are claimed; at
    // 10,000 slots touching them all would cost the run's start tens of milliseconds.
    m_tasks.reset(static_cast<LookupTask*>(std::calloc(n, sizeof(LookupTask))));
    if (!m_tasks) {
        throw std::bad_alloc();
    }
    m_replies = std::make_unique_for_overwrite<unsigned char[]>(n * kTaskReplyCapacity);
    m_touched = 0;
    t.freeList = std::make_unique<int[]>(n);
    t.claimed = std::make_unique<bool[]>(n);
    m_size = size;
    resetFreeList(t);
}

void TaskTable::resetFreeList(Transitions& t)
{
    for (int i = 0; i < m_size; ++i) {
        t.freeList[static_cast<std::size_t>(i)] = m_size - 1 - i;
        t.claimed[static_cast<std::size_t>(i)] = false;
    }
    // Slots never claimed hold no reply buffer (and stay untouched).
    for (int i = 0; i < m_touched; ++i) {
        m_tasks[static_cast<std::size_t>(i)].reply = nullptr;
    }
    t.freeCount = m_size;
    m_inUse.store(0);
}

bool TaskTable::resize(int slotCount)
{
    auto transitions = m_transitions.lock();
    const int size = std::clamp(slotCount, kMinLookupsInFlight, kMaxTaskSlots);
    if (transitions->freeCount != m_size) {
        return false;
    }
    if (size != m_size) {
        build(*transitions, size);
    }
    return true;
}

bool TaskTable::anyFreeNow() const { return m_inUse.load(std::memory_order_relaxed) < m_size; }

void TaskTable::wakeCompletionWaiters()
{
    // Every release and raise counts; only a drain that waits pays for the lock and the
    // wake-up. The count of waiters and the epoch are both sequentially consistent: a waiter
    // that registered after this load sees the new epoch before it sleeps.
    m_completionEpoch.fetch_add(1);
    if (m_completionWaiters.load() > 0) {
        {
            auto generation = m_completionGeneration.lock();
        }
        m_completionChanged.notify_all();
    }
}

int TaskTable::claimTask()
{
    int slot = -1;
    {
        auto transitions = m_transitions.lock();
        if (transitions->freeCount == 0) {
            return -1;
        }
        slot = transitions->freeList[static_cast<std::size_t>(--transitions->freeCount)];
        transitions->claimed[static_cast<std::size_t>(slot)] = true;
        m_touched = std::max(m_touched, slot + 1);
        m_inUse.store(m_size - transitions->freeCount);
    }
    // The slot is the claimer's alone from here: it is cleared without holding the lock
    // that releases on the UI thread take. Its texts are read only up to their terminators
    // and its reply only through the host entry's header and the confirming result, so those
    // are what a claim clears, not the 4 KiB behind them.
    LookupTask& t = m_tasks[static_cast<std::size_t>(slot)];
    clearTaskHeads(t);
    t.reply = m_replies.get() + static_cast<std::size_t>(slot) * kTaskReplyCapacity;
    std::memset(t.reply, 0, sizeof(HostEntryHeader));
    std::memset(t.reply + confirmedEntryLength(kTaskReplyCapacity), 0, sizeof(ConfirmingResult));
    t.kind.store(LookupKind::Reverse, std::memory_order_relaxed);
    return slot;
}

void TaskTable::releaseTask(int slot)
{
    if (!validSlot(slot)) {
        return;
    }
    bool wake = false;
    {
        auto transitions = m_transitions.lock();
        LookupTask& t = m_tasks[static_cast<std::size_t>(slot)];
        markFree(t);
        if (!transitions->claimed[static_cast<std::size_t>(slot)]) {
            ++transitions->releases.alreadyFree;
            return;
        }
        ++transitions->releases.inUse;
        transitions->claimed[static_cast<std::size_t>(slot)] = false;
        t.reply = nullptr;
        transitions->freeList[static_cast<std::size_t>(transitions->freeCount++)] = slot;
        m_inUse.store(m_size - transitions->freeCount);
        ++transitions->releaseGeneration;
        wake = transitions->waiters > 0 && transitions->freeCount >= transitions->wantedFree;
    }
    if (wake) {
        m_slotReleased.notify_all();
    }
    // A release without a raise (a cancelled item) must end a drain wait too.
    wakeCompletionWaiters();
}

int TaskTable::countTasksInUse() { return m_inUse.load(); }

ReleaseCounts TaskTable::releaseCounts() { return m_transitions.lock()->releases; }

void TaskTable::clearAllTasks()
{
    auto transitions = m_transitions.lock();
    // Slots never claimed are still all zero.
    for (int i = 0; i < m_touched; ++i) {
        clearTask(m_tasks[static_cast<std::size_t>(i)]);
    }
    resetFreeList(*transitions);
    ++transitions->releaseGeneration;
}

void TaskTable::waitForFreeSlot(std::chrono::milliseconds bound,
                                int wanted,
                                std::chrono::microseconds settle)
{
    auto transitions = m_transitions.lock();
    if (transitions->freeCount > 0) {
        return;
    }
    auto waitUntilFree = [&](int enough, auto limit) {
        ++transitions->waiters;
        transitions->wantedFree = enough;
        transitions.waitFor(m_slotReleased, limit,
                            [&] { return transitions->freeCount >= enough; });
        if (--transitions->waiters == 0) {
            transitions->wantedFree = 1;
        }
    };
    waitUntilFree(1, bound);
    const int enough = std::clamp(wanted, 1, m_size);
    if (transitions->freeCount > 0 && transitions->freeCount < enough
        && settle > std::chrono::microseconds::zero()) {
        waitUntilFree(enough, settle);
    }
}

void TaskTable::waitForCompletion(std::int32_t seen, std::chrono::milliseconds bound)
{
    auto generation = m_completionGeneration.lock();
    m_completionWaiters.fetch_add(1);
    const std::uint64_t before = m_completionEpoch.load();
    // An empty table ends the wait too: the last release may have come just before it.
    if (completedCount.load() != seen || m_inUse.load() == 0) {
        m_completionWaiters.fetch_sub(1);
        return;
    }
    generation.waitFor(m_completionChanged, bound, [&] {
        return m_completionEpoch.load() != before || completedCount.load() != seen;
    });
    m_completionWaiters.fetch_sub(1);
}

void TaskTable::raiseCompletedCount()
{
    completedCount.fetch_add(1);
    wakeCompletionWaiters();
}

} // namespace tandril
