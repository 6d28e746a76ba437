// The desktop application around the program. Before QApplication exists the display is
// probed with libxcb: Qt aborts the process when its platform plugin cannot connect, and an
// unattended run with a stale DISPLAY must go on in the terminal instead.
//
// Stop signals (SIGINT, SIGTERM, SIGHUP counted as SIGTERM; one ignored at start stays so;
// SIGPIPE is ignored, so that a FIFO whose reader leaves fails the write with a box rather
// than ending the program): the handler only writes the signal's number to a pipe; a
// watcher thread hands the first one to the GUI thread and acts on a second one itself
// (work files deleted, exit at once), so that a second Ctrl-C works even while the GUI
// thread waits. On the GUI thread the first signal ends the program as the title bar's
// close button would, again and again until it is done: open boxes, choosers and dialogs
// close, a running operation is cancelled (the busy warning answers itself) and drains,
// then the main window ends. The program's shutdown follows as usual (settings saved unless
// unattended, cache flushed, work files deleted); no farewell opens, and the exit status is
// 128 + the signal's number.
#include "ui/qt/qt_program.h"

#include "ui/program_state.h"
#include "ui/qt/qt_host.h"
#include "window/stop_signals.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>

namespace tandril {

namespace {

bool xDisplayAnswers(const char* display)
{
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) {
        xcb_disconnect(connection);
    }
    return ok;
}

bool waylandUsable(const char* display)
{
    const QDir plugins(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    if (plugins.entryList({"libqwayland*.so"}).isEmpty()) {
        return false;
    }
    std::string socket = display;
    if (socket.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr) {
            return false;
        }
        socket = std::string(runtime) + "/" + socket;
    }
    return QFileInfo::exists(QString::fromStdString(socket));
}

QIcon programIcon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/tandril-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

constexpr int kStopPassMs = 50; // how often a stopping program looks whether it can close

int gStopPipe[2] = {-1, -1};
std::atomic<int> gStopSignal{0};

// What the stop signals act on: the program's run flags (GUI thread) and its work files (the
// watcher thread, on a second signal), from the main window's creation until the program
// ends.
struct StopTarget
{
    RunControl* run = nullptr;
    std::string countFile, itemFile;
};
std::mutex gStopTargetMutex;
StopTarget gStopTarget;

void onStopSignal(int signo)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo == SIGHUP ? SIGTERM : signo);
    [[maybe_unused]] const ssize_t n = ::write(gStopPipe[1], &byte, 1);
    errno = saved;
}

// One pass of the stop on the GUI thread: whatever is open on top of the main window closes;
// the main window gets the close request, which cancels a running operation and, once the
// operation has ended, ends the window.
void stopPass()
{
    const std::vector<QtDialog*> open = QtDialog::openDialogs();
    QtDialog* main = open.empty() ? nullptr : open.front();
    RunControl* run = nullptr;
    {
        std::lock_guard lock(gStopTargetMutex);
        run = gStopTarget.run;
    }
    // Once a cancel is on its way the window waits for the drain rather than asking again.
    if (closeModalPieces(main) == 0 && main != nullptr
        && (run == nullptr || run->ready.load() == 1 || run->cancelRequested.load() == 0)) {
        main->requestClose();
    }
}

class StopSignals
{
public:
    StopSignals()
    {
        if (::pipe2(gStopPipe, O_CLOEXEC) != 0) {
            return;
        }
        m_pass.setInterval(kStopPassMs);
        QObject::connect(&m_pass, &QTimer::timeout, &m_pass, [] { stopPass(); });
        m_thread = std::thread([this] { watch(); });
        pthread_setname_np(m_thread.native_handle(), "tandril-signals"); // for top -H
        m_handlers.emplace(onStopSignal);
    }
    ~StopSignals()
    {
        if (!m_handlers) {
            return;
        }
        m_handlers.reset();
        const unsigned char quit = 0;
        [[maybe_unused]] const ssize_t n = ::write(gStopPipe[1], &quit, 1);
        m_thread.join();
        ::close(gStopPipe[0]);
        ::close(gStopPipe[1]);
        gStopPipe[0] = gStopPipe[1] = -1;
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    void watch()
    {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(gStopPipe[0], &byte, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || byte == 0) {
                return;
            }
            if (gStopSignal.load() == 0) {
                gStopSignal = byte;
                stopModalPieces();
                QMetaObject::invokeMethod(
                    &m_pass,
                    [this] {
                        stopPass();
                        m_pass.start();
                    },
                    Qt::QueuedConnection);
                continue;
            }
            // A second signal: the user wants out now.
            {
                std::lock_guard lock(gStopTargetMutex);
                for (const std::string* path : {&gStopTarget.countFile, &gStopTarget.itemFile}) {
                    if (!path->empty()) {
                        ::unlink(path->c_str());
                    }
                }
            }
            ::_exit(128 + byte);
        }
    }

    QTimer m_pass;
    std::thread m_thread;
    std::optional<StopSignalHandlers> m_handlers;
};

} // namespace

void configureApplication()
{
    // No display name: Qt would append it to every window title and box caption.
    QApplication::setApplicationName(QStringLiteral("tandril"));
    QApplication::setDesktopFileName(QStringLiteral("tandril"));
    // Dialogs end only through their procedures, never through Qt's last-window rule.
    QApplication::setQuitOnLastWindowClosed(false);
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    QApplication::setWindowIcon(programIcon());
}

void stopSignalsActOn(ProgramState* state)
{
    StopTarget target;
    if (state != nullptr) {
        target.run = &state->run;
        target.countFile = state->occurrences.countFilePath();
        target.itemFile = state->occurrences.itemFilePath();
    }
    std::lock_guard lock(gStopTargetMutex);
    gStopTarget = std::move(target);
}

bool canOpenDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0' && std::strncmp(platform, "xcb", 3) != 0
        && std::strncmp(platform, "wayland", 7) != 0) {
        return true; // offscreen, vnc, ...: nothing to connect to here
    }
    const char* x11 = std::getenv("DISPLAY");
    if (x11 != nullptr && *x11 != '\0' && xDisplayAnswers(x11)) {
        return true;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland != nullptr && *wayland != '\0' && waylandUsable(wayland);
}

int runInQtApplication(int argc,
                       char** argv,
                       const std::function<int(WindowSystem&)>& body,
                       bool& displayOpened)
{
    displayOpened = canOpenDisplay();
    if (!displayOpened) {
        return 2;
    }
    QApplication app(argc, argv);
    configureApplication();
    QtWindowSystem windows;
    gStopSignal = 0;
    StopSignals stopSignals;
    const int status = body(windows);
    stopSignalsActOn(nullptr);
    if (const int signo = gStopSignal.load(); signo != 0) {
        return 128 + signo;
    }
    return status;
}

} // namespace tandril
