// The desktop application around the program. Before QApplication exists the display is
// probed with libxcb: Qt aborts the process when its platform plugin cannot connect, and an
// unattended run with a stale DISPLAY must go on in the terminal instead.
#include "ui/qt/qt_program.h"

#include "ui/qt/qt_host.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <cstdlib>
#include <cstring>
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

} // namespace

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
    QApplication::setApplicationName(QStringLiteral("tandril"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tandril"));
    QApplication::setDesktopFileName(QStringLiteral("tandril"));
    // Dialogs end only through their procedures, never through Qt's last-window rule.
    QApplication::setQuitOnLastWindowClosed(false);
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        QApplication::setStyle(fusion);
    }
    QApplication::setWindowIcon(programIcon());
    QtWindowSystem windows;
    return body(windows);
}

} // namespace tandril
