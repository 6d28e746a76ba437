// The slots of lookups in flight. A slot belongs to the claiming worker until its request
// is handed to the name service, and to the UI thread from then on.
#pragma once

#include "nameservice/name_service.h"
#include "output/line_writer.h"
#include "window/lock_guarded.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>

namespace tandril {

class DialogHost;
struct OutputOptions;

inline constexpr int kTaskSlotCount = 25;

enum class LookupKind : std::int32_t {
    Free = 0,
    Reverse = 1,
    Forward = 2,
};

inline constexpr int kAddressTextCapacity = 20;
inline constexpr int kCountTextCapacity = 12;
inline constexpr int kNameCapacity = 600;
inline constexpr int kStatusCapacity = 150;
inline constexpr int kHexTextCapacity = 300;

struct LookupTask
{
    std::atomic<LookupKind> kind{LookupKind::Free};
    const OutputOptions* options = nullptr; // the run's option set (the defaults when null)
    DialogHost* window = nullptr;
    std::uint32_t address = 0;
    OutputFile* outputFile = nullptr;
    char addressText[kAddressTextCapacity] = {};
    char countText[kCountTextCapacity] = {};
    char reverseName[kNameCapacity] = {};
    char reverseOrderName[kNameCapacity] = {};
    char hostName[kNameCapacity] = {};
    char statusText[kStatusCapacity] = {};
    char hexText[kHexTextCapacity] = {};
    alignas(8) unsigned char addressReply[kReplyBufferSize] = {};
    alignas(8) unsigned char nameReply[kReplyBufferSize] = {};

    // The seven texts in FieldKind order, as the line formatter takes them.
    FieldTexts fieldTexts() const;
};

// Clears a slot to all zero (kind Free).
void clearTask(LookupTask& task);

// Releases so far of slots that were in use, and of slots that were already Free: a slot
// released twice shows in the second count.
struct ReleaseCounts
{
    std::uint64_t inUse = 0;
    std::uint64_t alreadyFree = 0;
};

// TaskTableLock guards only claiming, counting, releasing and clearing slots; it is held for
// microseconds, never across a send, a box or a wait.
class TaskTable
{
public:
    // slotCount slots, all Free.
    explicit TaskTable(int slotCount = kTaskSlotCount);
    TaskTable(const TaskTable&) = delete;
    TaskTable& operator=(const TaskTable&) = delete;

    // The number of slots.
    int size() const { return m_size; }
    // slot names one of the table's slots.
    bool validSlot(int slot) const { return slot >= 0 && slot < m_size; }
    // The slot's task; slot must be valid.
    LookupTask& task(int slot) { return m_tasks[static_cast<std::size_t>(slot)]; }

    // Returns the lowest free slot (cleared, kind Reverse), or -1 when all are in use.
    int claimTask();
    // Clears the slot to Free and wakes a worker waiting for one; an invalid slot is ignored.
    void releaseTask(int slot);
    // The slots not Free, counted under the lock.
    int countTasksInUse();
    // Every slot cleared to Free.
    void clearAllTasks();
    // A look at the slots without the lock: some slot is Free at this moment.
    bool anyFreeNow() const;
    // The releases counted so far.
    ReleaseCounts releaseCounts();

    // Waits until a slot is released or the bound passes; returns at once if one is free.
    void waitForFreeSlot(std::chrono::milliseconds bound);
    // Waits until completedCount differs from seen, a slot is released, or the bound passes;
    // returns at once when completedCount already differs from seen or no slot is in use.
    void waitForCompletion(std::int32_t seen, std::chrono::milliseconds bound);

    // Items finished in the current run. Raise it with raiseCompletedCount (which wakes the
    // drain waits); a run sets it to 0 when its lookups begin.
    std::atomic<std::int32_t> completedCount{0};
    // completedCount raised by one; the drain waits wake.
    void raiseCompletedCount();

private:
    struct Transitions
    {
        std::uint64_t releaseGeneration = 0;
        ReleaseCounts releases;
    };

    // Some slot is Free (TaskTableLock held).
    bool anyFreeLocked() const;
    // The in-use count taken again from the slots (TaskTableLock held).
    void recountLocked();
    // Wakes every wait for a release or a completion.
    void wakeCompletionWaiters();

    std::unique_ptr<LookupTask[]> m_tasks;
    int m_size;
    LockGuarded<Transitions> m_transitions; // TaskTableLock
    std::condition_variable m_slotReleased;
    // Slots in use, recounted under TaskTableLock at every transition; read by drain waits.
    std::atomic<int> m_inUse{0};
    // Drain waits: woken by every raise of completedCount and every release.
    LockGuarded<std::uint64_t> m_completionGeneration;
    std::condition_variable m_completionChanged;
};

} // namespace tandril
