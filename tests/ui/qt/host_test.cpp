// The Qt host's own behaviour on real widgets: the dialog manager's keys and close request,
// controls that leave their state to the procedure, updates and posts from worker threads,
// and modal pieces that keep timers and posted messages flowing.
#include "qt_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace tandril {
namespace {

using test::Message;
using test::RecordingProcedure;
using test::runWithScript;
using test::waitFor;

// Positions and sizes are in dialog units, and the layout test below turns them into pixels with
// the dialog's font. The tests find controls by the ids given here.
const DialogTemplate kDialog{
    "TEST_DIALOG",
    "Test Dialog",
    200,
    120,
    true,
    {
      {60, ControlKind::GroupBox, "Group", 2, 2, 196, 100},
      {10, ControlKind::Edit, "abc", 5, 12, 60, 12},
      {11, ControlKind::ReadOnlyEdit, "ro", 5, 26, 60, 12, 60, StyleRightAlign | StyleBorder},
      {20, ControlKind::CheckBox, "&Check", 5, 40, 60, 10, 60},
      {21, ControlKind::ThreeStateCheckBox, "Three", 5, 52, 60, 10, 60},
      {30, ControlKind::DropDownList, "", 80, 12, 60, 60, 60},
      {40, ControlKind::Button, "&Press", 80, 40, 40, 14, 60},
      {kIdOk, ControlKind::DefaultButton, "OK", 80, 104, 40, 14},
      {kIdCancel, ControlKind::Button, "Cancel", 130, 104, 40, 14},
      {50, ControlKind::ProgressBar, "", 5, 80, 100, 10, 60},
      {-1, ControlKind::Label, "Label:", 130, 40, 40, 8, 60},
      },
};

// EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
// function returning void.
QWidget* control(QtDialog& d, int id)
{
    QWidget* w = d.control(id);
    EXPECT_NE(w, nullptr) << id;
    return w;
}

// Returns once everything queued so far, and what that queues in turn, has been handled.
void settle(QtDialog& d, RecordingProcedure& proc)
{
    constexpr unsigned kMarker = 0x7f00;
    // Two hops are needed. The queued call runs after the events already waiting, and the marker
    // it then posts lands behind whatever those events posted in turn.
    QMetaObject::invokeMethod(
        d.widget(), [&d] { d.post(kMarker, 0, 0); }, Qt::QueuedConnection);
    // The marker stays in the record, so call proc.clear() before the next settle(); otherwise the
    // old marker would end the wait at once.
    waitFor([&] {
        for (const Message& m : proc.messages()) {
            if (m.message == kMarker) {
                return true;
            }
        }
        return false;
    });
}

// The button commands (notification 0) recorded since the last clear.
std::vector<int> clicks(RecordingProcedure& proc)
{
    std::vector<int> ids;
    for (auto [id, notification] : proc.commands()) {
        // Reports with any other notification value are left out, so the expected lists below hold
        // button ids alone.
        if (notification == 0) {
            ids.push_back(id);
        }
    }
    return ids;
}

TEST(QtHost, KeysAndCloseRequestsBecomeTheDialogManagersCommands)
{
    RecordingProcedure proc;
    std::vector<int> afterEscape, afterClose, afterAltF4, afterHandledClose, afterButtonEnter;
    bool closeFirst = false, openAfterAll = false;
    // The script runs while the dialog is open and stores what it sees in the locals above; they
    // are checked after the dialog has ended. Cancel does not end this dialog, which lets one run
    // try Escape, close and Alt+F4 in turn.
    const int result = runWithScript(kDialog, proc, [&](QtDialog& d) {
        QWidget* window = d.widget();
        control(d, 10)->setFocus();
        settle(d, proc);

        proc.clear();
        QTest::keyClick(control(d, 10), Qt::Key_Escape);
        settle(d, proc);
        afterEscape = clicks(proc);

        proc.clear();
        window->close();
        settle(d, proc);
        afterClose = clicks(proc);
        // front() is the close request only because the record was cleared just before close().
        closeFirst = proc.messages().front().message == kMsgClose;

        proc.clear();
        QTest::keyClick(control(d, 10), Qt::Key_F4, Qt::AltModifier);
        settle(d, proc);
        afterAltF4 = clicks(proc);

        proc.clear();
        // From here the procedure takes the close request itself, so no Cancel command may follow
        // and the expected list is empty.
        proc.handleClose = true;
        window->close();
        settle(d, proc);
        afterHandledClose = clicks(proc);

        proc.clear();
        control(d, 40)->setFocus();
        QTest::keyClick(control(d, 40), Qt::Key_Return);
        settle(d, proc);
        afterButtonEnter = clicks(proc);
        // Read before the last Enter, while the dialog is still there to ask.
        openAfterAll = window->isVisible();

        // Enter in an edit gives the default button's command, which ends this dialog.
        control(d, 10)->setFocus();
        QTest::keyClick(control(d, 10), Qt::Key_Return);
    });
    EXPECT_EQ(afterEscape, std::vector<int>{kIdCancel});
    EXPECT_EQ(afterClose, std::vector<int>{kIdCancel});
    EXPECT_TRUE(closeFirst) << "the close request comes before its Cancel";
    EXPECT_EQ(afterAltF4, std::vector<int>{kIdCancel});
    EXPECT_EQ(afterHandledClose, std::vector<int>{});
    EXPECT_EQ(afterButtonEnter, std::vector<int>{40});
    EXPECT_TRUE(openAfterAll) << "only endDialog may end a dialog";
    EXPECT_EQ(result, kIdOk);
}

TEST(QtHost, ControlsLeaveTheirStateToTheProcedure)
{
    RecordingProcedure proc;
    runWithScript(kDialog, proc, [&](QtDialog& d) {
        proc.clear();
        QTest::mouseClick(control(d, 20), Qt::LeftButton);
        EXPECT_EQ(proc.commands(), (std::vector<std::pair<int, unsigned>>{
                                       {20, 0}
        }));
        // The recording procedure does not answer the click by setting a state, so the box has to
        // stay at 0 until setCheckState() is called.
        EXPECT_EQ(d.checkState(20), 0) << "a click only reports the command";
        d.setCheckState(20, 1);
        EXPECT_TRUE(static_cast<QCheckBox*>(control(d, 20))->isChecked());
        // State 2 is the third state, which Qt calls PartiallyChecked; control 21 is the
        // three-state box of the template.
        d.setCheckState(21, 2);
        EXPECT_EQ(d.checkState(21), 2);
        EXPECT_EQ(static_cast<QCheckBox*>(control(d, 21))->checkState(), Qt::PartiallyChecked);

        // Programmatic list changes report nothing and select nothing by themselves.
        proc.clear();
        d.clearList(30);
        for (const char* item : {"Comma", "Space", "Tab"}) {
            d.addListItem(30, item);
        }
        EXPECT_EQ(d.listSelection(30), -1);
        d.setListSelection(30, 1);
        EXPECT_EQ(d.text(30), "Space");
        // Index 7 lies past the three items, so the selection is cleared and reads -1 instead of
        // staying at 1.
        d.setListSelection(30, 7);
        EXPECT_EQ(d.listSelection(30), -1);
        // Puts the selection on the first item, so that the Down key below has a known result: 0
        // becomes 1.
        d.setListSelection(30, 0);
        EXPECT_TRUE(proc.commands().empty());

        // A choice with the keyboard alone, then a drop-down that closes.
        auto* list = static_cast<QComboBox*>(control(d, 30));
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Down);
        EXPECT_EQ(d.listSelection(30), 1);
        list->showPopup();
        list->hidePopup();
        // The record was cleared before the list was filled and the calls since then report
        // nothing, so the two commands come from the Down key and from the closing popup, in that
        // order.
        waitFor([&] { return proc.commands().size() >= 2; });
        EXPECT_EQ(proc.commands(), (std::vector<std::pair<int, unsigned>>{
                                       {30, kNotifySelChange},
                                       {30, kNotifyCloseUp  }
        }));

        d.setProgress(50, 37, "37%");
        auto* bar = static_cast<QProgressBar*>(control(d, 50));
        EXPECT_EQ(bar->value(), 37);
        EXPECT_EQ(bar->text(), "37%");
        d.setTitle("Other Title");
        EXPECT_EQ(d.widget()->windowTitle(), "Other Title");
        EXPECT_EQ(d.title(), "Other Title");
    });
}

