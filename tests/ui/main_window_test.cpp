// The main window procedure on the headless host: gating, start protocols, completion
// routing, close handling, focus, centring, file selection and unattended runs.
#include "tests/ui/window_fixture.h"
#include "ui/dialogs.h"
#include "ui/templates.h"

#include <filesystem>
#include <fstream>
#include <map>

namespace tandril::test {
namespace {

// Drives the main window through typed text, clicks and posted messages, then compares its texts,
// the recorded boxes and the run flags in state->run. Tests that need a run in progress hold back
// its name lookups: startHeldForwardBatch() opens the window and returns once three are pending,
// and releaseEverything() lets them finish. Answers to boxes and file requests are queued before
// the click that asks for them. A run flag or text is read only after a click, a flush or a wait
// has let the window act.
constexpr const char* kBusyText = "Wait for prior operation to complete or press CANCEL";

// Takes a snapshot by control id, so that a test can show with one comparison that nothing visible
// changed. Controls with id -1 are left out and their texts are not compared.
std::map<int, std::string> allTexts(HeadlessDialog& window)
{
    std::map<int, std::string> texts;
    for (const ControlTemplate& c : mainDialogTemplate().controls) {
        if (c.id != -1) {
            texts[c.id] = window.text(c.id);
        }
    }
    return texts;
}

// Adds a batch that stays in progress for as long as a test needs it, so the checks made during a
// run don't depend on how fast lookups are.
class MainWindowTest : public MainWindowFixture
{
protected:
    // A forward batch of three names whose completions the test releases.
    void startHeldForwardBatch()
    {
        dir.write("names.txt", "alpha.test\r\nbeta.test\r\ngamma.test\r\n");
        names.addForward("alpha.test", {"10.0.0.1"});
        names.addForward("beta.test", {"10.0.0.2"});
        names.addForward("gamma.test", {"10.0.0.3"});
        names.addReverse("10.0.0.1", "alpha.test");
        names.addReverse("10.0.0.2", "beta.test");
        names.addReverse("10.0.0.3", "gamma.test");
        // Set before the run starts. Otherwise a lookup could complete at once, and the wait below
        // might never see all three pending together.
        names.setManualCompletion(true);
        openWindow();
        windows.typeText(kIdFwdInput, dir.file("names.txt"));
        windows.typeText(kIdFwdOutput, dir.file("out.txt"));
        click(kIdFwdRunButton);
        ASSERT_TRUE(windows.waitUntil([&] { return names.pendingCount() == 3; }));
    }

