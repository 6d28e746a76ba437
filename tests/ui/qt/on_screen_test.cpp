// The window as the user sees it, on a real X server (Xvfb, bare and under openbox): what the
// screen holds is compared with a fresh render of the widgets while a batch runs, after a
// Cancel in the pause after a run's last words, after a click on the output options' boxes
// and after typing; real key presses reach the window
// after a dialog closed; titles and captions carry no suffix; the file choosers name each
// filter once; Help without a browser says where the manual is. Each case runs in a child of this
// executable on the display; the children are disabled in normal runs.
#include "tests/support/fixture_dns_server.h"
#include "tests/ui/qt/on_screen.h"
#include "tests/ui/qt/qt_window_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace tandril::test {
namespace {

// --- Parents: one display per case and window manager -------------------------------------

class QtOnScreen : public ::testing::TestWithParam<WindowManager>
{
protected:
    // Runs one test of this executable again as a child on a display of the parameter's window
    // manager, and passes or fails with it. Everything it needs to report is reported here, so the
    // tests that call it do nothing afterwards.
    void runChild(const char* child, const Environment& environment = {})
    {
        // FAIL and GTEST_SKIP inside the macro return from the enclosing function, which is why
        // runChild returns void and why no display is started when a tool is missing.
        TANDRIL_ON_SCREEN(GetParam());
        // QImage::save does not create directories, so the child's pictures would be lost without
        // this.
        std::filesystem::create_directories(screenshotDir());
        XSession x(GetParam());
        ASSERT_TRUE(x.ready()) << x.problem();
        // A plain name is taken as a case of the child suite: "OptionBoxesArePaintedAsClicked"
        // becomes "QtOnScreenChild.DISABLED_OptionBoxesArePaintedAsClicked". A name with a dot,
        // such as "QtLayout.EveryTemplateControlFitsItsText", is used as it stands, so a test of
        // another suite can run on the display too.
        const std::string test = std::strchr(child, '.') != nullptr
                                     ? std::string(child)
                                     : std::string("QtOnScreenChild.DISABLED_") + child;
        EXPECT_TRUE(runChildTest(x, test,
                                 [&] {
                                     Environment env = environment;
                                     // shotName in the child puts this in front of each picture's
                                     // name. Both window managers write to the same directory, so
                                     // without it the second run would overwrite the first one's
                                     // pictures.
                                     env.emplace_back("TANDRIL_SHOT_PREFIX",
                                                      windowManagerName(GetParam()));
                                     return env;
                                 }()))
            << child << " failed on the " << windowManagerName(GetParam()) << " display";
    }
};

TEST_P(QtOnScreen, RunningBatchIsPaintedEverySecond)
{
    runChild("RunningBatchIsPaintedEverySecond");
}
TEST_P(QtOnScreen, CancelInThePauseAfterDoneLeavesDonePainted)
{
    runChild("CancelInThePauseAfterDoneLeavesDonePainted");
}
TEST_P(QtOnScreen, OptionBoxesArePaintedAsClicked) { runChild("OptionBoxesArePaintedAsClicked"); }
TEST_P(QtOnScreen, TypedTextAndALookupArePainted) { runChild("TypedTextAndALookupArePainted"); }
TEST_P(QtOnScreen, AccessKeysWorkAfterADialogClosed)
{
    runChild("AccessKeysWorkAfterADialogClosed");
}
TEST_P(QtOnScreen, FileChoosersShowEachFilterNameOnce)
{
    runChild("FileChoosersShowEachFilterNameOnce");
}
TEST_P(QtOnScreen, TitlesAndCaptionsAreTheTextsAlone)
{
    runChild("TitlesAndCaptionsAreTheTextsAlone");
}
// The fonts and resolution of an X display, not only the offscreen platform's.
TEST_P(QtOnScreen, EveryTemplateControlFitsItsText)
{
    runChild("QtLayout.EveryTemplateControlFitsItsText");
}
TEST_P(QtOnScreen, HelpWithoutABrowserNamesTheManual)
{
    // No browser to be found: no PATH, no BROWSER.
    runChild("HelpWithoutABrowserNamesTheManual", {
                                                      {"PATH",    "/nonexistent"},
                                                      {"BROWSER", ""            }
    });
}

// With the empty prefix a case is named QtOnScreen.<test>/<window manager>. GoogleTest needs the
// generated names to be unique and made of letters, digits and underscores, so windowManagerName
// must keep to that.
INSTANTIATE_TEST_SUITE_P(,
                         QtOnScreen,
                         ::testing::Values(WindowManager::None, WindowManager::Openbox),
                         [](const auto& info) {
                             return std::string(windowManagerName(info.param));
                         });

// --- Children ----------------------------------------------------------------------------

std::string shotName(const std::string& name)
{
    // The variable is set by runChild; a child started by hand without it gets names such as
    // "child-typed".
    const char* prefix = std::getenv("TANDRIL_SHOT_PREFIX");
    return std::string(prefix != nullptr ? prefix : "child") + "-" + name;
}

class QtOnScreenChild : public QtWindowFixture
{
protected:
    void SetUp() override
    {
        QtWindowFixture::SetUp();
        // useCares gives the resolver this file as its hosts file, so it has to exist before a
        // test calls it. The lookup of typed.test is answered from here, since the fixture server
        // is given no record for that name.
        dir.write("hosts", "10.1.2.3 typed.test\n");
    }
    // The c-ares name service on the fixture server, with timeouts longer than any test.
    void useCares() { QtWindowFixture::useCares(dns.address(), 60000, 1); }