TEST(QtHost, AUserFocusOnAnEditIsReported)
{
    RecordingProcedure proc;
    runWithScript(kDialog, proc, [&](QtDialog& d) {
        d.widget()->activateWindow();
        // Qt gives keyboard focus to widgets of the active window only, so without this wait the
        // click below might bring no focus event.
        EXPECT_TRUE(QTest::qWaitForWindowActive(d.widget()));
        // Starts with the focus on a button, away from both edits, so that each later move is a
        // real change. The record is cleared after it, leaving the click on 10 as the one expected
        // report.
        d.setFocus(40);
        proc.clear();
        d.setFocus(11); // programmatic: not reported
        QTest::mouseClick(control(d, 10), Qt::LeftButton);
        waitFor([&] { return !proc.commands().empty(); });
        EXPECT_EQ(proc.commands(), (std::vector<std::pair<int, unsigned>>{
                                       {10, kNotifySetFocus}
        }));
        EXPECT_EQ(d.focusedControl(), 10);
    });
}

TEST(QtHost, WorkerUpdatesAreAppliedOnTheGuiThreadBeforeTheWorkerGoesOn)
{
    RecordingProcedure proc;
    runWithScript(kDialog, proc, [&](QtDialog& d) {
        proc.clear();
        // Atomic because the GUI thread polls it while the worker runs. The plain variables beside
        // it are read only after join().
        std::atomic<bool> done{false};
        bool shownBeforeReturn = false, ranOnGui = false;
        char buffer[4];
        std::size_t cut = 0;
        std::thread worker([&] {
            d.setText(11, "from worker");
            // The widget is read on the GUI thread, right after setText returned.
            d.send([&] {
                ranOnGui = d.onUiThread();
                shownBeforeReturn = static_cast<QLineEdit*>(d.control(11))->text() == "from worker";
            });
            // Four bytes hold three characters and the terminator, so "from worker" is cut to
            // "fro" and the returned length is 3.
            cut = d.getText(11, buffer, sizeof buffer);
            for (unsigned i = 0; i < 5; ++i) {
                d.post(kCompletionMessageBase + i, i + 1, makeCompletionLParam(0));
            }
            done = true;
        });
        // This wait has to serve events: setText() and send() in the worker need the GUI thread to
        // go on, so joining first would deadlock. The flag alone is not enough either, as the
        // posts may still be queued when the worker ends.
        waitFor([&] { return done.load() && proc.messages().size() >= 5; });
        worker.join();
        EXPECT_TRUE(ranOnGui);
        EXPECT_TRUE(shownBeforeReturn);
        EXPECT_EQ(cut, 3u);
        EXPECT_STREQ(buffer, "fro");
        std::vector<Message> expected;
        for (unsigned i = 0; i < 5; ++i) {
            expected.push_back({kCompletionMessageBase + i, i + 1, 0});
        }
        std::vector<Message> posted;
        for (const Message& m : proc.messages()) {
            // Other messages may be in the record as well; only the completion range is compared.
            // The expected wParams run from 1 to 5, in the order of posting.
            if (m.message >= kCompletionMessageBase) {
                posted.push_back(m);
            }
        }
        EXPECT_EQ(posted, expected) << "posts arrive in order";
    });
}

