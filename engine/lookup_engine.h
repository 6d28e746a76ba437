// Issuing lookups into claimed slots, confirming results in the opposite direction, and
// finishing them when the name service's completion arrives on the UI thread.
#pragma once

#include "engine/item_outcome.h"
#include "engine/task_table.h"
#include "window/lock_guarded.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>

namespace tandril {

class DialogHost;
class LookupCache;
class NameService;
class OutputFile;
class WindowSystem;
struct OutputOptions;
struct RunControl;

// What a forward batch asks for a name: its A records (as always), its AAAA records, or its
// A records and, when the name has none (NODATA), its AAAA records.
enum class ForwardFamily { Ipv4, Ipv6, Any };

class LookupEngine
{
public:
    // The engine owns its task table of slotCount slots. cache answers and keeps results,
    // names starts the requests (none: every request fails to start), run's cancelRequested
    // stops new requests, windows shows the boxes of a broken completion (may be null).
    LookupEngine(LookupCache& cache,
                 NameService* names,
                 const RunControl& run,
                 WindowSystem* windows,
                 int slotCount = kTaskSlotCount);
    LookupEngine(const LookupEngine&) = delete;
    LookupEngine& operator=(const LookupEngine&) = delete;

    // The engine's own task table: runs claim its slots before issuing into them.
    TaskTable& tasks() { return m_tasks; }
    // A run's start: the name service told to ask its servers lookupsInFlight (clamped to
    // 1..10,000) at once, and the table made that many slots and those for the requests the
    // service takes ahead. False (the table as it was) while a slot of an earlier run is
    // still in use.
    bool prepareRun(int lookupsInFlight);
    // Requests issued by this thread until endIssueBatch() may wait for it before the name
    // service works on them (NameService::beginBatch): a worker refilling many slots wakes
    // the service once.
    void beginIssueBatch();
    void endIssueBatch();
    // The records forward lookups ask for from now on (a forward run's start).
    void setForwardFamily(ForwardFamily family) { m_family.store(family); }
    ForwardFamily forwardFamily() const { return m_family.load(); }
    // A run's items wait in the engine's feed while every slot is in use; whoever frees a
    // slot (the UI thread as it finishes a completion, or the run's worker) moves them into
    // free slots at once, so a released slot is refilled without waking the worker for it.
    // issue is the run's step (issueReverseLookup or issueForwardLookup) with its window,
    // output and options, which must outlive closeFeed().
    using IssueStep = void (LookupEngine::*)(
        DialogHost*, int, const char*, OutputFile*, const OutputOptions&, long);
    void openFeed(IssueStep issue,
                  DialogHost* window,
                  OutputFile* outputFile,
                  const OutputOptions& options);
    // The item (text up to kNameCapacity - 1 characters) queued behind those waiting; false
    // when the feed is full or not open.
    bool feedItem(const char* text, long count);
    // Waits until the feed has room (it has drained to half), a cancel emptied it, or the
    // bound passes.
    void waitForFeedRoom(std::chrono::milliseconds bound);
    // Items waiting in the feed.
    int feedLength();
    // Moves waiting items into free slots, issuing each, while few requests wait in the name
    // service for a server's window; after a cancel, or once the run's output failed, drops
    // them instead (they were never issued, so nothing counts them).
    void pumpFeed();
    // Drops whatever waits; completions no longer refill slots.
    void closeFeed();
    // A cancel: the requests the name service has not yet asked of a server are withdrawn,
    // and their slots come free without a line, as items that were never issued.
    void withdrawWaiting();

    // Every finished item by its outcome since the last reset (a run's start).
    OutcomeTally& outcomes() { return m_outcomes; }
    const OutcomeTally& outcomes() const { return m_outcomes; }

    // Fills the claimed slot with an address item of the run and settles it at once (a
    // malformed text, a fresh cache answer, a request that cannot start) or starts its
    // address-to-name request. options and outputFile must outlive the slot's use.
    void issueReverseLookup(DialogHost* window,
                            int slot,
                            const char* addressText,
                            OutputFile* outputFile,
                            const OutputOptions& options,
                            long count);
    // As issueReverseLookup for a name item and its name-to-address request.
    void issueForwardLookup(DialogHost* window,
                            int slot,
                            const char* hostName,
                            OutputFile* outputFile,
                            const OutputOptions& options,
                            long count);
    // Confirms the slot's name by its address: from the cache, or by a name-to-address request.
    void confirmReverseResult(int slot);
    // Confirms the slot's address by its name: from the cache, or by an address-to-name request.
    void confirmForwardResult(int slot);
    // Writes the slot's line, releases the slot and raises completedCount.
    void finishTask(int slot);