    // A real click of the X server's pointer at a point of a control.
    static bool clickOnScreen(QWidget* control, QPoint at)
    {
        // The pointer moves in screen coordinates, not in the control's. The --sync makes xdotool
        // wait for the pointer to arrive before it clicks. A true result tells that the command
        // ran, not that the window has handled the click, so callers wait for the effect with
        // waitFor.
        const QPoint p = control->mapToGlobal(at);
        return xdotool(
            {"mousemove", "--sync", std::to_string(p.x()), std::to_string(p.y()), "click", "1"});
    }
    static bool clickOnScreen(QWidget* control)
    {
        return clickOnScreen(control, control->rect().center());
    }

    // TearDown runs before the fixture's members are destroyed, so the program is finished while
    // this server still exists.
    FixtureDnsServer dns;
};

// The controls that together make up the status area; regionOf turns them into one rectangle.
constexpr int kStatusIds[] = {151, 152, 153, 154, 155, 156, 157, 158};

TEST_F(QtOnScreenChild, DISABLED_RunningBatchIsPaintedEverySecond)
{
    // 3000 addresses, each answered after 40 ms and confirmed by a forward lookup: the run
    // lasts about ten seconds unless it is cancelled.
    std::string input;
    for (int i = 0; i < 3000; ++i) {
        const std::string address =
            "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        const std::string name = "host-" + std::to_string(i) + ".test";
        dns.addPtr(address, name);
        dns.addA(name, {address});
        input += "GET from " + address + " /index.html\r\n";
    }
    dns.setDelay(std::chrono::milliseconds(40));
    dir.write("in.txt", input);
    useCares();

    // Filled inside the window's loop and checked after it, because an ASSERT in the script would
    // leave the script and not the test.
    std::vector<QString> elapsed, counts;
    runMainWindow([&](QtDialog& w) {
        type(w, kIdRevInput, dir.file("in.txt"));
        type(w, kIdRevOutput, dir.file("out.txt"));
        QTest::mouseClick(w.control(kIdRevRunButton), Qt::LeftButton);
        const QRect status =
            regionOf(w, std::vector<int>(std::begin(kStatusIds), std::end(kStatusIds)));
        QString lastElapsed = shown(w, kIdElapsed), lastCount = shown(w, kIdCompletedCount);
        for (int grab = 0; grab < 3; ++grab) {
            // Answers flow until another second and more items are shown; then they are held
            // so that the window can settle while the run goes on (spinner, elapsed time).
            dns.holdAnswers(false);
            // All three must hold. The last one turns away a field that changed merely to "0" or
            // to text that is no number, for which toInt gives 0.
            const bool moved = waitFor([&] {
                return shown(w, kIdElapsed) != lastElapsed
                       && shown(w, kIdCompletedCount) != lastCount
                       && shown(w, kIdCompletedCount).trimmed().toInt() > 0;
            });
            dns.holdAnswers(true);
            EXPECT_TRUE(moved) << "the run did not go on";
            EXPECT_TRUE(
                paintedAsRendered(w.widget(), status, shotName("batch-") + std::to_string(grab)))
                << "the screen does not show the status area as it is (grab " << grab << ")";
            // Read again after the comparison, because the elapsed time may have gone on while the
            // window settled; the next round must then differ from the latest values.
            lastElapsed = shown(w, kIdElapsed);
            lastCount = shown(w, kIdCompletedCount);
            elapsed.push_back(lastElapsed);
            counts.push_back(lastCount);
            EXPECT_EQ(shown(w, kIdStateWord), "RUNNING");
            // paintedAsRendered saves pictures on a failure alone; this keeps one of every grab.
            painted(w.widget(), status)
                .save(QString::fromStdString(screenshotDir() + "/" + shotName("batch-")
                                             + std::to_string(grab) + ".png"));
            // The values of the failed round are already stored, so a stop in the first round
            // leaves one entry and in the second two, which the size check after the loop reports.
            if (!moved) {
                break;
            }
        }
        // The script must leave the window idle. Queries left without an answer time out after 60
        // s, longer than the 20 s for which runMainWindow waits for ready(), so the answers flow
        // again before the Cancel.
        dns.holdAnswers(false);
        QTest::mouseClick(w.control(kIdCancel), Qt::LeftButton);
    });
    // Has to be an ASSERT, since the message below reads elements 0 to 2.
    ASSERT_EQ(elapsed.size(), 3u);
    // A set of three means that the first and third values differ as well, which the waits,
    // comparing neighbours, do not show.
    EXPECT_EQ(std::set<QString>(elapsed.begin(), elapsed.end()).size(), 3u)
        << elapsed[0].toStdString() << " / " << elapsed[1].toStdString() << " / "
        << elapsed[2].toStdString();
    EXPECT_EQ(std::set<QString>(counts.begin(), counts.end()).size(), 3u);
}

TEST_F(QtOnScreenChild, DISABLED_CancelInThePauseAfterDoneLeavesDonePainted)
{
    // A run pauses 1.2 s after its last words while it still counts as running: a Cancel
    // then showed "CANCELING", which stayed on the idle window for good.
    std::string input;
    for (int i = 1; i <= 3; ++i) {
        const std::string address = "10.30.0." + std::to_string(i);
        dns.addPtr(address, "done-" + std::to_string(i) + ".test");
        dns.addA("done-" + std::to_string(i) + ".test", {address});
        input += "GET from " + address + "\r\n";
    }
    dir.write("in.txt", input);
    useCares();
    runMainWindow([&](QtDialog& w) {
        type(w, kIdRevInput, dir.file("in.txt"));
        type(w, kIdRevOutput, dir.file("out.txt"));
        QTest::mouseClick(w.control(kIdRevRunButton), Qt::LeftButton);
        ASSERT_TRUE(waitFor([&] { return shown(w, kIdStateWord) == "DONE - Checked:"; }));
        // Guards the test's own premise: once the run has ended, a Cancel would no longer fall
        // into the pause and the rest would prove nothing. An ASSERT here ends the script, after
        // which runMainWindow still closes the window.
        ASSERT_EQ(state->run.running.load(), 1) << "the pause after the last words is over";
        ASSERT_TRUE(clickOnScreen(w.control(kIdCancel)));
        EXPECT_TRUE(waitFor([&] { return shown(w, kIdStateWord) == "CANCELING"; }));
        // The word is compared after the run has ended, because during the rest of the pause
        // "CANCELING" is the expected text.
        ASSERT_TRUE(waitFor([&] { return ready(); }));
        EXPECT_EQ(shown(w, kIdStateWord), "DONE - Checked:");
        EXPECT_TRUE(paintedAsRendered(w.widget(), regionOf(w, {kIdStateWord}),
                                      shotName("done-after-cancel")))
            << "the state word on the screen is not the window's";
    });
}

TEST_F(QtOnScreenChild, DISABLED_OptionBoxesArePaintedAsClicked)
{
    useCares();
    // A check state is 0 for clear, 1 for ticked and 2 for grayed, which is not the numbering of
    // Qt::CheckState. The -1 stays if the script never got as far as reading a state.
    int verifyAfter = -1, includeAfter = -1, includeBack = -1;
    runMainWindow([&](QtDialog& w) {
        // Queued before the click further down, which blocks while the options dialog runs its own
        // loop. The timer fires inside that loop, where the last open dialog is the options
        // dialog.
        QTimer::singleShot(0, [&] {
            QtDialog& options = *QtDialog::openDialogs().back();
            QWidget* window = options.widget();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
            const QRect boxes = regionOf(options, {kIdOptionsInclude, kIdOptionsVerify});
            EXPECT_TRUE(paintedAsRendered(window, boxes, shotName("options-open")));
            const QImage before = painted(window, boxes);
            QWidget* verify = options.control(kIdOptionsVerify);
            // Six pixels from the left edge at half height, to hit the box itself and not its
            // caption.
            const QPoint indicator(6, verify->height() / 2);

            EXPECT_TRUE(clickOnScreen(verify, indicator));
            EXPECT_TRUE(waitFor([&] { return options.checkState(kIdOptionsVerify) == 0; }));
            verifyAfter = options.checkState(kIdOptionsVerify);
            includeAfter = options.checkState(kIdOptionsInclude);
            EXPECT_TRUE(paintedAsRendered(window, boxes, shotName("options-210-cleared")))
                << "box 210 or 209 still shows its old state";
            // Equality with a fresh render would also hold if nothing had changed at all, so the
            // screen must differ from the picture taken before the click.
            EXPECT_FALSE(samePicture(painted(window, boxes), before));

            EXPECT_TRUE(clickOnScreen(verify, indicator));
            EXPECT_TRUE(waitFor([&] { return options.checkState(kIdOptionsVerify) == 1; }));
            includeBack = options.checkState(kIdOptionsInclude);
            EXPECT_TRUE(paintedAsRendered(window, boxes, shotName("options-210-ticked")));
            // Ends the options dialog, which lets the blocked click on the main window return.
            QTest::mouseClick(options.control(kIdCancel), Qt::LeftButton);
        });
        QTest::mouseClick(w.control(534), Qt::LeftButton); // returns when the dialog ended
    });
    EXPECT_EQ(verifyAfter, 0);
    EXPECT_EQ(includeAfter, 2) << "209 grays while 210 is clear";
    EXPECT_EQ(includeBack, 1);
}

TEST_F(QtOnScreenChild, DISABLED_TypedTextAndALookupArePainted)
{
    useCares();
    runMainWindow([&](QtDialog& w) {
        QWidget* field = w.control(kIdNameInput);
        ASSERT_TRUE(clickOnScreen(field));
        // Keys from the X server go to whatever has the focus, so typing waits until the click has
        // taken effect.
        ASSERT_TRUE(waitFor([&] { return field->hasFocus(); }));
        // Selects what the field already holds, so that the typed text replaces it and is not
        // added to it.
        ASSERT_TRUE(xdotool({"key", "ctrl+a"}));
        ASSERT_TRUE(xdotool({"type", "--delay", "15", "typed.test"}));
        EXPECT_TRUE(waitFor([&] { return shown(w, kIdNameInput) == "typed.test"; }))
            << shown(w, kIdNameInput).toStdString();
        EXPECT_TRUE(paintedAsRendered(w.widget(), regionOf(w, {kIdNameInput}), shotName("typed")))
            << "the typed text is not on the screen";

        ASSERT_TRUE(xdotool({"key", "alt+k"})); // Loo&kup
        // The answer may be shown before the run is over; waiting for ready() as well lets the
        // status area reach its final state before it is compared.
        EXPECT_TRUE(waitFor([&] { return shown(w, kIdNameResult) == "10.1.2.3" && ready(); }))
            << shown(w, kIdNameResult).toStdString();
        // regionOf unites these into one bounding rectangle, so whatever lies between the fields
        // and the status area is compared too.
        std::vector<int> ids = {kIdNameInput, kIdNameResult};
        ids.insert(ids.end(), std::begin(kStatusIds), std::end(kStatusIds));
        EXPECT_TRUE(paintedAsRendered(w.widget(), regionOf(w, ids), shotName("lookup")))
            << "the lookup's answer and state are not on the screen";
    });
}

TEST_F(QtOnScreenChild, DISABLED_AccessKeysWorkAfterADialogClosed)
{
    useCares();
    bool versionHadFocusOnOk = false, versionClosed = false;
    runMainWindow([&](QtDialog& w) {
        // Inside the version dialog's own loop: Enter on its focused button closes it.
        QTimer* watch = new QTimer(w.widget());
        watch->setInterval(5);
        // The timer may fire after the script has returned, so the pointer is captured by value;
        // the flag it sets belongs to the test and outlives the window. As a child of the main
        // widget the timer goes away with it.
        QObject::connect(watch, &QTimer::timeout, [&, watch] {
            auto open = QtDialog::openDialogs();
            // Two open dialogs are the main window and the version dialog. The latter must also be
            // active, or the Return would go elsewhere.
            if (open.size() != 2 || !open.back()->widget()->isActiveWindow()) {
                return;
            }
            // Stopped before the key is sent, so that Return is pressed once.
            watch->stop();
            // Has to be read before Return closes the dialog.
            versionHadFocusOnOk = open.back()->focusedControl() == kIdOk;
            EXPECT_TRUE(xdotool({"key", "Return"}));
        });
        watch->start();
        ASSERT_TRUE(clickOnScreen(w.control(571))); // &Version
        // A single open dialog is also the state before the version dialog came up, so the
        // recorded command is needed to tell "closed again" from "not opened yet".
        versionClosed =
            waitFor([&] { return procedure->saw(571) && QtDialog::openDialogs().size() == 1; });
        ASSERT_TRUE(versionClosed);
        EXPECT_TRUE(waitFor([&] { return w.widget()->isActiveWindow(); }))
            << "the main window did not get the keyboard back";
        // Alt+A is Loc&alHost: the key reaches the main window through the X server.
        ASSERT_TRUE(xdotool({"key", "alt+a"}));
        EXPECT_TRUE(waitFor([&] { return procedure->saw(573); }))
            << "Alt+A did not reach the main window after the dialog closed";
    });
    EXPECT_TRUE(versionHadFocusOnOk) << "the version dialog opens with the focus on OK";
}

TEST_F(QtOnScreenChild, DISABLED_FileChoosersShowEachFilterNameOnce)
{
    useCares();
    struct Row
    {
        int browse;
        QStringList filters;
    };
    // Each row pairs a browse button with the exact entries, in order, that its chooser must list.
    const Row rows[] = {
        {521, {"Log Files (*.log)", "All Files (*)"} }, // the probe's log file
        {531, {"Text Files (*.txt)", "All Files (*)"}}, // the reverse batch's input
    };
    std::vector<QStringList> shownFilters;
    runMainWindow([&](QtDialog& w) {
        for (const Row& row : rows) {
            // Set up before the click, since the chooser runs a loop of its own until it is
            // closed. For the same reason row is still valid when the callback uses it.
            test::onWindow<QFileDialog>([&](QFileDialog* chooser) {
                EXPECT_TRUE(QTest::qWaitForWindowExposed(chooser));
                // This is the object name of the type list in Qt's own file dialog; a native
                // chooser would have no such child.
                auto* types = chooser->findChild<QComboBox*>("fileTypeCombo");
                ASSERT_NE(types, nullptr);
                QStringList items;
                for (int i = 0; i < types->count(); ++i) {
                    items << types->itemText(i);
                }
                shownFilters.push_back(items);
                // mapTo gives the position within the chooser, which grabbing needs; geometry()
                // would be relative to the list's direct parent.
                const QRect region(types->mapTo(chooser, QPoint(0, 0)), types->size());
                EXPECT_TRUE(paintedAsRendered(chooser, region,
                                              shotName("chooser-") + std::to_string(row.browse)));
                painted(chooser, chooser->rect())
                    .save(QString::fromStdString(screenshotDir() + "/" + shotName("chooser-")
                                                 + std::to_string(row.browse) + ".png"));
                // Closes the chooser without a file, so the click returns and the next row can
                // begin.
                chooser->reject();
            });
            QTest::mouseClick(w.control(row.browse), Qt::LeftButton); // returns when it closed
        }
    });
    // The loop below indexes shownFilters by row, so a chooser that never reported must stop the
    // test here.
    ASSERT_EQ(shownFilters.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(shownFilters[i], rows[i].filters) << shownFilters[i].join(" | ").toStdString();
    }
}

TEST_F(QtOnScreenChild, DISABLED_TitlesAndCaptionsAreTheTextsAlone)
{
    useCares();
    // A connection of the test's own, to read titles as the X server holds them. Qt can append the
    // application's display name to the title it hands over, which QWidget::windowTitle() does not
    // reveal.
    XClient x(std::getenv("DISPLAY"));
    ASSERT_TRUE(x.connected());
    std::string mainTitle, optionsTitle, boxCaption;
    runMainWindow([&](QtDialog& w) {
        // WId is as wide as a pointer, while X window ids fit in 32 bits, so the cast loses
        // nothing.
        mainTitle = x.title(static_cast<std::uint32_t>(w.widget()->winId()));
        QTimer::singleShot(0, [&] {
            QtDialog& options = *QtDialog::openDialogs().back();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(options.widget()));
            optionsTitle = x.title(static_cast<std::uint32_t>(options.widget()->winId()));
            // Three loops are nested here: the main window's, the options dialog's and the box's.
            // The callback is set up first because messageBox returns once the box has closed;
            // only then can the Cancel below end the options dialog.
            test::onWindow<QMessageBox>([&](QMessageBox* box) {
                EXPECT_TRUE(QTest::qWaitForWindowExposed(box));
                boxCaption = x.title(static_cast<std::uint32_t>(box->winId()));
                box->accept();
            });
            options.messageBox("Wait for prior operation to complete or press CANCEL", "Not Done",
                               BoxIcon::Warning);
            QTest::mouseClick(options.control(kIdCancel), Qt::LeftButton);
        });
        QTest::mouseClick(w.control(544), Qt::LeftButton); // &Options of the forward batch
    });
    EXPECT_EQ(mainTitle, windowTitle());
    EXPECT_EQ(optionsTitle, "Forward Lookup Batch Output Options");
    EXPECT_EQ(boxCaption, "Not Done");
}

TEST_F(QtOnScreenChild, DISABLED_HelpWithoutABrowserNamesTheManual)
{
    useCares();
    QString text, caption;
    runMainWindow([&](QtDialog& w) {
        // Waits for the box from inside its own loop and copies its texts before accepting it, as
        // the box may be gone once the click returns.
        test::onWindow<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            caption = box->windowTitle();
            box->accept();
        });
        QTest::mouseClick(w.control(572), Qt::LeftButton); // &Help; returns when the box closed
    });
    EXPECT_EQ(caption, "Tandril Help");
    // The box has to name both forms of the manual, so that the user can open either one by hand.
    EXPECT_TRUE(text.contains("manual.md")) << text.toStdString();
    EXPECT_TRUE(text.contains("manual.html")) << text.toStdString();
    // The request for help is counted once even though it ended in a message box. The state can
    // still be read here, since TearDown resets it later.
    EXPECT_EQ(state->dialogs.helpOpened, 1);
}

} // namespace
} // namespace tandril::test
