#include "engine/task_table.h"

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
    void SetUp() override
    {
        clearAllTasks();
        completedCount = 0;
    }
    void TearDown() override { clearAllTasks(); }

    static void claimAll()
    {
        for (int i = 0; i < kTaskSlotCount; ++i) {
            ASSERT_EQ(claimTask(), i);
        }
    }
};

TEST_F(TaskTableTest, ClaimedSlotIsClearedAndMarkedReverse)
{
    LookupTask& t = task(0);
    t.kind =
        LookupKind::Forward; // leftovers from an earlier item must not survive a release and claim
    std::strcpy(t.hostName, "old.example");
    t.nameReply[100] = 7;
    t.outputFile = reinterpret_cast<OutputFile*>(&t);
    releaseTask(0);

    ASSERT_EQ(claimTask(), 0);
    EXPECT_EQ(t.kind.load(), LookupKind::Reverse);
    EXPECT_EQ(t.optionSet, 0);
    EXPECT_EQ(t.window, nullptr);
    EXPECT_EQ(t.outputFile, nullptr);
    EXPECT_EQ(t.address, 0u);
    EXPECT_STREQ(t.hostName, "");
    EXPECT_EQ(t.nameReply[100], 0);
    // fieldTexts in FieldKind order.
    EXPECT_EQ(t.fieldTexts[0], t.hexText);
    EXPECT_EQ(t.fieldTexts[1], t.addressText);
    EXPECT_EQ(t.fieldTexts[2], t.hostName);
    EXPECT_EQ(t.fieldTexts[3], t.reverseOrderName);
    EXPECT_EQ(t.fieldTexts[4], t.reverseName);
    EXPECT_EQ(t.fieldTexts[5], t.statusText);
    EXPECT_EQ(t.fieldTexts[6], t.countText);
    EXPECT_EQ(countTasksInUse(), 1); // claimed but not issued counts as in use
}

TEST_F(TaskTableTest, LowestFreeIndexWinsAndAFullTableRefuses)
{
    ASSERT_EQ(claimTask(), 0);
    ASSERT_EQ(claimTask(), 1);
    ASSERT_EQ(claimTask(), 2);
    releaseTask(1);
    EXPECT_EQ(claimTask(), 1);

    clearAllTasks();
    claimAll();
    std::strcpy(task(7).hostName, "kept");
    EXPECT_EQ(claimTask(), -1);
    EXPECT_EQ(countTasksInUse(), kTaskSlotCount);
    EXPECT_STREQ(task(7).hostName, "kept");
}

TEST_F(TaskTableTest, ReleaseOfAFreeSlotChangesNothing)
{
    releaseTask(3);
    EXPECT_EQ(task(3).kind.load(), LookupKind::Free);
    EXPECT_EQ(countTasksInUse(), 0);
    releaseTask(-1); // out of range: ignored
    releaseTask(kTaskSlotCount);
    EXPECT_EQ(countTasksInUse(), 0);
}

TEST_F(TaskTableTest, ClearAllFreesEverySlot)
{
    claimAll();
    task(4).kind = LookupKind::Forward;
    clearAllTasks();
    EXPECT_EQ(countTasksInUse(), 0);
    for (int i = 0; i < kTaskSlotCount; ++i) {
        EXPECT_EQ(task(i).kind.load(), LookupKind::Free);
    }
}

TEST_F(TaskTableTest, WaitForFreeSlotReturnsAtOnceWhenOneIsFree)
{
    // A bound the test would notice if it were waited out.
    waitForFreeSlot(std::chrono::hours(1));
    SUCCEED();
}

TEST_F(TaskTableTest, ReleaseWakesAWorkerWaitingForASlot)
{
    claimAll();
    std::atomic<bool> woke{false};
    std::thread worker([&] {
        waitForFreeSlot(std::chrono::hours(1));
        woke = true;
        EXPECT_EQ(claimTask(), 9);
    });
    std::this_thread::sleep_for(5ms); // let the worker block (not needed for correctness)
    EXPECT_FALSE(woke.load());
    releaseTask(9);
    worker.join();
    EXPECT_TRUE(woke.load());
}

TEST_F(TaskTableTest, WaitForFreeSlotEndsAtItsBound)
{
    claimAll();
    waitForFreeSlot(1ms);
    EXPECT_EQ(claimTask(), -1);
}

TEST_F(TaskTableTest, RaiseWakesADrainWait)
{
    std::thread drain([] { waitForCompletion(0, std::chrono::hours(1)); });
    raiseCompletedCount();
    drain.join();
    EXPECT_EQ(completedCount.load(), 1);

    waitForCompletion(0, std::chrono::hours(1)); // already differs: at once
    waitForCompletion(1, 1ms);                   // unchanged: the bound ends it
}

TEST_F(TaskTableTest, ReleaseWithoutARaiseAlsoEndsADrainWait)
{
    ASSERT_EQ(claimTask(), 0);
    std::thread drain([] { waitForCompletion(0, std::chrono::hours(1)); });
    std::this_thread::sleep_for(5ms);
    releaseTask(0); // a cancelled item: released, completedCount unchanged
    drain.join();
    EXPECT_EQ(completedCount.load(), 0);
}

TEST_F(TaskTableTest, DrainWaitEndsAtOnceOnAnEmptyTable)
{
    // The last item was dropped (released without a raise) just before the drain waited.
    waitForCompletion(0, std::chrono::hours(1));
    ASSERT_EQ(claimTask(), 0);
    releaseTask(0);
    waitForCompletion(0, std::chrono::hours(1));
    SUCCEED();
}

TEST_F(TaskTableTest, ConcurrentClaimsNeverShareASlot)
{
    std::atomic<int> claims[kTaskSlotCount] = {};
    auto worker = [&] {
        for (int i = 0; i < 2000; ++i) {
            const int s = claimTask();
            if (s < 0) {
                waitForFreeSlot(1ms);
                continue;
            }
            EXPECT_EQ(claims[s].fetch_add(1), 0) << "slot " << s << " claimed twice";
            claims[s].fetch_sub(1);
            releaseTask(s);
            raiseCompletedCount();
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back(worker);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(countTasksInUse(), 0);
}

} // namespace
} // namespace tandril
