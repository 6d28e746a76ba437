/*
 * Checks the table of lookup slots by claiming, releasing and reclaiming them, from one thread and
 * from several. A claim returns an index, or -1 when the table is full; a release gives the slot
 * back and can end both a wait for a free slot and a drain wait. Completion is counted separately
 * through raiseCompletedCount(), so a released item need not count as completed. Where a wait
 * should end early its bound is an hour, so a missed wake shows up as a hang; where the bound
 * itself should end it, it is 1ms.
 */
#include "engine/task_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace tandril {
namespace {

using namespace std::chrono_literals;

class TaskTableTest : public ::testing::Test
{
protected:
    // Relies on a new or just cleared table handing out indexes in ascending order. A failed
    // ASSERT leaves only this helper, not the calling test.
    void claimAll()
    {
        for (int i = 0; i < kTaskSlotCount; ++i) {
            ASSERT_EQ(table.claimTask(), i);
        }
    }

    TaskTable table;
};

TEST_F(TaskTableTest, ClaimedSlotIsClearedAndMarkedReverse)
{
    // A reference to the slot itself, so the checks below follow its state through release and
    // reclaim.
    LookupTask& t = table.task(0);
    EXPECT_EQ(t.reply, nullptr); // a free slot holds no reply buffer
    ASSERT_EQ(table.claimTask(), 0);
    ASSERT_NE(t.reply, nullptr);
    t.kind =
        LookupKind::Forward; // leftovers from an earlier item must not survive a release and claim
    std::strcpy(t.hostName, "old.example");
    const std::uint32_t oldAddress = 0x0100000a;
    // The entry is held to confirmedEntryLength() and not the full capacity, because the
    // confirming result goes into the same buffer next.
    ASSERT_TRUE(buildHostEntry(t.reply, confirmedEntryLength(kTaskReplyCapacity), "old.example",
                               &oldAddress, 1));
    ASSERT_TRUE(writeConfirmingResult(t.reply, kTaskReplyCapacity, {1, 0, 1, oldAddress}));
    // Just a non-null value that is never followed; the reclaim must set it back to null.
    t.outputFile = reinterpret_cast<OutputFile*>(&t);
    table.releaseTask(0);
    EXPECT_EQ(t.reply, nullptr);

    ASSERT_EQ(table.claimTask(), 0);
    ASSERT_NE(t.reply, nullptr);
    EXPECT_EQ(t.kind.load(), LookupKind::Reverse);
    EXPECT_EQ(t.options, nullptr);
    EXPECT_EQ(t.window, nullptr);
    EXPECT_EQ(t.outputFile, nullptr);
    EXPECT_EQ(t.address, 0u);
    EXPECT_STREQ(t.hostName, "");
    // The earlier item's reply reads as no entry and no confirmation.
    std::uint32_t first = 0;
    EXPECT_EQ(hostEntryName(t.reply, kTaskReplyCapacity), nullptr);
    EXPECT_FALSE(hostEntryFirstAddress(t.reply, kTaskReplyCapacity, &first));
    ConfirmingResult confirming;
    ASSERT_TRUE(readConfirmingResult(t.reply, kTaskReplyCapacity, &confirming));
    EXPECT_EQ(confirming.asked, 0u);
    // fieldTexts in FieldKind order.
    const FieldTexts texts = t.fieldTexts();
    EXPECT_EQ(texts[0], t.hexText);
    EXPECT_EQ(texts[1], t.addressText);
    EXPECT_EQ(texts[2], t.hostName);
    EXPECT_EQ(texts[3], t.reverseOrderName);
    EXPECT_EQ(texts[4], t.reverseName);
    EXPECT_EQ(texts[5], t.statusText);
    EXPECT_EQ(texts[6], t.countText);
    EXPECT_EQ(table.countTasksInUse(), 1); // claimed but not issued counts as in use
}

TEST_F(TaskTableTest, LowestFreeIndexWinsAndAFullTableRefuses)
{
    ASSERT_EQ(table.claimTask(), 0);
    ASSERT_EQ(table.claimTask(), 1);
    ASSERT_EQ(table.claimTask(), 2);
    // Slot 1 is the only one given back, and it is handed out ahead of slot 3, which has not been
    // used yet.
    table.releaseTask(1);
    EXPECT_EQ(table.claimTask(), 1);

    table.clearAllTasks();
    claimAll();
    // Marks a held slot, to show that a refused claim clears nothing.
    std::strcpy(table.task(7).hostName, "kept");
    EXPECT_EQ(table.claimTask(), -1);
    EXPECT_EQ(table.countTasksInUse(), kTaskSlotCount);
    EXPECT_STREQ(table.task(7).hostName, "kept");
}

TEST(TaskTableSize, ATableHasTheSlotsItWasMadeWith)
{
    for (int size : {1, 3, 40}) {
        SCOPED_TRACE(size);
        TaskTable table(size);
        EXPECT_EQ(table.size(), size);
        for (int i = 0; i < size; ++i) {
            ASSERT_EQ(table.claimTask(), i);
        }
        EXPECT_EQ(table.claimTask(), -1);
        EXPECT_EQ(table.countTasksInUse(), size);
        // Valid indexes run from 0 to size - 1, so size itself is the first one outside.
        EXPECT_FALSE(table.validSlot(size));
        table.releaseTask(size); // outside the table: ignored
        EXPECT_EQ(table.countTasksInUse(), size);
        table.releaseTask(size - 1);
        EXPECT_EQ(table.claimTask(), size - 1);
    }
}

TEST_F(TaskTableTest, ReleaseOfAFreeSlotChangesNothing)
{
    table.releaseTask(3);
    EXPECT_EQ(table.task(3).kind.load(), LookupKind::Free);
    EXPECT_EQ(table.countTasksInUse(), 0);
    table.releaseTask(-1); // out of range: ignored
    table.releaseTask(kTaskSlotCount);
    EXPECT_EQ(table.countTasksInUse(), 0);
}

TEST_F(TaskTableTest, ClearAllFreesEverySlot)
{
    claimAll();
    // Makes one slot differ from the Reverse kind a claim sets, so clearing has to free both
    // kinds.
    table.task(4).kind = LookupKind::Forward;
    table.clearAllTasks();
    EXPECT_EQ(table.countTasksInUse(), 0);
    for (int i = 0; i < kTaskSlotCount; ++i) {
        EXPECT_EQ(table.task(i).kind.load(), LookupKind::Free);
    }
}

TEST_F(TaskTableTest, WaitForFreeSlotReturnsAtOnceWhenOneIsFree)
{
    // A bound the test would notice if it were waited out.
    table.waitForFreeSlot(std::chrono::hours(1));
    SUCCEED();
}

TEST_F(TaskTableTest, ReleaseWakesAWorkerWaitingForASlot)
{
    claimAll();
    // Atomic because this thread reads it while the worker may be writing it.
    std::atomic<bool> woke{false};
    std::thread worker([&] {
        table.waitForFreeSlot(std::chrono::hours(1));
        woke = true;
        // Slot 9 is the only one released, so no other index can come back.
        EXPECT_EQ(table.claimTask(), 9);
    });
    std::this_thread::sleep_for(5ms); // let the worker block (not needed for correctness)
    EXPECT_FALSE(woke.load());
    table.releaseTask(9);
    worker.join();
    EXPECT_TRUE(woke.load());
}

TEST_F(TaskTableTest, WaitForFreeSlotEndsAtItsBound)
{
    claimAll();
    // Returning does not promise a free slot, so a caller has to claim again and still handle -1.
    table.waitForFreeSlot(1ms);
    EXPECT_EQ(table.claimTask(), -1);
}

TEST_F(TaskTableTest, RaiseWakesADrainWait)
{
    // The first argument is the completed count the caller last saw; a different current count
    // ends the wait.
    std::thread drain([this] { table.waitForCompletion(0, std::chrono::hours(1)); });
    table.raiseCompletedCount();
    drain.join();
    EXPECT_EQ(table.completedCount.load(), 1);

    table.waitForCompletion(0, std::chrono::hours(1)); // already differs: at once
    table.waitForCompletion(1, 1ms);                   // unchanged: the bound ends it
}

TEST_F(TaskTableTest, ReleaseWithoutARaiseAlsoEndsADrainWait)
{
    // The claim keeps the table from being empty, since a drain wait on an empty table returns at
    // once and would not depend on the release.
    ASSERT_EQ(table.claimTask(), 0);
    std::thread drain([this] { table.waitForCompletion(0, std::chrono::hours(1)); });
    std::this_thread::sleep_for(5ms);
    table.releaseTask(0); // a cancelled item: released, completedCount unchanged
    drain.join();
    EXPECT_EQ(table.completedCount.load(), 0);
}

TEST_F(TaskTableTest, DrainWaitEndsAtOnceOnAnEmptyTable)
{
    // The last item was dropped (released without a raise) just before the drain waited.
    table.waitForCompletion(0, std::chrono::hours(1));
    // After this claim and release the count is still 0, the value passed to the wait, so only the
    // empty table can end it early.
    ASSERT_EQ(table.claimTask(), 0);
    table.releaseTask(0);
    table.waitForCompletion(0, std::chrono::hours(1));
    SUCCEED();
}

TEST_F(TaskTableTest, ConcurrentClaimsNeverShareASlot)
{
    // Number of threads holding each slot at the moment. fetch_add returns the value before the
    // add, so anything but 0 means a second holder.
    std::atomic<int> claims[kTaskSlotCount] = {};
    auto worker = [&] {
        for (int i = 0; i < 2000; ++i) {
            const int s = table.claimTask();
            if (s < 0) {
                table.waitForFreeSlot(1ms);
                continue;
            }
            EXPECT_EQ(claims[s].fetch_add(1), 0) << "slot " << s << " claimed twice";
            // Lowered before the release: once the slot is free another thread may claim it at
            // once and would still find a 1 here.
            claims[s].fetch_sub(1);
            table.releaseTask(s);
            table.raiseCompletedCount();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(worker);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(table.countTasksInUse(), 0);
}

} // namespace
} // namespace tandril

namespace tandril {
namespace {

// At the largest size: every slot claimed once with a reply buffer of its own, all in use,
// then released in any order and claimed again, the last released first.
TEST(TaskTableSize, TenThousandSlotsClaimAndReleaseInOneStepEach)
{
    TaskTable table(kMaxLookupsInFlight);
    ASSERT_EQ(table.size(), kMaxLookupsInFlight);
    std::vector<unsigned char*> replies;
    for (int i = 0; i < kMaxLookupsInFlight; ++i) {
        const int slot = table.claimTask();
        ASSERT_EQ(slot, i);
        replies.push_back(table.task(slot).reply);
    }
    EXPECT_EQ(table.claimTask(), -1);
    EXPECT_EQ(table.countTasksInUse(), kMaxLookupsInFlight);
    // Sorting puts equal pointers side by side, so one adjacent_find pass proves that no two slots
    // share a buffer.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(std::adjacent_find(replies.begin(), replies.end()), replies.end());
    // N buffers laid without overlap start at least (N - 1) capacities apart from first to last; a
    // shorter span would mean that some overlap.
    EXPECT_GE(replies.back() - replies.front(),
              static_cast<std::ptrdiff_t>(kMaxLookupsInFlight - 1) * kTaskReplyCapacity);
    for (int slot : {4321, 17, 9999}) {
        table.releaseTask(slot);
    }
    // Slot 17 must not become free a second time: the in-use count drops by 3, not 4, and
    // alreadyFree records the extra call.
    table.releaseTask(17); // twice: only counted
    EXPECT_EQ(table.countTasksInUse(), kMaxLookupsInFlight - 3);
    EXPECT_EQ(table.releaseCounts().alreadyFree, 1u);
    // Releases went 4321, 17, 9999, so claims come back in the opposite order. The -1 after them
    // shows that 17 was handed out only once.
    EXPECT_EQ(table.claimTask(), 9999);
    EXPECT_EQ(table.claimTask(), 17);
    EXPECT_EQ(table.claimTask(), 4321);
    EXPECT_EQ(table.claimTask(), -1);
}

// A run sizes the table as it starts: not while a slot is in use, clamped into 1..10,000.
TEST(TaskTableSize, ResizeOnlyWhileNothingIsInUse)
{
    TaskTable table;
    ASSERT_EQ(table.claimTask(), 0);
    EXPECT_FALSE(table.resize(1000));
    EXPECT_EQ(table.size(), kTaskSlotCount);
    table.releaseTask(0);
    // Covers growing, asking for the same size again, both clamps (0 and -5 become 1, 20000
    // becomes kMaxTaskSlots) and shrinking from the largest size to 25.
    const struct
    {
        int asked;
        int size;
    } rows[] = {
        {1000,  1000         },
        {1000,  1000         },
        {0,     1            },
        {-5,    1            },
        {20000, kMaxTaskSlots},
        {25,    25           }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.asked);
        ASSERT_TRUE(table.resize(row.asked));
        EXPECT_EQ(table.size(), row.size);
        EXPECT_EQ(table.countTasksInUse(), 0);
        for (int i = 0; i < row.size; ++i) {
            ASSERT_EQ(table.claimTask(), i);
        }
        EXPECT_EQ(table.claimTask(), -1);
        // Needed before the next row, as resize() refuses while any slot is in use.
        table.clearAllTasks();
    }
}

} // namespace
} // namespace tandril
