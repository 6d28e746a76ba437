// The real main window procedure on the Qt host, driven through its widgets: a lookup, a
// reverse batch against dnsmasq, the busy warning with completions handled while it is open,
// and the output options dialog's three-state box.
#include "tests/support/dnsmasq_server.h"
#include "tests/ui/qt/qt_window_fixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

namespace tandril::test {
namespace {

// Compared with the text of the box as a whole, so a change of wording in the window has to be
// made here too.
constexpr const char* kBusyText = "Wait for prior operation to complete or press CANCEL";

using QtMainWindow = QtWindowFixture;

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test itself. When the end-to-end tests are required, a missing dnsmasq is a
// failure instead of a skip.
#define SKIP_WITHOUT_DNSMASQ()                                                                     \
    do {                                                                                           \
        if (!dnsmasqAvailable()) {                                                                 \
            if (endToEndRequired()) {                                                              \
                FAIL() << "dnsmasq is required";                                                   \
            }                                                                                      \
            GTEST_SKIP() << "dnsmasq not installed";                                               \
        }                                                                                          \
    } while (false)

TEST_F(QtMainWindow, LookupOfALocalAddressShowsItsName)
{
    SKIP_WITHOUT_DNSMASQ();
    DnsmasqServer dns;
    ASSERT_TRUE(dns.start());
    // Written before the window runs, so the entry is in place when the lookup starts.
    dir.write("hosts", "127.0.0.1 loopback.test\n");
    useCares(dns.address(), 500, 2);
    runMainWindow([&](QtDialog& w) {
        type(w, kIdAddressInput, "127.000.000.001");
        click(w, kIdLookupAddressButton);
        EXPECT_TRUE(waitFor([&] { return shown(w, kIdAddressResult) == "loopback.test"; }))
            << shown(w, kIdAddressResult).toStdString();
        EXPECT_EQ(shown(w, kIdAddressInput), "127.0.0.1") << "the address is tidied";
    });
}

TEST_F(QtMainWindow, RunOnAReverseBatchEndsDoneWithTheOutputFile)
{
    SKIP_WITHOUT_DNSMASQ();
    DnsmasqServer dns("10.1.2.3 alpha.test\n10.1.2.4 beta.test\n");
    ASSERT_TRUE(dns.start());
    dir.write("hosts", "127.0.0.1 loopback.test\n");
    useCares(dns.address(), 500, 2);
    dir.write("in.txt", "from 10.1.2.3 to 10.1.2.4\r\nagain 10.1.2.3\r\n");
    runMainWindow([&](QtDialog& w) {
        type(w, kIdRevInput, dir.file("in.txt"));
        type(w, kIdRevOutput, dir.file("out.txt"));
        click(w, kIdRevRunButton);
        EXPECT_TRUE(waitFor([&] { return shown(w, kIdStateWord) == "DONE - Checked:"; }))
            << shown(w, kIdStateWord).toStdString();
        // Waits for the run's own flag as well as the state word, before the window closes and the
        // output file is read.
        EXPECT_TRUE(waitFor([this] { return state->run.ready.load() == 1; }));
        EXPECT_EQ(shown(w, kIdCompletedCount), "2");
    });
    const std::string out = dir.read("out.txt");
    EXPECT_NE(out.find("0a010203,10.1.2.3,alpha.test,test.alpha,alpha.test,OK,2\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("0a010204,10.1.2.4,beta.test,test.beta,beta.test,OK,1\r\n"),
              std::string::npos)
        << out;
}

// Holds a forward batch in the middle of its work, so that a test decides when the lookups
// complete.
class QtMainWindowHeld : public QtMainWindow
{
protected:
    void SetUp() override
    {
        QtMainWindow::SetUp();
        names.addForward("alpha.test", {"10.0.0.1"});
        names.addForward("beta.test", {"10.0.0.2"});
        names.addForward("gamma.test", {"10.0.0.3"});
        names.addReverse("10.0.0.1", "alpha.test");
        names.addReverse("10.0.0.2", "beta.test");
        names.addReverse("10.0.0.3", "gamma.test");
        // Lookups now stay pending until completeAll() is called, or until manual completion is
        // switched off for later ones.
        names.setManualCompletion(true);
        useService(names);
        dir.write("names.txt", "alpha.test\r\nbeta.test\r\ngamma.test\r\n");
    }
    void startForwardBatch(QtDialog& w)
    {
        type(w, kIdFwdInput, dir.file("names.txt"));
        type(w, kIdFwdOutput, dir.file("out.txt"));
        click(w, kIdFwdRunButton);
        // One pending lookup for each of the three names in the file means that the batch has
        // started and cannot finish by itself.
        ASSERT_TRUE(waitFor([&] { return names.pendingCount() == 3; }));
    }
    ScriptedNameService names;
};

TEST_F(QtMainWindowHeld, RunWhileBusyWarnsAndCompletionsArriveWhileTheBoxIsOpen)
{
    QString text, caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool doneWhileOpen = false;
    runMainWindow([&](QtDialog& w) {
        startForwardBatch(w);
        // Set up before the click, because the click does not return while the box is open.
        onWindow<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            caption = box->windowTitle();
            icon = box->icon();
            // The held completions arrive while the box is open and are handled at once.
            names.setManualCompletion(false);
            doneWhileOpen = waitFor([&] {
                // Called on each poll and not just once, so that lookups which become pending
                // after an earlier completion are finished too.
                names.completeAll();
                return shown(w, kIdStateWord) == "DONE - Checked:";
            });
            // Makes sure that the batch ended with the box still on the screen, not after it had
            // closed.
            doneWhileOpen = doneWhileOpen && box->isVisible();
            box->accept();
        });
        click(w, kIdRevRunButton); // returns when the box has closed
        EXPECT_EQ(state->run.forwardMode.load(), 1) << "the refused start changed nothing";
    });
    EXPECT_EQ(text, kBusyText);
    EXPECT_EQ(caption, "Not Done");
    EXPECT_EQ(icon, QMessageBox::Warning);
    EXPECT_TRUE(doneWhileOpen);
    EXPECT_NE(dir.read("out.txt").find("gamma.test"), std::string::npos);
}

TEST_F(QtMainWindowHeld, OutputOptionsGrayTheIncludeBoxWhenVerificationIsCleared)
{
    // Neither -1 is an expected state, so the test fails if the script on the options dialog never
    // runs.
    int grayed = -1, back = -1;
    bool verifyCleared = false;
    runMainWindow([&](QtDialog& w) {
        // Queued before the click that opens the dialog, since that click blocks. It fires in the
        // options dialog's event loop, where the last open dialog is the options dialog.
        QTimer::singleShot(0, [&] {
            QtDialog& options = *QtDialog::openDialogs().back();
            EXPECT_STREQ(options.resourceName(), "OUTPUT_OPTIONS_DIALOG");
            EXPECT_EQ(options.widget()->windowTitle(), "Reverse Lookup Batch Output Options");
            // Clearing box 210 must put box 209 into its third state, 2; the second click sets 210
            // again and 209 has to return to 1.
            click(options, 210);
            verifyCleared = !qobject_cast<QCheckBox*>(options.control(210))->isChecked();
            grayed = options.checkState(209);
            click(options, 210);
            back = options.checkState(209);
            // Ends the options dialog, which lets the click on 534 below return.
            click(options, kIdCancel);
        });
        click(w, 534); // Op&tions of the reverse batch; returns when the dialog ended
    });
    EXPECT_TRUE(verifyCleared);
    EXPECT_EQ(grayed, 2);
    EXPECT_EQ(back, 1);
}

} // namespace
} // namespace tandril::test
