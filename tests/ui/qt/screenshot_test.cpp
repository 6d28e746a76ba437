// Screenshots of the main window after a real reverse batch (c-ares against the fixture
// server: names found, "DONE - Checked:", 100 %) and of every dialog, taken from the screen of
// an X server once it shows what the widgets hold, bare and under openbox, into
// <build>/tests/screenshots/<bare|openbox>/*.png. scripts/readme-picture copies the framed
// main window to docs/main-window.png.
#include "tests/support/fixture_dns_server.h"
#include "tests/ui/qt/on_screen.h"
#include "tests/ui/qt/qt_window_fixture.h"
#include "ui/dialogs.h"

#include <QLineEdit>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tandril::test {
namespace {

const char* const kShots[] = {"TANDRIL_DIALOG", "OUTPUT_OPTIONS_DIALOG",
                              "PERFORMANCE_OPTIONS_DIALOG", "WINSOCK_VERSION_DIALOG",
                              "THANKS_DIALOG"};

std::string shotDir()
{
    const char* prefix = std::getenv("TANDRIL_SHOT_PREFIX");
    return screenshotDir() + "/" + (prefix != nullptr ? prefix : "child");
}

// Saves the dialog as the screen shows it, once it shows what its widgets hold; with a
// window manager also with its frame.
void save(QtDialog& d)
{
    QWidget* window = d.widget();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_TRUE(paintedAsRendered(window, window->rect(), std::string(d.resourceName())))
        << d.resourceName();
    const QString base = QString::fromStdString(shotDir()) + "/" + d.resourceName();
    EXPECT_TRUE(painted(window, window->rect()).save(base + ".png")) << base.toStdString();
    const QRect frame = window->frameGeometry();
    if (frame.size() != window->size()) {
        window->screen()
            ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
            .save(base + "-framed.png");
    }
}

// Opens the dialog behind a main window button, saves it and closes it with closeId.
void shootNested(QtDialog& main, int button, int closeId)
{
    QTimer::singleShot(0, [closeId] {
        QtDialog& d = *QtDialog::openDialogs().back();
        save(d);
        QTest::mouseClick(d.control(closeId), Qt::LeftButton);
    });
    QTest::mouseClick(main.control(button), Qt::LeftButton);
}

using QtScreenshotChild = QtWindowFixture;

TEST_F(QtScreenshotChild, DISABLED_EveryDialogAfterARealRun)
{
    FixtureDnsServer dns;
    const char* const hosts[][2] = {
        {"192.0.2.10", "www.example.test" },
        {"192.0.2.25", "mail.example.test"},
        {"192.0.2.53", "ns1.example.test" },
        {"192.0.2.80", "shop.example.test"},
    };
    std::string log;
    for (const auto& [address, name] : hosts) {
        dns.addPtr(address, name);
        dns.addA(name, {address});
        log += std::string(address) + " - - \"GET / HTTP/1.1\" 200 512\r\n";
    }
    dir.write("access.log", log + log);
    // The local host as a desktop's hosts file has it, so that the window opens with its name.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    dir.write("hosts", std::string("127.0.1.1 ") + host + "\n");
    ResolverConfig config;
    config.servers = {dns.address()};
    config.hostsPath = dir.file("hosts");
    config.resolvConfPath = dir.file("no-resolv.conf");
    config.timeoutMs = 5000;
    config.tries = 1;
    cares = makeCaresNameService(config);
    useService(*cares);
    QTimer::singleShot(0, [&] {
        QtDialog& w = *QtDialog::openDialogs().back();
        type(w, kIdRevInput, "access.log");
        type(w, kIdRevOutput, "names.txt");
        click(w, kIdRevRunButton);
        EXPECT_TRUE(waitFor([&] { return shown(w, kIdStateWord) == "DONE - Checked:" && ready(); }))
            << shown(w, kIdStateWord).toStdString();
        EXPECT_EQ(shown(w, kIdPercent), "100 % Complete");
        EXPECT_TRUE(shown(w, kIdLastHostName).endsWith(".example.test"))
            << shown(w, kIdLastHostName).toStdString();
        save(w);
        shootNested(w, 534, kIdCancel);
        shootNested(w, 575, kIdCancel);
        shootNested(w, 571, kIdOk);
        w.widget()->close();
    });
    windows.runModal(mainDialogTemplate(), *procedure);
    FarewellDialogProcedure farewell;
    QTimer::singleShot(0, [] {
        QtDialog& d = *QtDialog::openDialogs().back();
        save(d);
        QTest::mouseClick(d.control(kIdOk), Qt::LeftButton);
    });
    windows.runModal(thanksDialogTemplate(), farewell);
}

class QtScreenshots : public ::testing::TestWithParam<WindowManager>
{
};

TEST_P(QtScreenshots, MainWindowAfterARunAndEveryDialog)
{
    TANDRIL_ON_SCREEN(GetParam());
    const std::string dir = screenshotDir() + "/" + windowManagerName(GetParam());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    XSession x(GetParam());
    ASSERT_TRUE(x.ready()) << x.problem();
    EXPECT_TRUE(runChildTest(x, "QtScreenshotChild.DISABLED_EveryDialogAfterARealRun",
                             {
                                 {"TANDRIL_SHOT_PREFIX", windowManagerName(GetParam())}
    }));
    for (const char* shot : kShots) {
        SCOPED_TRACE(shot);
        const QImage image(QString::fromStdString(dir + "/" + shot + ".png"));
        EXPECT_GT(image.width(), 100);
        EXPECT_GT(image.height(), 50);
    }
}

INSTANTIATE_TEST_SUITE_P(,
                         QtScreenshots,
                         ::testing::Values(WindowManager::None, WindowManager::Openbox),
                         [](const auto& info) {
                             return std::string(windowManagerName(info.param));
                         });

} // namespace
} // namespace tandril::test
