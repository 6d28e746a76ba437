// The status area's texts, the spinner's carry-over, the once-per-second elapsed refresh,
// the busy warning and the focus reset, written into a headless dialog.
#include "ui/headless/headless_host.h"
#include "window/clock.h"
#include "window/control_ids.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace tandril {
namespace {

// Checks a StatusDisplay through the dialog it writes to. The fixture opens a dialog with no
// message loop running, so calls take effect on the test's own thread and can be read back on the
// next line. Most tests compare the resulting texts; two use the host's counters instead, because
// a repeated write of the same text leaves nothing to see. Time comes from a clock advanced by
// hand. The last two tests need no dialog: they start real threads through WorkerThread and watch
// when a start returns.
DialogTemplate statusTemplate()
{
    DialogTemplate t{"STATUS_TEST", "Status", 200, 100, true, {}};
    t.controls = {
        {kIdAddressInput,        ControlKind::Edit,         "0.0.0.0",            0, 0, 10, 10},
        {kIdLookupAddressButton, ControlKind::Button,       "&Lookup",            0, 0, 10, 10},
        {kIdLastAddress,         ControlKind::ReadOnlyEdit, "0.0.0.0",            0, 0, 10, 10},
        {kIdLastHostName,        ControlKind::ReadOnlyEdit, "",                   0, 0, 10, 10},
        {kIdCompletedCount,      ControlKind::ReadOnlyEdit, "",                   0, 0, 10, 10},
        {kIdStateWord,           ControlKind::ReadOnlyEdit, "",                   0, 0, 10, 10},
        {kIdSpinner,             ControlKind::ReadOnlyEdit, "",                   0, 0, 10, 10},
        {kIdElapsed,             ControlKind::ReadOnlyEdit, "Elapsed:  00:00:00", 0, 0, 10, 10},
        {kIdPercent,             ControlKind::ReadOnlyEdit, " ",                  0, 0, 10, 10},
        {kIdProgressBar,         ControlKind::ProgressBar,  "",                   0, 0, 10, 10},
    };
    return t;
}

class StatusDisplayTest : public ::testing::Test
{
protected:
    // The window system owns the dialog, so m_window is a borrowed pointer that must not be
    // deleted.
    void SetUp() override { m_window = &m_system.open(m_template); }

