// The task table: 25 fixed slots of lookups in flight, guarded by TaskTableLock.
//
// TaskTableLock is a real mutex, held only while a slot is claimed, counted, released or
// cleared (microseconds), never across a send, a box or a wait. A worker that finds every
// slot in use waits on a condition variable that each release signals, so it resumes as soon
// as a slot frees up instead of polling. The drain waits likewise on completedCount.
#include "engine/task_table.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace tandril {

std::atomic<std::int32_t> completedCount{0};

namespace {

LookupTask gTasks[kTaskSlotCount];

// TaskTableLock. Also the mutex of gSlotReleased.
std::mutex gTableLock;
std::condition_variable gSlotReleased;
std::uint64_t gReleaseGeneration = 0; // guarded by gTableLock
ReleaseCounts gReleaseCounts;         // guarded by gTableLock
// Slots in use, recounted under gTableLock at every transition; read by drain waits.
std::atomic<int> gInUse{0};

// Drain waits: woken by every raise of completedCount and every release.
std::mutex gCompletionMutex;
std::condition_variable gCompletionChanged;
std::uint64_t gCompletionGeneration = 0; // guarded by gCompletionMutex

bool anyFreeLocked()
{
    for (const LookupTask& t : gTasks) {
        if (t.kind.load(std::memory_order_relaxed) == LookupKind::Free) {
            return true;
        }
    }
    return false;
}

void recountLocked()
{
    int inUse = 0;
    for (const LookupTask& t : gTasks) {
        inUse += t.kind.load(std::memory_order_relaxed) != LookupKind::Free ? 1 : 0;
    }
    gInUse.store(inUse);
}

void wakeCompletionWaiters()
{
    {
        std::lock_guard lock(gCompletionMutex);
        ++gCompletionGeneration;
    }
    gCompletionChanged.notify_all();
}

} // namespace

void clearTask(LookupTask& t)
{
    t.kind.store(LookupKind::Free, std::memory_order_relaxed);
    t.optionSet = 0;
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
    // FieldKind order: the writer picks kind k as entry k-1.
    t.fieldTexts[0] = t.hexText;
    t.fieldTexts[1] = t.addressText;
    t.fieldTexts[2] = t.hostName;
    t.fieldTexts[3] = t.reverseOrderName;
    t.fieldTexts[4] = t.reverseName;
    t.fieldTexts[5] = t.statusText;
    t.fieldTexts[6] = t.countText;
}

LookupTask& task(int slot) { return gTasks[slot]; }

int claimTask()
{
    std::lock_guard lock(gTableLock);
    for (int i = 0; i < kTaskSlotCount; ++i) {
        LookupTask& t = gTasks[i];
        if (t.kind.load(std::memory_order_relaxed) == LookupKind::Free) {
            clearTask(t);
            t.kind.store(LookupKind::Reverse, std::memory_order_relaxed);
            recountLocked();
            return i;
        }
    }
    return -1;
}

void releaseTask(int slot)
{
    if (slot < 0 || slot >= kTaskSlotCount) {
        return;
    }
    {
        std::lock_guard lock(gTableLock);
        LookupTask& t = gTasks[slot];
        if (t.kind.load(std::memory_order_relaxed) == LookupKind::Free) {
            ++gReleaseCounts.alreadyFree;
        } else {
            ++gReleaseCounts.inUse;
        }
        clearTask(t);
        recountLocked();
        ++gReleaseGeneration;
    }
    gSlotReleased.notify_all();
    // A release without a raise (a cancelled item) must end a drain wait too.
    wakeCompletionWaiters();
}

int countTasksInUse()
{
    std::lock_guard lock(gTableLock);
    int inUse = 0;
    for (const LookupTask& t : gTasks) {
        if (t.kind.load(std::memory_order_relaxed) != LookupKind::Free) {
            ++inUse;
        }
    }
    return inUse;
}

ReleaseCounts releaseCounts()
{
    std::lock_guard lock(gTableLock);
    return gReleaseCounts;
}

void clearAllTasks()
{
    std::lock_guard lock(gTableLock);
    for (LookupTask& t : gTasks) {
        clearTask(t);
    }
    recountLocked();
    ++gReleaseGeneration;
}

void waitForFreeSlot(std::chrono::milliseconds bound)
{
    std::unique_lock lock(gTableLock);
    if (anyFreeLocked()) {
        return;
    }
    const std::uint64_t seen = gReleaseGeneration;
    gSlotReleased.wait_for(lock, bound, [&] { return gReleaseGeneration != seen; });
}

void waitForCompletion(std::int32_t seen, std::chrono::milliseconds bound)
{
    std::unique_lock lock(gCompletionMutex);
    // An empty table ends the wait too: the last release may have come just before it.
    if (completedCount.load() != seen || gInUse.load() == 0) {
        return;
    }
    const std::uint64_t generation = gCompletionGeneration;
    gCompletionChanged.wait_for(lock, bound, [&] {
        return gCompletionGeneration != generation || completedCount.load() != seen;
    });
}

void raiseCompletedCount()
{
    completedCount.fetch_add(1);
    wakeCompletionWaiters();
}

} // namespace tandril
