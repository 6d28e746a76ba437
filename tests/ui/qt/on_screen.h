// What a window shows on the screen, for tests that run on a real X server: the pixels the
// X server holds (QScreen::grabWindow) against a fresh render of the widgets (QWidget::grab,
// which paints them anew from their present state and so cannot tell whether the screen was
// ever updated). Once the events pending are handled and the window has had its repaint, the
// two are equal; a window that stopped painting never gets there.
#pragma once

#include "qt_support.h"
#include "tests/support/x_session.h"

#include <QImage>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cstdlib>
#include <string>
#include <vector>

namespace tandril::test {

// The window's region as the X server holds it.
inline QImage painted(QWidget* window, const QRect& region)
{
    QScreen* screen = window->screen();
    return screen
        ->grabWindow(window->winId(), region.x(), region.y(), region.width(), region.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// The window's region painted afresh from the widgets' present state.
inline QImage rendered(QWidget* window, const QRect& region)
{
    return window->grab(region).toImage().convertToFormat(QImage::Format_RGB32);
}

// The same picture. A gradient (the progress bar's chunk) painted with another clip can come
// out a shade off in a few pixels; a text, a box's state or a moved bar differs by far more.
inline bool samePicture(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull()) {
        return false;
    }
    constexpr int kShade = 3;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (std::abs(qRed(p[x]) - qRed(q[x])) > kShade
                || std::abs(qGreen(p[x]) - qGreen(q[x])) > kShade
                || std::abs(qBlue(p[x]) - qBlue(q[x])) > kShade) {
                return false;
            }
        }
    }
    return true;
}

// The region the controls cover, in window coordinates.
inline QRect regionOf(QtDialog& dialog, const std::vector<int>& ids)
{
    QRect r;
    for (int id : ids) {
        if (QWidget* w = dialog.control(id)) {
            r = r.united(w->geometry());
        }
    }
    return r;
}

inline std::string screenshotDir() { return std::string(QT_TESTCASE_BUILDDIR) + "/screenshots"; }

// Waits (serving events) until the screen shows the region as a fresh render does. On
// failure both pictures are saved as <name>-screen.png and <name>-render.png.
inline bool paintedAsRendered(QWidget* window,
                              const QRect& region,
                              const std::string& name,
                              int boundMs = 10000)
{
    QImage screen, render;
    const bool same = waitFor(
        [&] {
            render = rendered(window, region);
            screen = painted(window, region);
            return samePicture(screen, render);
        },
        boundMs);
    if (!same) {
        const QString base = QString::fromStdString(screenshotDir() + "/" + name);
        screen.save(base + "-screen.png");
        render.save(base + "-render.png");
    }
    return same;
}

// Runs the test's child on a bare display and under openbox; skips (fails under
// TANDRIL_REQUIRE_E2E=1) when a tool is missing.
#define TANDRIL_ON_SCREEN(wm)                                                                      \
    do {                                                                                           \
        const std::string missing = ::tandril::test::missingDisplayTools(wm);                      \
        if (!missing.empty()) {                                                                    \
            if (std::getenv("TANDRIL_REQUIRE_E2E") != nullptr) {                                   \
                FAIL() << "missing: " << missing;                                                  \
            }                                                                                      \
            GTEST_SKIP() << "missing: " << missing;                                                \
        }                                                                                          \
    } while (false)

} // namespace tandril::test