    // Manual completion goes off first, so lookups begun from here on complete by themselves.
    // Those already held are completed inside the wait, again on each poll, which also catches one
    // that was queued just before the switch. The run is over when ready is back at 1.
    void releaseEverything()
    {
        names.setManualCompletion(false);
        ASSERT_TRUE(windows.waitUntil([&] {
            names.completeAll();
            return state->run.ready.load() == 1;
        }));
    }
};

TEST_F(MainWindowTest, OpensIdleTitledCentredWithFocusOnTheAddress)
{
    // Both sizes are set before the window opens, because it works out its position while opening.
    windows.setScreenSize({1024, 768});
    windows.setWindowSize("TANDRIL_DIALOG", {600, 500});
    openWindow();
    EXPECT_EQ(window->title(), windowTitle());
    // "IDLE", then the local host's display shows its own word.
    EXPECT_EQ(window->text(kIdStateWord), "Local Host");
    // The cancel flag stands at 1 in a window that has just opened, so a 1 alone doesn't prove
    // that someone pressed Cancel.
    EXPECT_EQ(state->run.cancelRequested.load(), 1);
    EXPECT_EQ(window->focusedControl(), kIdAddressInput);
    ASSERT_FALSE(window->moves().empty());
    // Across, (1024 - 600) / 2 = 212. Down, an even split would be (768 - 500) / 2 = 134, but the
    // expected place is 14 higher, at 120.
    EXPECT_EQ(window->moves().back(), std::make_pair(212, 120));
    EXPECT_TRUE(window->timerActive(kMainTimerId));
    EXPECT_EQ(state->run.mainWindow.load(), window);
}

// Each click must add exactly one warning and leave the batch alone. forwardMode has to stay 1
// because the completions still to come are routed by it: a gated button that changed it before
// the busy check would send them the reverse way.
TEST_F(MainWindowTest, EveryGatedButtonWarnsWhileAForwardBatchRunsAndRoutingStays)
{
    startHeldForwardBatch();
    const int gated[] = {512, 511, 522, 533, 543, 523, 534, 544, 521,
                         531, 532, 541, 542, 571, 575, 573, 574};
    for (int id : gated) {
        SCOPED_TRACE(id);
        const std::size_t before = windows.boxes().size();
        click(id);
        const auto boxes = windows.boxes();
        ASSERT_EQ(boxes.size(), before + 1);
        EXPECT_EQ(boxes.back().text, kBusyText);
        EXPECT_EQ(boxes.back().caption, "Not Done");
        EXPECT_EQ(boxes.back().icon, BoxIcon::Warning);
        EXPECT_EQ(state->run.forwardMode.load(), 1);
        EXPECT_EQ(state->run.ready.load(), 0);
    }
    // When idle, 521, 531, 532, 541 and 542 ask for a file and 571 opens a dialog. Neither may
    // have happened behind the warnings.
    EXPECT_TRUE(windows.fileRequests().empty());
    EXPECT_EQ(windows.activeDialog(), window);

    releaseEverything();
    ASSERT_TRUE(waitForState("DONE - Checked:"));
    // The forward completion wrote every name with its address: none went the reverse way.
    const std::string out = dir.read("out.txt");
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        EXPECT_NE(out.find(address), std::string::npos) << address << " in\n" << out;
    }
    // The completion step reports a task handle it can't place in a box captioned "ERROR". The
    // boxes from the gated clicks are captioned "Not Done", so they don't disturb this check.
    for (const BoxRecord& box : windows.boxes()) {
        EXPECT_NE(box.caption, "ERROR") << box.text;
    }
}

TEST_F(MainWindowTest, CancelWhileIdleChangesNothingVisible)
{
    openWindow();
    // The flag is already 1 after opening. It is cleared here so that the 1 checked below can only
    // come from the click.
    state->run.cancelRequested = 0;
    const auto before = allTexts(*window);
    click(kIdCancel);
    EXPECT_EQ(allTexts(*window), before);
    EXPECT_EQ(state->run.cancelRequested.load(), 1);
    EXPECT_TRUE(windows.boxes().empty());
    EXPECT_FALSE(window->ended());
}

// A close request during a run is not granted: it gives one warning, and the Cancel that follows
// sets the flag and the state word. The window must also outlive the end of the cancelled run, so
// the earlier request is not kept for later. Only a new request, made when idle, ends it.
TEST_F(MainWindowTest, CloseRequestDuringABatchWarnsThenCancelsAndTheWindowStays)
{
    startHeldForwardBatch();
    windows.requestClose();
    windows.flush(); // the close request
    windows.flush(); // the Cancel command the dialog manager follows it with
    const auto boxes = windows.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.back().caption, "Not Done");
    EXPECT_EQ(window->text(kIdStateWord), "CANCELING");
    EXPECT_EQ(state->run.cancelRequested.load(), 1);
    EXPECT_FALSE(window->ended());

    releaseEverything();
    EXPECT_FALSE(window->ended());
    windows.requestClose();
    ui.join();
    EXPECT_TRUE(window->ended());
}

TEST_F(MainWindowTest, CancelInThePauseAfterDoneLeavesTheWindowShowingDone)
{
    // The run shows its last words, then pauses 1.2 s while still running: a Cancel then
    // shows "CANCELING", which stayed on the idle window for good.
    startHeldForwardBatch();
    // The order matters: lookups begun after the switch complete by themselves, so one
    // completeAll() is enough for the three that are known to be pending.
    names.setManualCompletion(false);
    names.completeAll();
    ASSERT_TRUE(windows.waitUntil([&] { return window->text(kIdStateWord) == "DONE - Checked:"; }));
    // The click has to fall inside the pause. On a machine too slow for that the test stops here
    // with its reason, instead of checking a Cancel on an idle window.
    ASSERT_EQ(state->run.running.load(), 1) << "the pause after the last words is over already";
    click(kIdCancel);
    EXPECT_EQ(window->text(kIdStateWord), "CANCELING");
    // The last words must be back by the time ready turns 1, so the text is read straight after
    // this wait without a second one.
    ASSERT_TRUE(windows.waitUntil([&] { return state->run.ready.load() == 1; }));
    EXPECT_EQ(window->text(kIdStateWord), "DONE - Checked:");
}

TEST_F(MainWindowTest, ExitWhileIdleEndsTheWindow)
{
    openWindow();
    windows.click(574);
    // Ending the window is what lets join() return, so ended() is read once the window has
    // finished.
    ui.join();
    EXPECT_TRUE(window->ended());
    EXPECT_TRUE(windows.boxes().empty());
}