    // UI thread: a completion message for slot (message number minus 1126) of a reverse
    // batch or probe. A request handle of 0 or a slot outside the table shows an "ERROR" box
    // and touches nothing.
    void handleReverseRunCompletion(int slot, std::uintptr_t requestHandle, long lParam);
    // As handleReverseRunCompletion, for a forward batch.
    void handleForwardRunCompletion(int slot, std::uintptr_t requestHandle, long lParam);

private:
    // What a completion does with a slot of each kind, by the run's direction.
    struct CompletionRoute
    {
        LookupKind ownKind; // waiting for the item's own reply; the other kind confirms
        void (LookupEngine::*ownReply)(int slot, int error);
        void (LookupEngine::*confirmingReply)(int slot, int error);
    };
    static const CompletionRoute kReverseRun;
    static const CompletionRoute kForwardRun;

    // Both directions' completion: the handle and slot checked, then the slot's reply
    // handed to route's step for its kind; a Free slot or a strange kind is only released.
    void complete(const CompletionRoute& route, int slot, std::uintptr_t handle, long lParam);
    // Reverse run: the address's own reply gives the name, then confirms or finishes.
    void reverseOwnReply(int slot, int error);
    // Reverse run: the confirming name-to-address reply must hold the item's address.
    void reverseConfirmingReply(int slot, int error);
    // Its IPv4 verdict: the confirming request's error, and its first address if it had one.
    void confirmAddress(int slot, int error, bool hasAddress, std::uint32_t first);
    // Forward run: the name's own reply gives the address, then confirms or finishes.
    void forwardOwnReply(int slot, int error);
    // Forward run: the confirming address-to-name reply must give the item's name.
    void forwardConfirmingReply(int slot, int error);

    // A claimed slot made ready for an item: its field texts, options, window, output, kind.
    void setUp(LookupTask& t,
               DialogHost* window,
               OutputFile* outputFile,
               const OutputOptions& options,
               long count,
               LookupKind kind);
    // Starts the slot's address-to-name request; 0 when it cannot start (no name service,
    // no window).
    std::uintptr_t startAddressRequest(int slot);
    // The item's own address-to-name request; with verification, an IPv4 item's carries its
    // confirmation when the name service can chain the two.
    std::uintptr_t startOwnAddressRequest(int slot);
    // Starts the name-to-address request of name for the slot, of its AAAA records when aaaa
    // is set; 0 when it cannot start.
    std::uintptr_t startNameRequest(int slot, const char* name, bool aaaa);
    // A forward item's AAAA request: its address fields become the unspecified IPv6 address
    // until an answer gives one.
    std::uintptr_t startAaaaRequest(int slot);
    // The own request of a forward item asked AAAA and was answered.
    void forwardOwnAaaaReply(int slot);
    // The slot's result line into its output file, unless its options leave it out.
    void writeLine(int slot);
    // The slot's item is finished: counted by its outcome (also when its line is left out).
    void tally(int slot);
    // writeLine, then the slot released (completedCount is the caller's).
    void writeAndRelease(int slot);
    // The item's own answer came from the cache (already in the slot): confirmed by confirm
    // with verification on, else written as OK.
    void finishFromCache(int slot, void (LookupEngine::*confirm)(int));
    // The request about to start finishes its item: it goes before new items' requests.
    void sendNextFirst();
    // A cancel was asked for: no new request starts.
    bool cancelPending() const;
    // An "ERROR" box with text, when there is a window system to show it.
    void errorBox(const char* text);

    // One waiting item of the feed.
    struct FeedItem
    {
        char text[kNameCapacity];
        long count;
    };
    struct Feed
    {
        bool open = false;
        IssueStep issue = nullptr;
        DialogHost* window = nullptr;
        OutputFile* outputFile = nullptr;
        const OutputOptions* options = nullptr;
        std::unique_ptr<FeedItem[]> items; // a ring of capacity items
        int capacity = 0;
        int head = 0;
        int count = 0;
        int waiters = 0;      // workers in waitForFeedRoom
        int waitingLimit = 0; // requests waiting in the name service that hold items back
    };

    LookupCache& m_cache;
    NameService* m_names;
    const RunControl& m_run;
    WindowSystem* m_windows;
    TaskTable m_tasks;
    int m_lookupsInFlight; // the run's setting; the table may hold more (requestsAhead)
    OutcomeTally m_outcomes;
    std::atomic<ForwardFamily> m_family{ForwardFamily::Ipv4};
    LockGuarded<Feed> m_feed;
    std::condition_variable m_feedRoom;
};

} // namespace tandril