TEST(QtHost, AnUnchangedTextCostsNoRoundTrip)
{
    RecordingProcedure proc;
    runWithScript(kDialog, proc, [&](QtDialog& d) {
        // Gives the field the text that the worker's call then repeats, so the second call has
        // nothing to change.
        d.setText(11, "same");
        // The GUI thread does not serve events here: a round trip would never return.
        auto result = std::async(std::launch::async, [&] { d.setText(11, "same"); });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    });
}

TEST(QtHost, MessageBoxKeepsTimersAndPostedMessagesFlowing)
{
    RecordingProcedure proc;
    std::atomic<int> ticks{0};
    // The hook is set before the dialog runs because it starts the timer on the initialisation
    // message, the first chance to do so.
    proc.hook = [&](DialogHost& d, unsigned message, std::uintptr_t wParam, long) {
        if (message == kMsgInitDialog) {
            d.startTimer(3, 5);
        }
        if (message == kMsgTimer && wParam == 3) {
            ++ticks;
        }
        return false;
    };
    runWithScript(kDialog, proc, [&](QtDialog& d) {
        std::atomic<int> boxResult{-1};
        bool completionSeen = false, ticked = false, stillOpen = false;
        // Registered before the worker asks for the box, since the callback has to be waiting when
        // the box appears.
        test::onWindow<QMessageBox>([&](QMessageBox* box) {
            EXPECT_EQ(box->text(), "Cannot open file: x.txt");
            EXPECT_EQ(box->windowTitle(), "Can't open");
            EXPECT_EQ(box->icon(), QMessageBox::Warning);
            // Joining here blocks the GUI thread, so the test also relies on post() returning
            // without waiting for that thread to handle the message.
            std::thread([&] {
                d.post(kCompletionMessageBase + 3, 77, makeCompletionLParam(11001));
            }).join();
            const int ticksAtOpen = ticks;
            // The message number, the 77 and the error 11001 must all match, which shows that the
            // parameters arrive unchanged through the box's event loop.
            completionSeen = waitFor([&] {
                for (const Message& m : proc.messages()) {
                    if (m.message == kCompletionMessageBase + 3 && m.wParam == 77
                        && completionError(m.lParam) == 11001) {
                        return true;
                    }
                }
                return false;
            });
            // Asks for at least three more ticks, so a single tick that was already due when the
            // box opened does not satisfy it.
            ticked = waitFor([&] { return ticks > ticksAtOpen + 2; });
            stillOpen = box->isVisible();
            // Closes the box only after the checks; this is what lets messageBox() return kIdOk in
            // the worker.
            box->accept();
        });
        std::thread worker([&] {
            boxResult = d.messageBox("Cannot open file: x.txt", "Can't open", BoxIcon::Warning);
        });
        // The worker stays in messageBox() until the box is closed, while this thread serves the
        // events that show it. The starting value -1 stands for no answer yet.
        waitFor([&] { return boxResult != -1; });
        worker.join();
        EXPECT_TRUE(completionSeen) << "a completion is handled while the box is open";
        EXPECT_TRUE(ticked);
        EXPECT_TRUE(stillOpen);
        EXPECT_EQ(boxResult, kIdOk);
        d.stopTimer(3);
    });
}