TEST_F(MainWindowTest, AStartWithAnEmptyPathFieldLeavesTheWindowIdle)
{
    const struct
    {
        const char* text;
        int field;
        int button;
    } rows[] = {
        {"forward output empty", kIdFwdOutput, kIdFwdRunButton},
        {"forward input empty",  kIdFwdInput,  kIdFwdRunButton},
        {"reverse output empty", kIdRevOutput, kIdRevRunButton},
        {"probe log empty",      kIdProbeLog,  kIdProbeButton },
    };
    openWindow();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        windows.typeText(row.field, "");
        windows.flush();
        // The mode is flipped for each row, so the two forward rows begin with different modes. A
        // start that set forwardMode before checking its path would change it in one of them.
        state->run.forwardMode = 1 - state->run.forwardMode.load();
        const int mode = state->run.forwardMode.load();
        // Taken after the field was emptied, so the only change it could reveal is one made by the
        // click.
        const auto before = allTexts(*window);
        click(row.button);
        EXPECT_EQ(state->run.ready.load(), 1);
        EXPECT_EQ(state->run.running.load(), 0);
        EXPECT_EQ(state->run.forwardMode.load(), mode);
        EXPECT_EQ(allTexts(*window), before);
        EXPECT_TRUE(windows.boxes().empty());
        // Filled again so that the next row is refused for its own empty field and not for this
        // one.
        windows.typeText(row.field, "x.txt");
    }
}

// An end below the start walks on through 255.255.255.255: the window asks before it starts
// such a probe, and Cancel leaves it idle.
TEST_F(MainWindowTest, AProbeThatWouldWrapAsksFirst)
{
    openWindow();
    windows.typeText(kIdProbeStart, "10.0.0.9");
    windows.typeText(kIdProbeEnd, "10.0.0.1");
    windows.typeText(kIdProbeLog, dir.file("n.log"));
    // The click below brings up the question, so its answer has to be waiting already.
    windows.queueBoxAnswer(kIdCancel);
    click(kIdProbeButton);
    const auto boxes = windows.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The number equals end minus start in 32 bits: 1 - 9 = -8, which wraps to 4294967296 - 8 =
    // 4294967288.
    EXPECT_EQ(boxes[0].text, "The probe from 10.0.0.9 to 10.0.0.1 would pass 255.255.255.255 and "
                             "walk 4294967288 addresses.\nProbe them all?");
    EXPECT_EQ(boxes[0].caption, "Probe");
    EXPECT_EQ(boxes[0].icon, BoxIcon::Question);
    EXPECT_EQ(state->run.ready.load(), 1);
    EXPECT_EQ(state->run.running.load(), 0);
    // The question comes before the log is opened, so a declined probe leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "n.log"));
}

TEST_F(MainWindowTest, AnOverlongPathIsRefusedNotCut)
{
    openWindow();
    // The name alone has 820 characters, and the folder in front makes the path longer still.
    const std::string longPath = dir.file(std::string(820, 'a'));
    windows.typeText(kIdRevOutput, longPath);
    click(kIdRevRunButton);
    const auto boxes = windows.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // The message must hold the whole path. One cut to fit would name a different file, and
    // opening that could overwrite something the user never chose.
    EXPECT_EQ(boxes[0].text, "Cannot open file: " + longPath);
    EXPECT_EQ(boxes[0].caption, "Can't open");
    EXPECT_EQ(state->run.ready.load(), 1);
    EXPECT_EQ(state->run.running.load(), 0);
}

TEST_F(MainWindowTest, StatusFieldsGiveTheFocusBackToTheAddressField)
{
    openWindow();
    // Walks the ids as one unbroken range, so it relies on the status fields being numbered
    // without gaps between these two.
    for (int id = kIdCompletedCount; id <= kIdPercent; ++id) {
        SCOPED_TRACE(id);
        // The focus is first moved elsewhere and checked. After the first pass it already rests on
        // the address field, and the last check would hold even if nothing had moved it.
        windows.focus(kIdNameInput);
        windows.flush();
        ASSERT_EQ(window->focusedControl(), kIdNameInput);
        windows.focus(id);
        windows.flush();
        EXPECT_EQ(window->focusedControl(), kIdAddressInput);
    }
}

TEST_F(MainWindowTest, CompletionMessagesOfTheWholeRangeAreRouted)
{
    openWindow();
    // Slots 25 to 32 do not exist: the completion step reports each; 1159 is no completion.
    window->post(kCompletionMessageBase + 25, 7, 0);
    window->post(kLastCompletionMessage, 8, 0);
    window->post(kLastCompletionMessage + 1, 9, 0);
    windows.flush();
    const auto boxes = windows.boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, "ERROR");
    // The message's first parameter appears as eight digits filled with zeros, so 7 and 8 show
    // which post made which box. The third post, with 9, must make none.
    EXPECT_EQ(boxes[0].text, "Async routine got invalid task handle: 00000007");
    EXPECT_EQ(boxes[1].text, "Async routine got invalid task handle: 00000008");
}

