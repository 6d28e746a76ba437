// The window host contract suite (see host_contract.h): sends from workers, posted order,
// timers and their re-arm, modal boxes and nested dialogs that keep the loop serving, and
// the dialog manager's default processing of close, Escape, Enter and focus.
//
// Timer checks are lower bounds only (a timer never fires before its period, measured from
// its last start); they allow 10% for hosts whose timers are coarse.
#include "tests/support/host_contract.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

namespace tandril::test {

namespace {

// The top four bits of a kMsgTest wParam mark the fixture's own messages and the low 28 bits carry
// the serial of one settle() call: serial 3 goes out as 0xA0000003 and comes back as 0xB0000003.
// handle() keeps the first kind and kForceEnd from the hook, so the numbers a test posts for
// itself must stay below these ranges.
constexpr std::uintptr_t kSettleFirst = 0xA0000000u;
constexpr std::uintptr_t kSettleSecond = 0xB0000000u;
constexpr std::uintptr_t kForceEnd = 0xE0000000u;
// The result of a dialog that was ended by kForceEnd. It differs from the results the tests pass
// to endDialog (3, 5 and 9), so a dialog that ended too early shows up in the comparison.
constexpr int kForcedResult = -77;

constexpr int kGroup = 600;
constexpr int kEdit = 10;
constexpr int kStatus = 11;
constexpr int kButton = 12;
// The main template's default button has an id of its own, not kIdOk as in the child, so the Enter
// test shows that the command names the button marked as default.
constexpr int kDefault = 7;

// A label, a group box and a bar come first, so the first focusable control is edit 10.
DialogTemplate mainTemplate()
{
    DialogTemplate t{"CONTRACT_DIALOG", "Contract", 200, 120, true, {}};
    // The order matters: the opening focus and Enter tests expect kEdit to be the first control
    // that takes the focus. A new focusable control belongs after it.
    t.controls = {
        {-1,        ControlKind::Label,         "Name:",  4,   4,  40,  8 },
        {kGroup,    ControlKind::GroupBox,      "Group",  4,   14, 190, 60},
        {13,        ControlKind::ProgressBar,   "",       8,   24, 100, 8 },
        {kEdit,     ControlKind::Edit,          "start",  8,   36, 100, 12},
        {kStatus,   ControlKind::ReadOnlyEdit,  "",       8,   50, 100, 12},
        {kButton,   ControlKind::Button,        "&Other", 8,   80, 50,  14},
        {kDefault,  ControlKind::DefaultButton, "OK",     60,  80, 50,  14},
        {kIdCancel, ControlKind::Button,        "Cancel", 120, 80, 50,  14},
    };
    return t;
}

DialogTemplate childTemplate()
{
    DialogTemplate t{"CONTRACT_CHILD", "Child", 100, 60, true, {}};
    // No control of the main template uses kIdOk or 20, so a click on kIdOk in the nested test can
    // only mean the child's button.
    t.controls = {
        {20,        ControlKind::Edit,          "",       4,  4,  80, 12},
        {kIdOk,     ControlKind::DefaultButton, "OK",     4,  30, 40, 14},
        {kIdCancel, ControlKind::Button,        "Cancel", 50, 30, 40, 14},
    };
    return t;
}

using SteadyClock = std::chrono::steady_clock;

} // namespace

// A call to this function makes the linker take this object file even out of a static library, and
// with it the static initialisers through which TEST_P registers the tests.
bool hostContractLinked() { return true; }

// ---------------------------------------------------------------------------------------------
// ScriptedProcedure

bool ScriptedProcedure::handle(DialogHost& dialog,
                               unsigned message,
                               std::uintptr_t wParam,
                               long lParam)
{
    {
        // The message is recorded before the hook runs, so a script can see the count rise while
        // the hook is still blocked. The lock covers this block only: a hook may open a box or a
        // nested dialog, whose loop calls handle() again, and scripts read the record from their
        // own thread meanwhile.
        std::lock_guard lock(m_mutex);
        m_host = &dialog;
        m_seen.push_back({message, wParam, lParam, dialog.onUiThread()});
    }
    // The first settle message is answered with a second post instead of counting as done. The
    // second one queues behind whatever earlier handlers had posted by then, so its arrival shows
    // that those follow-up messages were handled too.
    if (message == kMsgTest && (wParam & 0xF0000000u) == kSettleFirst) {
        dialog.post(kMsgTest, kSettleSecond | (wParam & 0x0FFFFFFFu), 0);
        return false;
    }
    // Ends the dialog from inside its own message handling, on the UI thread, without asking the
    // hook.
    if (message == kMsgTest && wParam == kForceEnd) {
        dialog.endDialog(kForcedResult);
        return false;
    }
    // Without a hook, initResult answers the opening message and everything else is left
    // unhandled, which gives it to the host's default processing.
    bool result = hook ? hook(dialog, message, wParam, lParam)
                       : (message == kMsgInitDialog ? initResult : false);
    // Runs after the hook, so timers and focus set up there are in place before the script thread
    // starts. The host has not yet seen the returned result at this point, which is why the script
    // begins with a settle.
    if (message == kMsgInitDialog && onOpen) {
        onOpen();
    }
    return result;
}

DialogHost* ScriptedProcedure::host()
{
    // Set by the first message handled and kept after the dialog ends; tests still read and write
    // controls through it then.
    std::lock_guard lock(m_mutex);
    return m_host;
}

std::vector<ScriptedProcedure::Seen> ScriptedProcedure::seen()
{
    // Returns a copy, so a script can walk through it while the UI thread goes on appending.
    std::lock_guard lock(m_mutex);
    return m_seen;
}

int ScriptedProcedure::count(unsigned message)
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_seen.begin(), m_seen.end(),
                                          [&](const Seen& s) { return s.message == message; }));
}

