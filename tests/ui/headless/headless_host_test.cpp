// What only the headless host offers: scripted and recorded boxes, file answers, help
// sections, geometry, the loop-less dialog of unit tests and the user's input helpers.
#include "ui/headless/headless_host.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace tandril {
namespace {

// Exercises the headless window system directly, without the program's own dialogs. Most tests
// open a small template without a loop and call the dialog's input helpers, whose notifications
// reach the procedure before the helper returns; posted messages wait for processPending. The
// later tests run a real modal loop, through runModal or runScripted, to check its end, its
// unwinding and its timers while other work goes on. Recorder keeps what a procedure receives, so
// the tests can compare the exact sequence of messages.
DialogTemplate smallTemplate()
{
    DialogTemplate t{"SMALL", "Small", 100, 80, true, {}};
    // The tests address these controls by number, and Recorder ends the dialog on buttons 1 and 2,
    // so an id changed here must change there too. The label's -1 is not an address: the dialog
    // reports no such control.
    t.controls = {
        {-1, ControlKind::Label,         "Name:",  0, 0, 10, 10},
        {10, ControlKind::Edit,          "abc",    0, 0, 10, 10},
        {11, ControlKind::ReadOnlyEdit,  "",       0, 0, 10, 10},
        {20, ControlKind::DropDownList,  "",       0, 0, 10, 10},
        {30, ControlKind::CheckBox,      "&Check", 0, 0, 10, 10},
        {1,  ControlKind::DefaultButton, "OK",     0, 0, 10, 10},
        {2,  ControlKind::Button,        "Cancel", 0, 0, 10, 10},
    };
    return t;
}

// Records every message; ends the dialog on command 1 or 2.
class Recorder : public DialogProcedure
{
public:
    // Keeps the number and the first parameter only; the last parameter of handle is not recorded.
    struct Message
    {
        unsigned message;
        std::uintptr_t wParam;
    };
    // Returns false even for the commands it acts on, so recording never claims a message as
    // handled.
    bool handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long) override
    {
        {
            // The lock covers the recording only. It is released before endDialog, so a message
            // delivered from inside that call could be recorded without locking the same mutex
            // twice.
            std::lock_guard lock(m_mutex);
            m_messages.push_back({message, wParam});
        }
        // Only notification 0, a plain click, ends the dialog; a focus change on button 1 or 2
        // does not.
        if (message == kMsgCommand && (commandId(wParam) == 1 || commandId(wParam) == 2)
            && commandNotification(wParam) == 0) {
            dialog.endDialog(commandId(wParam));
        }
        return false;
    }
    // Returns a copy made under the lock, so the caller can go through it while further messages
    // are recorded.
    std::vector<Message> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // Filters the copy from messages(), giving control id and notification packed together in the
    // order they arrived.
    std::vector<std::uintptr_t> commands()
    {
        std::vector<std::uintptr_t> out;
        for (const Message& m : messages()) {
            if (m.message == kMsgCommand) {
                out.push_back(m.wParam);
            }
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

TEST(HeadlessHost, ControlsComeFromTheTemplate)
{
    HeadlessWindowSystem system;
    DialogTemplate t = smallTemplate();
    HeadlessDialog& d = system.open(t);
    EXPECT_EQ(d.title(), "Small");
    EXPECT_EQ(d.text(10), "abc");
    EXPECT_EQ(d.text(30), "&Check");
    EXPECT_FALSE(d.hasControl(-1));
    EXPECT_EQ(d.listSelection(20), -1);

    // Room for two characters and the terminator: "abc" is cut to "ab", and the returned length,
    // 2, does not count the terminator.
    char small[3];
    EXPECT_EQ(d.getText(10, small, sizeof small), 2u);
    EXPECT_STREQ(small, "ab");

    d.addListItem(20, "Comma");
    d.addListItem(20, "Space");
    d.setListSelection(20, 1);
    EXPECT_EQ(d.listSelection(20), 1);
    d.setListSelection(20, 2); // out of range: no selection
    EXPECT_EQ(d.listSelection(20), -1);
    d.clearList(20);
    EXPECT_TRUE(d.listItems(20).empty());
}

TEST(HeadlessHost, ScriptedBoxesAreAnsweredInOrderAndRecorded)
{
    HeadlessWindowSystem system;
    DialogTemplate t = smallTemplate();
    HeadlessDialog& d = system.open(t);
    // One answer is queued for two boxes: the first takes the 7, and the second, finding none
    // left, gets OK. Both are recorded, the first under the resource name of the dialog that
    // showed it.
    system.queueBoxAnswer(7);
    EXPECT_EQ(d.messageBox("first", "One", BoxIcon::Error), 7);
    EXPECT_EQ(system.messageBox("second", "Two", BoxIcon::Information), kIdOk);
    auto boxes = system.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "first");
    EXPECT_EQ(boxes[0].caption, "One");
    EXPECT_EQ(boxes[0].icon, BoxIcon::Error);
    EXPECT_EQ(boxes[0].owner, "SMALL");
    EXPECT_EQ(boxes[1].owner, "");
}

TEST(HeadlessHost, ConsoleBoxesPrintAndAnswerOk)
{
    HeadlessWindowSystem system;
    system.setConsoleBoxes(true);
    system.queueBoxAnswer(5); // ignored by the console policy
    // Capturing must start before the box is shown and ends before the checks. An answer of 5
    // would mean that the queued one was used after all.
    testing::internal::CaptureStderr();
    int answer = system.messageBox("Cannot open file: x", "Can't open", BoxIcon::Error);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, kIdOk);
    EXPECT_NE(err.find("Can't open"), std::string::npos);
    EXPECT_NE(err.find("Cannot open file: x"), std::string::npos);
}

TEST(HeadlessHost, FileAnswersHelpAndGeometry)
{
    HeadlessWindowSystem system;
    system.setScreenSize({800, 600});
    // Sizes are kept by resource name, so this one does not touch the SMALL dialog, whose size is
    // worked out from its template: 100 * 6/4 = 150 wide and 80 * 13/8 = 130 high.
    system.setWindowSize("OTHER", {600, 500});
    DialogTemplate t = smallTemplate();
    HeadlessDialog& d = system.open(t);
    system.queueFileAnswer(std::string("/tmp/in.txt"));
    FileRequest request;
    request.title = "Input";
    EXPECT_EQ(d.chooseFile(request), std::optional<std::string>("/tmp/in.txt"));
    // The only queued answer is used up, so this request comes back without a file, as if the user
    // had cancelled. It is still recorded, hence two requests below.
    EXPECT_EQ(d.chooseFile(request), std::nullopt);
    ASSERT_EQ(system.fileRequests().size(), 2u);
    EXPECT_EQ(system.fileRequests()[0].title, "Input");

    d.openHelp("");
    d.openHelp("Output Format Options:");
    EXPECT_EQ(system.helpSections(), (std::vector<std::string>{"", "Output Format Options:"}));

    EXPECT_EQ(d.screenSize().width, 800);
    EXPECT_EQ(d.windowSize().width, 150); // 100 dialog units
    EXPECT_EQ(d.windowSize().height, 130);
    d.moveWindow(3, 4);
    EXPECT_EQ(d.moves(), (std::vector<std::pair<int, int>>{
                             {3, 4}
    }));

    // The same controls under the other name now take the size set above, 500 high, instead of the
    // computed 130.
    DialogTemplate other = smallTemplate();
    other.resourceName = "OTHER";
    EXPECT_EQ(system.open(other).windowSize().height, 500);
}

TEST(HeadlessHost, UserInputNotifiesLikeTheDialogManager)
{
    HeadlessWindowSystem system;
    DialogTemplate t = smallTemplate();
    Recorder recorder;
    HeadlessDialog& d = system.open(t, &recorder);
    // Filling the list from the program sends no notification; the recorded commands begin with
    // the typing.
    d.addListItem(20, "a");
    d.addListItem(20, "b");

    d.typeText(10, "xyz");
    d.selectListItem(20, 1);
    d.selectListItem(20, 0, false);
    d.click(30);
    EXPECT_EQ(d.text(10), "xyz");
    EXPECT_EQ(d.listSelection(20), 0);
    EXPECT_EQ(d.checkState(30), 0); // check boxes do not toggle themselves
    // Typing reports the focus and then the change. Choosing from the open list reports the
    // selection and then the closing, while the choice made with false reports the selection
    // alone.
    EXPECT_EQ(recorder.commands(), (std::vector<std::uintptr_t>{
                                       makeCommandWParam(10, kNotifySetFocus),
                                       makeCommandWParam(10, kNotifyChange),
                                       makeCommandWParam(20, kNotifySelChange),
                                       makeCommandWParam(20, kNotifyCloseUp),
                                       makeCommandWParam(20, kNotifySelChange),
                                       makeCommandWParam(30, kNotifyClicked),
                                   }));
}

TEST(HeadlessHost, EnterClicksTheFocusedPushButton)
{
    HeadlessWindowSystem system;
    DialogTemplate t = smallTemplate();
    Recorder recorder;
    HeadlessDialog& d = system.open(t, &recorder);
    // Button 1 is the template's default, so a result of 2 shows that the focus decides. Moving
    // the focus from the program records no command of its own.
    d.setFocus(2);
    d.pressEnter();
    EXPECT_EQ(recorder.commands(), (std::vector<std::uintptr_t>{makeCommandWParam(2)}));
    EXPECT_TRUE(d.ended());
    EXPECT_EQ(d.result(), 2);
}

TEST(HeadlessHost, PostedMessagesWaitForTheLoopOrProcessPending)
{
    HeadlessWindowSystem system;
    DialogTemplate t = smallTemplate();
    Recorder recorder;
    HeadlessDialog& d = system.open(t, &recorder);
    std::thread poster([&] { d.post(0x8001, 1, 0); });
    // After the join the message has certainly been posted, so the count of one below means that
    // it is waiting, not that it is late.
    poster.join();
    EXPECT_EQ(recorder.messages().size(), 1u); // only the opening message
    system.processPending();
    ASSERT_EQ(recorder.messages().size(), 2u);
    EXPECT_EQ(recorder.messages()[1].message, 0x8001u);
}

// A worker's send queued as the loop ends is still carried out, and later sends run at once.
TEST(HeadlessHost, SendsAroundTheEndOfTheLoopNeverHang)
{
    HeadlessWindowSystem system;
    DialogTemplate t = smallTemplate();
    Recorder recorder;
    std::atomic<bool> stop{false};
    std::atomic<int> sends{0};
    std::thread worker;
    // Passes everything on to the recorder, but first runs onInit on the opening message, which
    // gives the test the dialog while its loop is starting.
    struct Starter : DialogProcedure
    {
        Recorder& inner;
        std::function<void(DialogHost&)> onInit;
        Starter(Recorder& r, std::function<void(DialogHost&)> f) : inner(r), onInit(std::move(f)) {}
        bool handle(DialogHost& d, unsigned m, std::uintptr_t w, long l) override
        {
            if (m == kMsgInitDialog) {
                onInit(d);
            }
            return inner.handle(d, m, w, l);
        }
    } starter(recorder, [&](DialogHost& d) {
        // The worker holds a pointer of its own instead of referring to the lambda's parameter,
        // and goes on using it after runModal has returned, so the dialog object must outlive its
        // loop.
        worker = std::thread([&, host = &d] {
            while (!stop) {
                host->send([&] { ++sends; });
            }
        });
        // Posted while the dialog is opening, so the loop ends almost at once, with the worker in
        // the middle of its sends. The recorder turns this command into result 1.
        d.post(kMsgCommand, makeCommandWParam(1), 0);
    });
    // Checks up to the join use EXPECT, not ASSERT: leaving the test early would destroy a thread
    // that can still be joined, which terminates the program.
    EXPECT_EQ(system.runModal(t, starter), 1);
    int atEnd = sends.load();
    // More than ten further sends must complete after the loop is gone; a send that waited for the
    // loop would stop the count and fail here.
    EXPECT_TRUE(system.waitUntil([&] { return sends.load() > atEnd + 10; }));
    // Must come before the join, since the worker runs until it sees the flag.
    stop = true;
    worker.join();
}

} // namespace
} // namespace tandril

