// Screenshots of the main window and every dialog, rendered by the real procedures on Xvfb
// (the xcb platform, as on a desktop) into <build>/tests/screenshots/*.png for anyone to look
// at. The test starts Xvfb on a display it picks itself (-displayfd) and runs this executable
// again there; the child's test is disabled in normal runs.
#include "qt_support.h"
#include "tests/ui/window_fixture.h"
#include "ui/dialogs.h"

#include <QImage>
#include <QPushButton>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandril::test {
namespace {

// Two processes take part. The parent test starts a display server, runs this same executable
// again on it and waits; the child drives the real dialogs and leaves one picture for each. The
// two share only the picture directory and the child's exit status, from which the parent judges
// the run. In the child, each step that handles a dialog is queued on a zero-delay timer before
// the dialog is opened, so that it runs inside that dialog's own event loop.
constexpr const char* kXvfb = "/usr/bin/Xvfb";

std::string screenshotDir() { return std::string(QT_TESTCASE_BUILDDIR) + "/screenshots"; }

// These must match the resourceName() of the dialogs the child opens, since save() builds its file
// names from that. A dialog added to the child without a name here is saved but not checked.
const char* const kShots[] = {"TANDRIL_DIALOG", "OUTPUT_OPTIONS_DIALOG",
                              "PERFORMANCE_OPTIONS_DIALOG", "WINSOCK_VERSION_DIALOG",
                              "THANKS_DIALOG"};

void save(QtDialog& d)
{
    d.flushRepaint();
    const QString path =
        QString::fromStdString(screenshotDir()) + "/" + d.resourceName() + QStringLiteral(".png");
    EXPECT_TRUE(d.widget()->grab().save(path)) << path.toStdString();
}

// Opens the dialog behind a main window button, saves it and closes it with closeId.
void shootNested(QtDialog& main, int button, int closeId)
{
    // Queued before the click, so that it is waiting when the new dialog starts its event loop. By
    // then the nested dialog is the last one in openDialogs().
    QTimer::singleShot(0, [closeId] {
        QtDialog& d = *QtDialog::openDialogs().back();
        QTest::qWait(50);
        save(d);
        QTest::mouseClick(d.control(closeId), Qt::LeftButton);
    });
    QTest::mouseClick(main.control(button), Qt::LeftButton);
}

TEST(QtScreenshotChild, DISABLED_RenderEveryDialog)
{
    TempDir dir;
    ScopedChdir chdir(dir.path());
    ScriptedNameService names;
    QtWindowSystem windows;
    SystemClock clock;
    ProgramState state(windows, &names, clock);
    ASSERT_TRUE(state.occurrences.createWorkFiles());
    names.startup(state.dialogs.socketsInfo);
    MainWindowProcedure main(state.windowParts());
    // Runs inside runModal() below. Each shootNested() call opens and closes its dialog before the
    // next one, and closing the window at the end lets runModal() return.
    QTimer::singleShot(0, [&] {
        QtDialog& w = *QtDialog::openDialogs().back();
        QTest::qWait(100);
        save(w);
        shootNested(w, 534, kIdCancel);
        shootNested(w, 575, kIdCancel);
        shootNested(w, 571, kIdOk);
        w.widget()->close();
    });
    windows.runModal(mainDialogTemplate(), main);
    FarewellDialogProcedure farewell;
    QTimer::singleShot(0, [] {
        QtDialog& d = *QtDialog::openDialogs().back();
        QTest::qWait(50);
        save(d);
        QTest::mouseClick(d.control(kIdOk), Qt::LeftButton);
    });
    windows.runModal(thanksDialogTemplate(), farewell);
    // The worker is joined before the name service and the work files go away, so that it cannot
    // still be using them.
    state.worker.join();
    names.cleanup();
    state.occurrences.deleteWorkFiles();
}

// Xvfb on a free display of its own choosing, stopped by pid.
class Xvfb
{
public:
    Xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        // The write end of the pipe stays open across exec, and its number is passed on as the
        // -displayfd argument.
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execl(kXvfb, kXvfb, "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                  "-nolisten", "tcp", static_cast<char*>(nullptr));
            // _exit skips the exit handlers and the buffered output copied from the parent by
            // fork.
            _exit(127);
        }
        // With the parent's copy closed, a server that dies early ends the pipe: read() then
        // returns 0 and the display stays empty, without the full 30 second wait.
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char buffer[16] = {};
        if (m_pid > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], buffer, sizeof buffer - 1) > 0) {
            // The server writes its number and a newline, so "99\n" becomes ":99".
            m_display = ":" + std::string(buffer, std::strcspn(buffer, "\n"));
        }
        close(fds[0]);
    }
    ~Xvfb()
    {
        // The guard matters because kill(-1) would signal every process this user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

TEST(QtScreenshots, MainWindowAndEveryDialogUnderXvfb)
{
    if (access(kXvfb, X_OK) != 0) {
        if (std::getenv("TANDRIL_REQUIRE_E2E") != nullptr) {
            FAIL() << "Xvfb is required";
        }
        GTEST_SKIP() << "Xvfb not installed";
    }
    std::filesystem::create_directories(screenshotDir());
    for (const char* shot : kShots) {
        // Old pictures are removed first, or one from an earlier run could pass the size checks.
        std::filesystem::remove(screenshotDir() + "/" + shot + ".png");
    }
    Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    const pid_t child = fork();
    if (child == 0) {
        // Both variables are set before exec because Qt picks its platform when the new process
        // builds its QApplication.
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        execl("/proc/self/exe", "qt_test", "--gtest_also_run_disabled_tests",
              "--gtest_filter=QtScreenshotChild.DISABLED_RenderEveryDialog",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The status is nonzero when an expectation in the child failed, and 127 when exec did.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    for (const char* shot : kShots) {
        SCOPED_TRACE(shot);
        // A missing or unreadable file loads as a null image of width 0 and fails both checks.
        const QImage image(QString::fromStdString(screenshotDir() + "/" + shot + ".png"));
        EXPECT_GT(image.width(), 100);
        EXPECT_GT(image.height(), 50);
    }
}

} // namespace
} // namespace tandril::test