TEST(QtHost, NestedDialogRunsWhileTheOwnersTimerTicks)
{
    RecordingProcedure outer;
    std::atomic<int> ticks{0};
    outer.hook = [&](DialogHost& d, unsigned message, std::uintptr_t wParam, long) {
        if (message == kMsgInitDialog) {
            d.startTimer(3, 5);
        }
        if (message == kMsgTimer && wParam == 3) {
            ++ticks;
        }
        return false;
    };
    runWithScript(kDialog, outer, [&](QtDialog& d) {
        RecordingProcedure inner;
        // Queued before runDialog(), which does not return until the inner dialog ends. The call
        // therefore fires inside the nested event loop, when both dialogs are open.
        QTimer::singleShot(0, [&] {
            const int before = ticks;
            EXPECT_TRUE(waitFor([&] { return ticks > before + 2; }));
            auto open = QtDialog::openDialogs();
            ASSERT_EQ(open.size(), 2u);
            EXPECT_EQ(open.back()->widget()->parentWidget(), d.widget());
            // The click on OK ends the inner dialog and gives runDialog() its result, so the
            // script can go on.
            QTest::mouseClick(open.back()->control(kIdOk), Qt::LeftButton);
        });
        EXPECT_EQ(d.runDialog(kDialog, inner), kIdOk);
        EXPECT_EQ(inner.messages().front().message, kMsgInitDialog);
        d.stopTimer(3);
    });
}

TEST(QtHost, LayoutFollowsTheDialogUnitsOfTheFont)
{
    RecordingProcedure proc;
    runWithScript(kDialog, proc, [&](QtDialog& d) {
        // The expected pixels are computed from the font the dialog really has, so the test does
        // not depend on which font the platform supplies.
        const DialogUnits u = dialogUnitsOf(d.widget()->font());
        EXPECT_GT(u.baseX, 3);
        EXPECT_GT(u.baseY, 7);
        EXPECT_EQ(d.widget()->width(), u.x(200));
        EXPECT_EQ(d.widget()->height(), u.y(120));
        EXPECT_EQ(control(d, 40)->geometry(), QRect(u.x(80), u.y(40), u.x(40), u.y(14)));
        const Size screen = d.screenSize();
        const Size window = d.windowSize();
        d.moveWindow(screen.width / 2 - window.width / 2, 7);
        // Compares frameGeometry(), which includes the title bar and borders: moveWindow() places
        // the outer frame, centred across the screen and 7 pixels from the top.
        EXPECT_EQ(d.widget()->frameGeometry().topLeft(),
                  QPoint(screen.width / 2 - window.width / 2, 7));
        EXPECT_TRUE(static_cast<QPushButton*>(control(d, kIdOk))->isDefault());
    });
}

TEST(QtHost, EndDialogDuringInitialisationNeverShowsTheDialog)
{
    RecordingProcedure proc;
    proc.hook = [](DialogHost& d, unsigned message, std::uintptr_t, long) {
        if (message == kMsgInitDialog) {
            // The dialog is ended from within its own initialisation, before any user input. The 5
            // has no meaning beyond being recognisable as the result that runModal() must hand
            // back.
            d.endDialog(5);
        }
        return false;
    };
    QtWindowSystem system;
    EXPECT_EQ(system.runModal(kDialog, proc), 5);
}

} // namespace
} // namespace tandril