namespace tandril {
namespace {

// A script that gives up (a failed wait) leaves no box or dialog open behind it.
TEST(HeadlessHost, RunScriptedUnwindsWhatTheScriptLeftOpen)
{
    HeadlessWindowSystem system;
    DialogTemplate t = smallTemplate();
    DialogTemplate child = smallTemplate();
    child.resourceName = "CHILD";
    // One type serves both levels. The outer one opens the child on a click of 30, and the child's
    // shows a box when field 11 gets the focus. Both calls block, so each result is stored only
    // once the inner dialog or box has ended.
    struct Opener : DialogProcedure
    {
        DialogTemplate* child = nullptr;
        DialogProcedure* inner = nullptr;
        int childResult = 0;
        int boxAnswer = 0;
        bool handle(DialogHost& d, unsigned m, std::uintptr_t w, long) override
        {
            if (m == kMsgCommand && w == makeCommandWParam(30)) {
                childResult = d.runDialog(*child, *inner);
            }
            if (m == kMsgCommand && w == makeCommandWParam(11, kNotifySetFocus)) {
                boxAnswer = d.messageBox("held", "Held", BoxIcon::Information);
            }
            return m == kMsgInitDialog;
        }
    } opener, childOpener;
    // Only the outer procedure needs these; the child's stay null because the script never clicks
    // 30 there.
    opener.child = &child;
    opener.inner = &childOpener;
    // Without holding, the box would be answered at once and nothing would be left open when the
    // script ends.
    system.holdAllBoxes(true);
    // An ASSERT in here leaves only the script, not the test. The script returns with a box open
    // over the child and the child over the outer dialog, and all three must end before
    // runScripted can return.
    int result = system.runScripted(t, opener, [&] {
        system.click(30);
        ASSERT_TRUE(system.waitForDialog("CHILD"));
        system.focus(11); // the child's read-only field: its procedure shows a held box
        ASSERT_TRUE(system.waitUntil([&] { return system.openBoxCount() == 1; }));
    });
    // The unwinding goes from the inside out: the box is answered with OK, and then the child and
    // the outer dialog each end with the script's own result.
    EXPECT_EQ(result, HeadlessWindowSystem::kScriptEndedResult);
    EXPECT_EQ(opener.childResult, HeadlessWindowSystem::kScriptEndedResult);
    EXPECT_EQ(system.openBoxCount(), 0);
    EXPECT_EQ(childOpener.boxAnswer, kIdOk);
}

} // namespace
} // namespace tandril

