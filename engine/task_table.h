// The slots of lookups in flight, as many as the run allows (lookups_in_flight). A slot
// belongs to the claiming worker until its request is handed to the name service, and to the
// UI thread from then on. A claimed slot holds a reply buffer from the table's pool; a free
// slot holds none.
#pragma once

#include "address/ipv6.h"
#include "nameservice/name_service.h"
#include "output/line_writer.h"
#include "window/lock_guarded.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace tandril {

class DialogHost;
struct OutputOptions;

inline constexpr int kTaskSlotCount = kDefaultLookupsInFlight;
// The most slots a table has: the lookups in flight and the requests a service takes ahead.
inline constexpr int kMaxTaskSlots = kMaxLookupsInFlight + kMaxRequestsAhead;

// A reply buffer: room for the largest host entry the name service builds (a header, a
// name of 255 wire bytes escaped, 64 addresses).
inline constexpr int kTaskReplyCapacity = 1536;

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
    int ownError = 0;       // the error code of the item's own lookup (0: answered or none)
    bool fromCache = false; // the item's own answer came from the lookup cache
    // How the item's own lookup ended in DNS terms (JSON lines); NotAsked until it has.
    ReplyOutcome ownOutcome = ReplyOutcome::NotAsked;
    // An IPv6 item, or a name whose answer is an IPv6 address: address6 and its RFC 5952
    // text stand in for address and addressText (which stays empty), and hexText holds its
    // 32 hex digits.
    bool ipv6 = false;
    // The name's own request asks AAAA records (family 6, or any after a NODATA for A).
    bool asksAaaa = false;
    // The address's own request carries its confirmation (asyncGetHostByAddrConfirmed).
    bool confirmChained = false;
    Ipv6Address address6{};
    char address6Text[kIpv6TextCapacity] = {};
    // The reply of the slot's request in flight (kTaskReplyCapacity bytes), from the
    // table's pool while the slot is claimed; both directions' requests use it in turn.
    unsigned char* reply = nullptr;

    // The seven texts in FieldKind order, as the line formatter takes them.
    FieldTexts fieldTexts() const;
};

// A slot of all zero bytes is a Free slot: the table's storage comes zeroed, and a slot
// needs no destructor.
static_assert(std::is_aggregate_v<LookupTask> && std::is_trivially_destructible_v<LookupTask>);

// Clears a slot to all zero (kind Free); its reply buffer stays where it is.
void clearTask(LookupTask& task);
// The same for all a reader can see: every field but the texts, and each text's first byte.
void clearTaskHeads(LookupTask& task);
// Marks a slot Free and drops its run's pointers; its texts stay until the next claim
// clears them.
void markFree(LookupTask& task);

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
    // Makes the table slotCount slots (clamped to 1..kMaxTaskSlots), all Free, with a
    // reply buffer for each; false (nothing changed) while a slot is in use. A run calls it
    // as it starts; the same size keeps the table as it is.
    bool resize(int slotCount);

    // Returns a free slot (cleared, kind Reverse, with a reply buffer), the one released last
    // first and the lowest of those never claimed before; -1 when all are in use. One step,
    // whatever the size.
    int claimTask();
    // Marks the slot Free (its texts are cleared by the next claim) and wakes a worker
    // waiting for one; an invalid slot is ignored, and a slot that is not claimed is only
    // counted.
    void releaseTask(int slot);
    // The slots claimed and not released.
    int countTasksInUse();
    // Every slot cleared to Free.
    void clearAllTasks();
    // A look at the slots without the lock: some slot is Free at this moment.
    bool anyFreeNow() const;
    // The releases counted so far.
    ReleaseCounts releaseCounts();

    // Waits until a slot is released or the bound passes; returns at once if one is free. A
    // release signals only while a worker waits. With wanted above 1, a wait that found no
    // slot free goes on, once one is, for at most settle until wanted are free: releases come
    // in bursts, and a worker that refills several slots at once sleeps and wakes less often.
    void waitForFreeSlot(std::chrono::milliseconds bound,
                         int wanted = 1,
                         std::chrono::microseconds settle = {});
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
        int waiters = 0;                 // workers in waitForFreeSlot
        int wantedFree = 1;              // the free slots they wait for
        std::unique_ptr<int[]> freeList; // free slots; the top is claimed next
        int freeCount = 0;
        std::unique_ptr<bool[]> claimed;
    };

    // The slots, their free list and their reply buffers made for slotCount.
    void build(Transitions& t, int slotCount);
    // Every slot Free and on the free list, lowest on top.
    void resetFreeList(Transitions& t);
    // Wakes every wait for a release or a completion.
    void wakeCompletionWaiters();

    struct FreeStorage
    {
        void operator()(LookupTask* tasks) const;
    };

    // Made by the constructor and resize() only (no slot in use then). Both come as pages the
    // system has not touched yet: a slot costs memory only once it is first claimed, and the
    // free list hands out the lowest never-claimed slot first.
    std::unique_ptr<LookupTask[], FreeStorage> m_tasks; // zeroed: every slot Free
    std::unique_ptr<unsigned char[]> m_replies;         // kTaskReplyCapacity bytes per slot
    int m_size = 0;
    int m_touched = 0; // slots below it were claimed since the table was made (TaskTableLock)
    LockGuarded<Transitions> m_transitions; // TaskTableLock
    std::condition_variable m_slotReleased;
    // Slots in use, kept under TaskTableLock at every transition; read without it.
    std::atomic<int> m_inUse{0};
    // Drain waits: woken by every raise of completedCount and every release. The epoch
    // counts both; the lock and the wake-up are paid only while a drain waits.
    LockGuarded<std::uint64_t> m_completionGeneration;
    std::condition_variable m_completionChanged;
    std::atomic<std::uint64_t> m_completionEpoch{0};
    std::atomic<int> m_completionWaiters{0};
};

} // namespace tandril