// The folder part keeps its slash: "/var/log/net.log" splits into "/var/log/" and "net.log".
// Without a slash the folder is empty, and with a slash at the end the name is. mustExist is true
// just for the two input fields, since a log or an output may be a new file.
TEST_F(MainWindowTest, BrowseSplitsTheFieldAtItsLastSlashAndKeepsItOnCancel)
{
    // Longer than the 499 characters a request takes as its name. The last row expects the cut
    // there, while the field itself keeps all 603 characters of "/d/" and the name.
    const std::string longName(600, 'n');
    const struct
    {
        const char* text;
        int button;
        int field;
        std::string fieldText;
        std::optional<std::string> answer;
        std::string directory, name, filter, title, extension;
        bool mustExist;
    } rows[] = {
  // clang-format off
        {"log file",            521, kIdProbeLog,  "/var/log/net.log", "/tmp/a.log", "/var/log/", "net.log",
         "Log Files - *.log,*.log,All Files - *.*,*.*", "Select Log File", ".log", false},
        {"no slash",            531, kIdRevInput,  "rev-in.txt", "/tmp/in.txt", "", "rev-in.txt",
         "Text Files - *.txt,*.txt,All Files - *.*,*.*", "Select Input File", ".txt", true},
        {"directory only",      542, kIdFwdOutput, "/out/", "/out/x.txt", "/out/", "",
         "Text Files - *.txt,*.txt,All Files - *.*,*.*", "Select Input File", ".txt", false},
        {"cancelled",           541, kIdFwdInput,  "/data/in.txt", std::nullopt, "/data/", "in.txt",
         "Text Files - *.txt,*.txt,All Files - *.*,*.*", "Select Input File", ".txt", true},
        {"overlong name is cut", 532, kIdRevOutput, "/d/" + longName, std::nullopt, "/d/",
         longName.substr(0, 499), "Text Files - *.txt,*.txt,All Files - *.*,*.*",
         "Select Input File", ".txt", false},
  // clang-format on
    };
    openWindow();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        windows.typeText(row.field, row.fieldText);
        windows.queueFileAnswer(row.answer);
        click(row.button);
        const auto requests = windows.fileRequests();
        ASSERT_FALSE(requests.empty());
        const FileRequest& r = requests.back();
        EXPECT_EQ(r.initialDirectory, row.directory);
        EXPECT_EQ(r.initialName, row.name);
        EXPECT_EQ(r.filter, row.filter);
        EXPECT_EQ(r.title, row.title);
        EXPECT_EQ(r.defaultExtension, row.extension);
        EXPECT_EQ(r.mustExist, row.mustExist);
        // An answer replaces the field's text. No answer stands for a cancelled dialog and leaves
        // what was typed.
        EXPECT_EQ(window->text(row.field), row.answer.value_or(row.fieldText));
    }
}

// Button 572 is not among the gated ids tried above. One click must give one help request and add
// one to the count.
TEST_F(MainWindowTest, HelpOpensTheManualUngated)
{
    openWindow();
    click(572);
    EXPECT_EQ(windows.helpSections(), std::vector<std::string>{""});
    EXPECT_EQ(state->dialogs.helpOpened, 1);
}

TEST_F(MainWindowTest, VersionButtonShowsTheVersionDialog)
{
    // Filled in before the window opens, so the version dialog finds it. The version word 0x0202
    // is shown as "2.2", one byte on each side of the dot.
    state->dialogs.socketsInfo = {"resolver 1.0", "Running; servers 127.0.0.1:53", 0x0202};
    openWindow();
    windows.click(571);
    HeadlessDialog* version = windows.waitForDialog("WINSOCK_VERSION_DIALOG");
    ASSERT_NE(version, nullptr);
    // Lets the dialog handle what is still queued from its opening before its texts are read.
    windows.flush();
    EXPECT_EQ(version->text(kIdVersionTitle), windowTitle());
    EXPECT_EQ(version->text(kIdVersionResolver), "resolver 1.0   Reported version 2.2");
    EXPECT_EQ(version->text(kIdVersionStatus), "Running; servers 127.0.0.1:53");
    // Only the beginning is compared, because the rest depends on the machine that runs the test.
    EXPECT_EQ(version->text(kIdVersionSystem).rfind("OS Version: ", 0), 0u);
    windows.click(kIdOk);
    ASSERT_TRUE(windows.waitUntil([&] { return version->ended(); }));
    // With the version dialog gone, the main window must be the active one again, or later clicks
    // would not reach it.
    EXPECT_EQ(windows.activeDialog(), window);
}

} // namespace
} // namespace tandril::test