int ScriptedProcedure::countTest(std::uintptr_t wParam)
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_seen.begin(), m_seen.end(), [&](const Seen& s) {
        return s.message == kMsgTest && s.wParam == wParam;
    }));
}

int ScriptedProcedure::countCommand(int id, unsigned notification)
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(std::count_if(m_seen.begin(), m_seen.end(), [&](const Seen& s) {
        // Id and notification are compared as one packed value, so a focus notification from a
        // control is not counted as a click on it.
        return s.message == kMsgCommand && s.wParam == makeCommandWParam(id, notification);
    }));
}

bool ScriptedProcedure::finished()
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

void ScriptedProcedure::setFinished()
{
    // Set by runWithScript and runChild once the modal call has returned, not when endDialog is
    // called. Until then a dialog on its way out still counts as running.
    std::lock_guard lock(m_mutex);
    m_finished = true;
}

// ---------------------------------------------------------------------------------------------
// HostContract fixture

void HostContract::SetUp() { m_driver = GetParam()->make(); }

void HostContract::TearDown() { m_driver.reset(); }

bool HostContract::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    // The predicate is tested before the deadline, so a condition that already holds succeeds even
    // with a zero timeout, and one that comes true during the last sleep still counts. It runs on
    // the calling thread, so whatever it reads must be readable from there.
    auto deadline = SteadyClock::now() + timeout;
    while (!pred()) {
        if (SteadyClock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void HostContract::track(ScriptedProcedure& procedure)
{
    std::lock_guard lock(m_mutex);
    m_procedures.push_back(&procedure);
}

void HostContract::endAll()
{
    // Works on a copy so that m_mutex is not held while the procedures' own locks are taken and
    // messages are posted.
    std::vector<ScriptedProcedure*> procedures;
    {
        std::lock_guard lock(m_mutex);
        procedures = m_procedures;
    }
    // The dialog tracked last goes first, so a nested dialog is told to end before its owner. The
    // messages are only posted; nothing here waits for the dialogs to close.
    std::reverse(procedures.begin(), procedures.end());
    for (ScriptedProcedure* p : procedures) {
        // A dialog that has already returned needs no message, and one that has handled none yet
        // has no host to post to.
        if (!p->finished() && p->host()) {
            p->host()->post(kMsgTest, kForceEnd, 0);
        }
    }
}

int HostContract::runWithScript(const DialogTemplate& dialog,
                                ScriptedProcedure& procedure,
                                const std::function<void()>& script)
{
    track(procedure);
    std::thread player;
    procedure.onOpen = [&] {
        // One script thread per run: a second opening message finds the player joinable and starts
        // nothing.
        if (!player.joinable()) {
            player = std::thread([&] {
                settle(procedure); // the opening, with the host's focus rule, is complete
                script();
                // Ends whatever the script left open, without which runModal below would not
                // return. This also covers a failed ASSERT, since that leaves only the script
                // lambda and not this thread.
                endAll();
            });
        }
    };
    // Blocks the test's own thread, which thereby becomes the UI thread, while the script plays on
    // the other one.
    int result = system().runModal(dialog, procedure);
    // Must come before the join: the script may be in settle() or may wait for finished() itself,
    // and would otherwise sit out its whole timeout while this thread waits for it.
    procedure.setFinished();
    if (player.joinable()) {
        player.join();
    }
    // The callback refers to the local player and script, so it must not outlive this call.
    procedure.onOpen = nullptr;
    return result;
}

int HostContract::runChild(DialogHost& owner,
                           const DialogTemplate& dialog,
                           ScriptedProcedure& procedure)
{
    // Called from an owner's hook on the UI thread, so the nested loop runs inside that handler.
    // No second script thread is started: the owner's script drives both dialogs, and tracking the
    // child lets endAll close it first.
    track(procedure);
    int result = owner.runDialog(dialog, procedure);
    procedure.setFinished();
    return result;
}

void HostContract::settle(ScriptedProcedure& procedure)
{
    std::uintptr_t serial;
    {
        std::lock_guard lock(m_mutex);
        // A fresh serial for each call, because the record keeps the answers to earlier settles
        // and one of those would otherwise end the wait at once.
        serial = static_cast<std::uintptr_t>(++m_settleSerial);
    }
    // Needs a procedure that has handled at least one message, since host() comes from there.
    procedure.host()->post(kMsgTest, kSettleFirst | serial, 0);
    // A dialog that ended handles nothing more: it is settled too.
    EXPECT_TRUE(waitFor([&] {
        if (procedure.finished()) {
            return true;
        }
        for (const auto& s : procedure.seen()) {
            if (s.message == kMsgTest && s.wParam == (kSettleSecond | serial)) {
                return true;
            }
        }
        return false;
    }));
}

// ---------------------------------------------------------------------------------------------
// Sends

TEST_P(HostContract, SendFromAWorkerRunsOnTheUiThreadWhileTheWorkerWaits)
{
    DialogTemplate t = mainTemplate();
    ScriptedProcedure procedure;
    // runModal is called on the test's thread, so this is the id the dialog's handlers must run
    // under.
    const std::thread::id uiThread = std::this_thread::get_id();
    int value = 0; // written on the UI thread, read by the worker after its send: no lock
    int result = runWithScript(t, procedure, [&] {
        DialogHost& host = *procedure.host();
        EXPECT_FALSE(host.onUiThread());
        bool ranOnUi = false;
        host.send([&] {
            ranOnUi = std::this_thread::get_id() == uiThread && host.onUiThread();
            value = 42;
        });
        EXPECT_TRUE(ranOnUi);
        EXPECT_EQ(value, 42);

        // On the UI thread itself a send runs at once.
        bool inner = false;
        bool innerAtOnce = false;
        host.send([&] {
            // A send that queued itself here would wait for the very thread that is running it.
            // innerAtOnce is read before the outer function returns, so a late run does not pass
            // either.
            host.send([&] { inner = true; });
            innerAtOnce = inner;
        });
        EXPECT_TRUE(innerAtOnce);

        // Control writes from the worker are applied before it goes on, in its order.
        host.setText(kEdit, "one");
        host.setText(kEdit, "two");
        EXPECT_EQ(host.text(kEdit), "two");
        host.setProgress(13, 40, "40%");
        host.setFocus(kButton);
        EXPECT_EQ(host.focusedControl(), kButton);
        // Ends the dialog with its own result before endAll posts kForceEnd, so 5 comes back and
        // not kForcedResult.
        host.send([&] { host.endDialog(5); });
    });
    EXPECT_EQ(result, 5);
}

// A write that would not change the text needs no round trip: it completes while the UI
// thread is busy in a handler that waits for it.
TEST_P(HostContract, UnchangedTextIsSkippedWithoutARoundTrip)
{
    DialogTemplate t = mainTemplate();
    ScriptedProcedure procedure;
    std::mutex mutex;
    std::condition_variable cv;
    bool workerDone = false;
    bool sawWorkerDone = false;
    procedure.hook = [&](DialogHost&, unsigned message, std::uintptr_t wParam, long) {
        if (message == kMsgTest && wParam == 1) {
            std::unique_lock lock(mutex);
            // The wait is bounded so that a host which does make the round trip fails instead of
            // hanging: setText would wait for this handler, the handler would give up after 5
            // seconds, and sawWorkerDone would stay false.
            sawWorkerDone = cv.wait_for(lock, std::chrono::seconds(5), [&] { return workerDone; });
        }
        return message == kMsgInitDialog;
    };
    runWithScript(t, procedure, [&] {
        DialogHost& host = *procedure.host();
        // The field opens with "start", so this first write is a real change; only the second one
        // repeats the text.
        host.setText(kEdit, "same");
        host.post(kMsgTest, 1, 0);
        // The count rises on entry to handle(), before the hook blocks, so from here on the UI
        // thread is in that handler or about to enter it.
        ASSERT_TRUE(waitFor([&] { return procedure.countTest(1) == 1; }));
        host.setText(kEdit, "same"); // the UI thread is blocked: must not wait for it
        {
            std::lock_guard lock(mutex);
            workerDone = true;
        }
        cv.notify_all();
        // The answer can only arrive after the blocked hook has returned, so sawWorkerDone has
        // been written when it is read below.
        settle(procedure);
        EXPECT_TRUE(sawWorkerDone);
        EXPECT_EQ(host.text(kEdit), "same");
    });
}

// ---------------------------------------------------------------------------------------------
// Posted messages

TEST_P(HostContract, PostedMessagesArriveInOrderOneAtATime)
{
    constexpr int kPerThread = 400;
    DialogTemplate t = mainTemplate();
    ScriptedProcedure procedure;
    int depth = 0;
    int maxDepth = 0;
    procedure.hook = [&](DialogHost& host, unsigned message, std::uintptr_t wParam, long lParam) {
        // lParam tells the senders apart: 1 and 2 are the poster threads, 9 is this nesting probe,
        // and settle uses 0.
        if (message == kMsgTest && lParam == 9) {
            ++depth;
            // If the host handled the post below inside this handler, the inner call would raise
            // depth to 2 and maxDepth would keep it.
            maxDepth = std::max(maxDepth, depth);
            // A post from the UI thread is queued, never handled inside this handler.
            if (wParam == 0) {
                host.post(kMsgTest, 1, 9);
            }
            --depth;
        }
        return message == kMsgInitDialog;
    };
    runWithScript(t, procedure, [&] {
        DialogHost& host = *procedure.host();
        std::vector<std::thread> posters;
        for (long thread = 1; thread <= 2; ++thread) {
            posters.emplace_back([&host, thread] {
                for (int i = 0; i < kPerThread; ++i) {
                    host.post(kMsgTest, static_cast<std::uintptr_t>(i), thread);
                }
            });
        }
        host.post(kMsgTest, 0, 9);
        for (auto& p : posters) {
            p.join();
        }
        settle(procedure);
    });
    // The wParam expected next from each poster; index 0 is unused. No order is expected between
    // the two posters, only within each one.
    int next[3] = {0, 0, 0};
    for (const auto& s : procedure.seen()) {
        if (s.message != kMsgTest || s.lParam < 1 || s.lParam > 2) {
            continue;
        }
        EXPECT_TRUE(s.onUiThread);
        EXPECT_EQ(s.wParam, static_cast<std::uintptr_t>(next[s.lParam])) << "poster " << s.lParam;
        // Continues from what arrived, so one gap gives one failure: if 5 comes where 4 was
        // expected, the next expected value is 6. A missing tail is caught by the totals below.
        next[s.lParam] = static_cast<int>(s.wParam) + 1;
    }
    EXPECT_EQ(next[1], kPerThread);
    EXPECT_EQ(next[2], kPerThread);
    EXPECT_EQ(maxDepth, 1);
    int reposts = 0;
    for (const auto& s : procedure.seen()) {
        reposts += s.message == kMsgTest && s.lParam == 9 && s.wParam == 1;
    }
    EXPECT_EQ(reposts, 1);
}

// ---------------------------------------------------------------------------------------------
// Timers

// The main window's pattern: stop the timer in its handler, work, start it again; the next
// tick then comes one period after the re-arm, not after the previous tick.
TEST_P(HostContract, TimerReArmedInItsHandlerKeepsItsPeriod)
{
    using std::chrono::milliseconds;
    constexpr int kFirst = 30;
    constexpr int kPeriod = 20;
    constexpr milliseconds kWork{15};
    constexpr int kTicks = 4;
    DialogTemplate t = mainTemplate();
    ScriptedProcedure procedure;
    SteadyClock::time_point started;
    std::vector<SteadyClock::time_point> ticks, rearms;
    int otherTicks = 0;
    procedure.hook = [&](DialogHost& host, unsigned message, std::uintptr_t wParam, long) {
        if (message == kMsgInitDialog) {
            started = SteadyClock::now();
            host.startTimer(3, kFirst);
            host.startTimer(4, 5);
            return true;
        }
        if (message == kMsgTimer && wParam == 4) {
            host.stopTimer(4); // not re-armed: never again
            ++otherTicks;
        }
        if (message == kMsgTimer && wParam == 3) {
            host.stopTimer(3);
            ticks.push_back(SteadyClock::now());
            // Busy work of 15 ms makes the two ways of counting differ: with a 20 ms period
            // counted from the previous tick, the next one would come only 5 ms after the re-arm,
            // well under the 18 ms demanded.
            auto until = SteadyClock::now() + kWork;
            while (SteadyClock::now() < until) {
                std::this_thread::yield();
            }
            if (static_cast<int>(ticks.size()) < kTicks) {
                host.startTimer(3, kPeriod);
                rearms.push_back(SteadyClock::now());
            } else {
                // Tells the script that the last tick is in. The script only waits for this, and
                // the times are checked after the dialog has returned.
                host.post(kMsgTest, 2, 0);
            }
        }
        return false;
    };
    runWithScript(t, procedure,
                  [&] { EXPECT_TRUE(waitFor([&] { return procedure.countTest(2) == 1; })); });
    ASSERT_EQ(static_cast<int>(ticks.size()), kTicks);
    auto atLeast = [](SteadyClock::duration d, int ms) {
        // 900 microseconds per millisecond is the 10% allowance: 20 ms must last at least 18 ms,
        // and 30 ms at least 27 ms.
        return d >= std::chrono::microseconds(ms * 900);
    };
    EXPECT_TRUE(atLeast(ticks[0] - started, kFirst));
    for (int i = 1; i < kTicks; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(atLeast(ticks[i] - rearms[i - 1], kPeriod));
    }
    // The run takes roughly 30 + 3 * (15 + 20) = 135 ms, so a 5 ms timer that survived its
    // stopTimer would have had time to fire again.
    EXPECT_EQ(otherTicks, 1);
}

// ---------------------------------------------------------------------------------------------
// Modal boxes

TEST_P(HostContract, ModalBoxKeepsTimersPostsAndSendsFlowing)
{
    DialogTemplate t = mainTemplate();
    ScriptedProcedure procedure;
    std::atomic<int> ticks{0};
    std::atomic<int> answer{0};
    std::atomic<bool> boxReturned{false};
    procedure.hook = [&](DialogHost& host, unsigned message, std::uintptr_t wParam, long) {
        if (message == kMsgInitDialog) {
            host.startTimer(5, 5);
            return true;
        }
        if (message == kMsgTimer && wParam == 5) {
            host.stopTimer(5);
            ++ticks;
            host.startTimer(5, 5);
        }
        if (message == kMsgCommand && wParam == makeCommandWParam(kButton)) {
            // This handler stays blocked until the box is answered, while the box's loop calls the
            // hook again for ticks and posts.
            answer = host.messageBox("Held open", "Box Caption", BoxIcon::Warning);
            boxReturned = true;
        }
        return false;
    };
    runWithScript(t, procedure, [&] {
        DialogHost& host = *procedure.host();
        // Set before the click, so that the box stays open until answerBox and the checks in
        // between happen while it is up.
        driver().holdBoxes(true);
        driver().click(kButton);
        ASSERT_TRUE(waitFor([&] { return driver().openBoxCount() == 1; }));

        // Taken with the box already open, so the ticks counted from here on must come through its
        // loop.
        int ticksAtOpen = ticks;
        EXPECT_TRUE(waitFor([&] { return ticks >= ticksAtOpen + 3; }));
        host.post(kMsgTest, 3, 0);
        EXPECT_TRUE(waitFor([&] { return procedure.countTest(3) == 1; }));
        bool sent = false;
        host.send([&] { sent = true; });
        EXPECT_TRUE(sent);
        // Shows that the ticks, the post and the send above were all served while the box was
        // still waiting.
        EXPECT_FALSE(boxReturned);

        EXPECT_TRUE(driver().answerBox(7));
        EXPECT_TRUE(waitFor([&] { return boxReturned.load(); }));
        EXPECT_EQ(answer, 7);

        auto boxes = driver().boxesShown();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Held open");
        EXPECT_EQ(boxes[0].caption, "Box Caption");
        EXPECT_EQ(boxes[0].icon, BoxIcon::Warning);
    });
}

// A box asked for by a worker (owned or owner-less) is shown on the UI thread while the
// worker waits for its answer.
TEST_P(HostContract, BoxFromAWorkerWaitsForItsAnswer)
{
    DialogTemplate t = mainTemplate();
    ScriptedProcedure procedure;
    runWithScript(t, procedure, [&] {
        DialogHost& host = *procedure.host();
        driver().holdBoxes(true);
        for (bool owned : {true, false}) {
            SCOPED_TRACE(owned);
            std::atomic<int> answer{0};
            // The box call blocks its caller, so it needs a thread of its own; the script thread
            // has to stay free to answer it.
            std::thread worker([&] {
                answer = owned ? host.messageBox("From worker", "Worker", BoxIcon::Error)
                               : system().messageBox("No owner", "Worker", BoxIcon::Error);
            });
            EXPECT_TRUE(waitFor([&] { return driver().openBoxCount() == 1; }));
            host.post(kMsgTest, 4, 0);
            // The same procedure serves both rounds and its record is not cleared, so the total is
            // 1 in the first round and 2 in the second.
            EXPECT_TRUE(waitFor([&] { return procedure.countTest(4) == (owned ? 1 : 2); }));
            // Still the initial 0, so the worker has not been given an answer although the loop is
            // serving posts. The two answers, 6 and 2, are both different from it.
            EXPECT_EQ(answer, 0);
            EXPECT_TRUE(driver().answerBox(owned ? 6 : 2));
            worker.join();
            EXPECT_EQ(answer, owned ? 6 : 2);
        }
        EXPECT_EQ(driver().boxesShown().size(), 2u);
    });
}

// ---------------------------------------------------------------------------------------------
// The dialog manager's default processing

TEST_P(HostContract, CloseRequestLeftUnhandledIsFollowedByCancel)
{
    for (bool handled : {false, true}) {
        SCOPED_TRACE(handled);
        DialogTemplate t = mainTemplate();
        ScriptedProcedure procedure;
        procedure.hook = [&](DialogHost&, unsigned message, std::uintptr_t, long) {
            return message == kMsgInitDialog || (message == kMsgClose && handled);
        };
        runWithScript(t, procedure, [&] {
            driver().requestClose();
            // The hook leaves Cancel unhandled and does not end the dialog, so the loop is still
            // there to deliver both messages.
            settle(procedure);
            EXPECT_EQ(procedure.count(kMsgClose), 1);
            EXPECT_EQ(procedure.countCommand(kIdCancel, 0), handled ? 0 : 1);
        });
        // Cancel follows the close request, not the other way round.
        auto seen = procedure.seen();
        auto close = std::find_if(seen.begin(), seen.end(),
                                  [](const auto& s) { return s.message == kMsgClose; });
        auto cancel = std::find_if(seen.begin(), seen.end(), [](const auto& s) {
            return s.message == kMsgCommand && s.wParam == makeCommandWParam(kIdCancel);
        });
        // Applies to the unhandled round only; with the close request handled there is no Cancel
        // to compare with.
        if (!handled) {
            EXPECT_LT(close - seen.begin(), cancel - seen.begin());
        }
    }
}

TEST_P(HostContract, EscapeGivesCancelAndEnterTheDefaultButton)
{
    struct Row
    {
        const char* key;
        bool escape;
        int command;
    };
    const Row rows[] = {
        {"Escape", true,  kIdCancel},
        {"Enter",  false, kDefault },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        DialogTemplate t = mainTemplate();
        ScriptedProcedure procedure;
        runWithScript(t, procedure, [&] {
            // Enter from the edit field, where the opening focus rests.
            ASSERT_EQ(procedure.host()->focusedControl(), kEdit);
            if (row.escape) {
                driver().pressEscape();
            } else {
                driver().pressEnter();
            }
            settle(procedure);
            int commands = 0;
            for (const auto& s : procedure.seen()) {
                // Counts every command with notification 0, whatever its id, so an extra command
                // fails as well as a wrong one. Focus notifications are left out.
                if (s.message == kMsgCommand && commandNotification(s.wParam) == 0) {
                    ++commands;
                    EXPECT_EQ(commandId(s.wParam), row.command);
                }
            }
            EXPECT_EQ(commands, 1);
        });
    }
}

TEST_P(HostContract, OpeningResultDecidesTheFocus)
{
    struct Row
    {
        const char* what;
        bool result;
        int focused;
    };
    const Row rows[] = {
        {"true: the host focuses the first focusable control", true,  kEdit  },
        {"false: the focus stays where the procedure put it",  false, kButton},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DialogTemplate t = mainTemplate();
        ScriptedProcedure procedure;
        procedure.hook = [&](DialogHost& host, unsigned message, std::uintptr_t, long) {
            if (message == kMsgInitDialog) {
                // Both rows move the focus here, so in the first row ending up on kEdit shows that
                // the host's own rule came afterwards and won.
                host.setFocus(kButton);
                return row.result;
            }
            return false;
        };
        runWithScript(t, procedure, [&] {
            settle(procedure);
            EXPECT_EQ(procedure.host()->focusedControl(), row.focused);
        });
    }
}

// A control that the user focuses notifies EN_SETFOCUS; the procedure's own setFocus does
// not, so a procedure that moves the focus away in its handler is not called again.
TEST_P(HostContract, UserFocusNotifiesTheProcedure)
{
    DialogTemplate t = mainTemplate();
    ScriptedProcedure procedure;
    procedure.hook = [&](DialogHost& host, unsigned message, std::uintptr_t wParam, long) {
        // Moves the focus twice, ending on kEdit. If the procedure's own setFocus notified, the
        // EN_SETFOCUS count for kEdit below would not be 0.
        if (message == kMsgCommand && wParam == makeCommandWParam(kStatus, kNotifySetFocus)) {
            host.setFocus(kButton);
            host.setFocus(kEdit);
        }
        return message == kMsgInitDialog;
    };
    runWithScript(t, procedure, [&] {
        driver().focus(kStatus);
        settle(procedure);
        EXPECT_EQ(procedure.countCommand(kStatus, kNotifySetFocus), 1);
        EXPECT_EQ(procedure.countCommand(kEdit, kNotifySetFocus), 0);
        EXPECT_EQ(procedure.host()->focusedControl(), kEdit);
    });
}

// ---------------------------------------------------------------------------------------------
// Nested dialogs and the end of a dialog

TEST_P(HostContract, NestedDialogKeepsTheOwnerServed)
{
    DialogTemplate t = mainTemplate();
    DialogTemplate c = childTemplate();
    ScriptedProcedure procedure;
    ScriptedProcedure child;
    std::atomic<int> ownerTicks{0};
    std::atomic<int> childResult{0};
    child.hook = [&](DialogHost& host, unsigned message, std::uintptr_t wParam, long) {
        if (message == kMsgCommand && wParam == makeCommandWParam(kIdOk)) {
            host.endDialog(9);
            // The dialog ends after this message: the handler still runs to its end,
            // and a message posted to the ended dialog is not delivered.
            host.setText(20, "after end");
            host.post(kMsgTest, 99, 0);
        }
        return message == kMsgInitDialog;
    };
    procedure.hook = [&](DialogHost& host, unsigned message, std::uintptr_t wParam, long) {
        if (message == kMsgInitDialog) {
            host.startTimer(6, 5);
            return true;
        }
        if (message == kMsgTimer && wParam == 6) {
            ++ownerTicks;
        }
        if (message == kMsgCommand && wParam == makeCommandWParam(kButton)) {
            // Blocks this handler for the child's whole life; the owner's ticks, posts and sends
            // then arrive through the child's loop. childResult stays 0 until the child has
            // returned.
            childResult = runChild(host, c, child);
        }
        return false;
    };
    runWithScript(t, procedure, [&] {
        DialogHost& owner = *procedure.host();
        driver().click(kButton);
        ASSERT_TRUE(waitFor([&] { return child.count(kMsgInitDialog) == 1; }));
        // Read once the child has had its opening message, so the three further ticks fall within
        // the child's run.
        int ticks = ownerTicks;
        EXPECT_TRUE(waitFor([&] { return ownerTicks >= ticks + 3; }));
        owner.post(kMsgTest, 5, 0);
        EXPECT_TRUE(waitFor([&] { return procedure.countTest(5) == 1; }));
        bool sent = false;
        owner.send([&] { sent = true; });
        EXPECT_TRUE(sent);
        EXPECT_EQ(childResult, 0);

        driver().click(kIdOk); // the child is the innermost dialog
        ASSERT_TRUE(waitFor([&] { return childResult != 0; }));
        EXPECT_EQ(childResult, 9);
        EXPECT_EQ(child.host()->text(20), "after end");
        // Two more passes through the owner's loop give message 99 time to turn up before its
        // absence is checked.
        settle(procedure);
        EXPECT_EQ(child.countTest(99), 0);
    });
}

// Start-up runs the main window and then the farewell dialog on the same window system.
TEST_P(HostContract, RunModalWorksAgainAfterADialogEnded)
{
    DialogTemplate t = mainTemplate();
    ScriptedProcedure first;
    EXPECT_EQ(runWithScript(t, first, [&] { first.host()->post(kMsgTest, kForceEnd, 0); }),
              kForcedResult);

    // The ended dialog's host stays usable from a worker without a loop serving it.
    std::thread late([&] { first.host()->setText(kEdit, "late"); });
    // Returning at all is the check: a setText that waited for a loop to run it would block this
    // join.
    late.join();

    DialogTemplate c = childTemplate();
    ScriptedProcedure second;
    second.hook = [&](DialogHost& host, unsigned message, std::uintptr_t wParam, long) {
        if (message == kMsgInitDialog) {
            host.startTimer(1, 5);
            return true;
        }
        if (message == kMsgTimer && wParam == 1) {
            host.stopTimer(1);
            host.endDialog(3);
        }
        return false;
    };
    // The script waits until the dialog has ended by itself. Returning at once would let endAll
    // post kForceEnd, which could beat the 5 ms timer and give -77 instead of 3.
    EXPECT_EQ(runWithScript(c, second, [&] { waitFor([&] { return second.finished(); }); }), 3);
}

} // namespace tandril::test

// GoogleTest reports a failure for a parameterized suite that is never instantiated; this lets a
// program link the suite without supplying a host for it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HostContract);