namespace tandril {
namespace {

// A timer whose handler outlasts its period is always due; posted messages still get through.
TEST(HeadlessHost, SlowTimerDoesNotStarvePostedMessages)
{
    HeadlessWindowSystem system;
    DialogTemplate t = smallTemplate();
    struct Slow : DialogProcedure
    {
        // Atomic because the script reads the counters while the dialog's loop is adding to them.
        std::atomic<int> posted{0};
        std::atomic<int> ticks{0};
        bool handle(DialogHost& d, unsigned m, std::uintptr_t, long) override
        {
            if (m == kMsgInitDialog) {
                d.startTimer(1, 1);
            }
            if (m == kMsgTimer) {
                ++ticks;
                // Spins for 3 ms against a period of 1 ms, so the next tick is already due when
                // the handler returns.
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            if (m == 0x8002) {
                ++posted;
            }
            return false;
        }
    } slow;
    system.runScripted(t, slow, [&] {
        // Waits until the timer is well behind before posting; otherwise the messages could slip
        // through before the first tick.
        ASSERT_TRUE(system.waitUntil([&] { return slow.ticks >= 3; }));
        for (int i = 0; i < 5; ++i) {
            system.post(0x8002, 0, 0);
        }
        // A loop that took due timers first every time would never reach five posted messages; the
        // two-second limit turns that into a failure instead of a long wait.
        EXPECT_TRUE(system.waitUntil([&] { return slow.posted == 5; }, std::chrono::seconds(2)));
    });
}

} // namespace
} // namespace tandril
