// The real main window procedure on the Qt host, one window per test: a temporary working
// directory, a program state of the test's own with its work files, the Qt window system and
// a name service of the test's choosing. Tests drive the window through its widgets (or the X
// server's pointer and keyboard) inside its own loop and read what it shows.
#pragma once

#include "nameservice/cares_name_service.h"
#include "nameservice/scripted_name_service.h"
#include "qt_support.h"
#include "tests/ui/window_fixture.h"

#include <QLineEdit>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandril::test {

// The main window procedure with every command the window was given recorded.
class RecordedMain final : public DialogProcedure
{
public:
    explicit RecordedMain(const MainWindowParts& parts) : main(parts) {}
    bool handle(DialogHost& window, unsigned message, std::uintptr_t wParam, long lParam) override
    {
        if (message == kMsgCommand && commandNotification(wParam) == 0) {
            commands.push_back(commandId(wParam));
        }
        return main.handle(window, message, wParam, lParam);
    }
    bool saw(int id) const
    {
        return std::find(commands.begin(), commands.end(), id) != commands.end();
    }
    MainWindowProcedure main;
    std::vector<int> commands; // GUI thread only
};

class QtWindowFixture : public ::testing::Test
{
protected:
    void TearDown() override
    {
        program.finish();
        procedure.reset();
        state.reset();
    }

    // The program's state on names (started), with its work files and the main window
    // procedure.
    void useService(NameService& names)
    {
        program.start(windows, names);
        procedure.emplace(state->windowParts());
    }
    // c-ares asking server (address or address#port), with dir's "hosts" as the hosts file
    // and no resolv.conf.
    void useCares(const std::string& server, int timeoutMs, int tries)
    {
        ResolverConfig config;
        config.servers = {server};
        config.hostsPath = dir.file("hosts");
        config.resolvConfPath = dir.file("no-resolv.conf");
        config.timeoutMs = timeoutMs;
        config.tries = tries;
        cares = makeCaresNameService(config);
        useService(*cares);
    }
    bool ready() const { return program.ready(); }

    // Runs the main window; script acts inside its loop once the window is exposed and must
    // leave it idle; then the window is closed as the user would, with the title-bar button.
    void runMainWindow(const std::function<void(QtDialog&)>& script)
    {
        QTimer::singleShot(0, [&] {
            QtDialog& w = *QtDialog::openDialogs().back();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(w.widget()));
            script(w);
            waitFor([this] { return ready(); });
            w.widget()->close();
        });
        windows.runModal(mainDialogTemplate(), *procedure);
    }

    static void type(QtDialog& w, int id, const std::string& text)
    {
        auto* edit = qobject_cast<QLineEdit*>(w.control(id));
        ASSERT_NE(edit, nullptr);
        edit->setText(QString::fromStdString(text));
    }
    static void click(QtDialog& w, int id) { QTest::mouseClick(w.control(id), Qt::LeftButton); }
    static QString shown(QtDialog& w, int id)
    {
        return qobject_cast<QLineEdit*>(w.control(id))->text();
    }

    TestProgram program;
    TempDir& dir = program.dir;
    std::optional<ProgramState>& state = program.state; // from useService on
    QtWindowSystem windows;
    std::unique_ptr<NameService> cares;
    std::optional<RecordedMain> procedure; // from useService on
};

} // namespace tandril::test