    DialogTemplate m_template = statusTemplate();
    HeadlessWindowSystem m_system;
    ManualClock m_clock;
    RunControl m_run;
    // Declared after the run state, clock and window system it is built from, so they exist before
    // it and outlive it.
    StatusDisplay m_status{m_run, m_clock, &m_system};
    HeadlessDialog* m_window = nullptr;
};

TEST_F(StatusDisplayTest, ElapsedTextHasTwoDigitFieldsAndUnboundedHours)
{
    struct Row
    {
        int seconds;
        const char* shown;
    };
    // 3600 + 125 is one hour, two minutes and five seconds; 360000 / 3600 is 100, which widens the
    // hours field; a negative count shows as zero.
    const Row rows[] = {
        {0,          "Elapsed:  00:00:00" },
        {3600 + 125, "Elapsed:  01:02:05" },
        {59,         "Elapsed:  00:00:59" },
        {86399,      "Elapsed:  23:59:59" },
        {360000,     "Elapsed:  100:00:00"},
        {-5,         "Elapsed:  00:00:00" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        m_status.ShowElapsed(m_window, "Elapsed:", row.seconds, kIdElapsed);
        EXPECT_EQ(m_window->text(kIdElapsed), row.shown);
    }
}

TEST_F(StatusDisplayTest, ProgressTextAndBar)
{
    struct Row
    {
        const char* label;
        int percent;
        const char* shown;
        const char* barText;
    };
    // At 0 the bar's own text is a single blank, not "0%", while the percent field still spells
    // out the zero.
    const Row rows[] = {
        {"Complete", 0,   "0 % Complete",  " "   },
        {"Scanned",  37,  "37 % Scanned",  "37%" },
        {"Scanned",  100, "100 % Scanned", "100%"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        m_status.ShowProgress(m_window, row.label, row.percent, kIdPercent);
        EXPECT_EQ(m_window->text(kIdPercent), row.shown);
        EXPECT_EQ(m_window->progressPosition(kIdProgressBar), row.percent);
        EXPECT_EQ(m_window->progressText(kIdProgressBar), row.barText);
    }
}

TEST_F(StatusDisplayTest, SpinnerContinuesAcrossOperations)
{
    std::string shown;
    for (int i = 0; i < 5; ++i) {
        m_status.TickSpinner(m_window);
        shown += m_window->text(kIdSpinner);
    }
    // Four frames make a cycle, so the fifth tick shows the first frame again and the backslash
    // comes next.
    EXPECT_EQ(shown, "-\\|/-");

    // Raised by hand, so the zero read afterwards can only come from StopSpinner.
    m_run.spinnerActive = 1;
    m_status.StopSpinner(m_window);
    EXPECT_EQ(m_run.spinnerActive.load(), 0);
    EXPECT_EQ(m_window->text(kIdSpinner), " ");

    // The next operation resets the status area but not the spinner's place.
    m_status.ResetStatus(m_window);
    m_status.TickSpinner(m_window);
    // Five ticks ended on "-"; the sixth must give the backslash. A spinner that started over
    // would show "-" here.
    EXPECT_EQ(m_window->text(kIdSpinner), "\\");
}

TEST_F(StatusDisplayTest, ResetStatusBlanksTheAreaAndStopsTheSpinner)
{
    // Fields are first given values that differ from what the reset should leave, so a field the
    // reset skips shows up as a failure.
    m_status.ShowState(m_window, "RUNNING");
    m_status.ShowProgress(m_window, "Scanned", 50, kIdPercent);
    m_status.ShowElapsed(m_window, "Elapsed:", 77, kIdElapsed);
    m_window->setText(kIdCompletedCount, "12");
    m_status.TickSpinner(m_window);
    m_run.spinnerActive = 1;

    m_status.ResetStatus(m_window);

    EXPECT_EQ(m_run.spinnerActive.load(), 0);
    // The expected text is one space. The host name starts as an empty string, so the comparison
    // also tells a field blanked by the reset from one it never touched.
    for (int id : {kIdLastAddress, kIdLastHostName, kIdCompletedCount, kIdStateWord, kIdSpinner}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(m_window->text(id), " ");
    }
    EXPECT_EQ(m_window->text(kIdPercent), "0 % Complete");
    EXPECT_EQ(m_window->progressPosition(kIdProgressBar), 0);
    EXPECT_EQ(m_window->progressText(kIdProgressBar), " ");
    EXPECT_EQ(m_window->text(kIdElapsed), "Elapsed:  00:00:00");
}

TEST_F(StatusDisplayTest, ElapsedIsRewrittenAtMostOncePerSecond)
{
    m_run.runStartTime = m_clock.now();
    m_clock.advance(3);
    // The counter rises on each setText call for the control, even with equal text, so a second
    // refresh within the same second would be noticed although the field looks the same.
    int before = m_window->setTextCalls(kIdElapsed);

    m_status.RefreshElapsed(m_window);
    m_status.RefreshElapsed(m_window); // same wall-clock second
    EXPECT_EQ(m_window->setTextCalls(kIdElapsed), before + 1);
    EXPECT_EQ(m_window->text(kIdElapsed), "Elapsed:  00:00:03");

    m_clock.advance(1);
    m_status.RefreshElapsed(m_window);
    EXPECT_EQ(m_window->setTextCalls(kIdElapsed), before + 2);
    EXPECT_EQ(m_window->text(kIdElapsed), "Elapsed:  00:00:04");
}

TEST_F(StatusDisplayTest, UnchangedTextIsNotWrittenAgain)
{
    m_status.ShowState(m_window, "RUNNING");
    m_status.ShowState(m_window, "RUNNING");
    // The display passes both calls on, and it is the host that drops the second because the text
    // is equal: two calls, one write.
    EXPECT_EQ(m_window->setTextCalls(kIdStateWord), 2);
    EXPECT_EQ(m_window->textWrites(kIdStateWord), 1);
}

TEST_F(StatusDisplayTest, BusyWarningIsAWarningBox)
{
    m_status.ShowBusyWarning(m_window);
    auto boxes = m_system.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Wait for prior operation to complete or press CANCEL");
    EXPECT_EQ(boxes[0].caption, "Not Done");
    EXPECT_EQ(boxes[0].icon, BoxIcon::Warning);
}

TEST_F(StatusDisplayTest, ResetFocusRestsOnTheAddressField)
{
    // Setting the focus from code accepts a read-only field too, which puts it somewhere other
    // than the expected place before the reset.
    m_window->setFocus(kIdLastAddress);
    m_status.ResetFocus(m_window);
    EXPECT_EQ(m_window->focusedControl(), kIdAddressInput);
}

// A start joins the previous worker once it is past its last act.
TEST(RunControlTest, StartWorkerRunsOneWorkerAfterAnother)
{
    RunControl run;
    WorkerThread worker;
    std::atomic<int> runs{0};
    for (int i = 0; i < 3; ++i) {
        run.ready = 0;
        worker.start([&runs, &run] {
            ++runs;
            // Set as the body's last act: once ready reads 1, the worker touches neither captured
            // variable again.
            run.ready = 1;
        });
    }
    // The third worker may still be running when the loop ends, so the count is final only after
    // this join.
    worker.join();
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(run.ready.load(), 1);
}

// A worker still busy when the next start comes (it set ready and then went on) must not
// block the UI thread in the join: it is joined at shutdown instead.
TEST(RunControlTest, StartDoesNotWaitForAWorkerStillBusy)
{
    WorkerThread worker;
    std::atomic<bool> release{false};
    std::atomic<bool> startReturned{false};
    std::atomic<bool> watchdogFired{false};
    // Holds the first worker in its loop until release is set, so the second start is sure to meet
    // a busy worker.
    worker.start([&] {
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread watchdog([&] {
        // Gives the second start 5000 sleeps of at least 1 ms, so about five seconds or more, but
        // stops as soon as it has returned.
        for (int i = 0; i < 5000 && !startReturned; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Decided before release goes up. A start stuck in a join would be freed by release, set
        // startReturned, and so hide the failure if the order were reversed.
        watchdogFired = !startReturned;
        release = true;
    });
    worker.start([] {});
    startReturned = true;
    // Joined before its verdict is read. By then release is set, so the join on the worker that
    // follows can finish.
    watchdog.join();
    worker.join();
    EXPECT_FALSE(watchdogFired);
}

} // namespace
} // namespace tandril
