// The keyboard on the Qt host with the real procedures: Tab and Shift+Tab walk every enabled
// control of each dialog in template order (read-only fields are no tab stops, so the main
// window's Operation buttons are reached too), a click into a status field still sends the
// focus back to field 192, and the version dialog opens with the focus on its button.
#include "tests/ui/qt/qt_window_fixture.h"
#include "ui/dialogs.h"

#include <QLineEdit>
#include <gtest/gtest.h>

namespace tandril::test {
namespace {

bool takesTab(ControlKind kind)
{
    switch (kind) {
    case ControlKind::Edit:
    case ControlKind::Button:
    case ControlKind::DefaultButton:
    case ControlKind::CheckBox:
    case ControlKind::ThreeStateCheckBox:
    case ControlKind::DropDownList:
        return true;
    default:
        return false;
    }
}

// The controls Tab reaches, in template order.
std::vector<int> tabStops(const DialogTemplate& dialog)
{
    std::vector<int> ids;
    for (const ControlTemplate& t : dialog.controls) {
        if (takesTab(t.kind)) {
            ids.push_back(t.id);
        }
    }
    return ids;
}

// Presses key (with mods) count times on whatever has the focus, noting where it goes.
std::vector<int> walk(QtDialog& d, Qt::Key key, Qt::KeyboardModifiers mods, std::size_t count)
{
    std::vector<int> seen;
    for (std::size_t i = 0; i < count; ++i) {
        QWidget* focus = d.widget()->focusWidget();
        QTest::keyClick(focus != nullptr ? focus : d.widget(), key, mods);
        QCoreApplication::processEvents(); // the procedure's answers to focus reports
        seen.push_back(d.focusedControl());
    }
    return seen;
}

class QtKeyboard : public QtWindowFixture
{
protected:
    void SetUp() override
    {
        QtWindowFixture::SetUp();
        useService(names);
    }

    // Tab from the first stop around the dialog and back with Shift+Tab.
    void checkTabOrder(QtDialog& d, const DialogTemplate& dialog)
    {
        SCOPED_TRACE(dialog.resourceName);
        d.widget()->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(d.widget()));
        const std::vector<int> stops = tabStops(dialog);
        ASSERT_FALSE(stops.empty());
        d.setFocus(stops.front());
        std::vector<int> forward = stops;
        std::rotate(forward.begin(), forward.begin() + 1, forward.end());
        EXPECT_EQ(walk(d, Qt::Key_Tab, Qt::NoModifier, stops.size()), forward);
        d.setFocus(stops.front());
        std::vector<int> backward(stops.rbegin(), stops.rend());
        EXPECT_EQ(walk(d, Qt::Key_Backtab, Qt::ShiftModifier, stops.size()), backward);
    }

    ScriptedNameService names;
};

TEST_F(QtKeyboard, TabWalksTheMainWindowInTemplateOrder)
{
    int focusAfterClick = 0;
    QTimer::singleShot(0, [&] {
        QtDialog& w = *QtDialog::openDialogs().back();
        checkTabOrder(w, mainDialogTemplate());
        // A click into the elapsed time still sends the focus back to field 192.
        QTest::mouseClick(w.control(kIdElapsed), Qt::LeftButton);
        waitFor([&] { return w.focusedControl() == kIdAddressInput; });
        focusAfterClick = w.focusedControl();
        w.widget()->close();
    });
    windows.runModal(mainDialogTemplate(), *procedure);
    EXPECT_EQ(focusAfterClick, kIdAddressInput);
}

TEST_F(QtKeyboard, TabWalksEachDialogInTemplateOrder)
{
    struct Row
    {
        const DialogTemplate& dialog;
        std::function<std::unique_ptr<DialogProcedure>()> make;
    };
    const Row rows[] = {
        {outputOptionsDialogTemplate(),
         [this] {
             return std::make_unique<OutputOptionsProcedure>(
                 state->optionSets, RunKind::RunReverseBatch, state->dialogs);
         }                                                                                             },
        {performanceOptionsDialogTemplate(),
         [this] {
             return std::make_unique<PerformanceOptionsProcedure>(state->cache, state->settings,
                                                                  state->dialogs);
         }                                                                                             },
        {versionDialogTemplate(),
         [this] { return std::make_unique<VersionDialogProcedure>(state->dialogs.socketsInfo); }       },
        {thanksDialogTemplate(),             [] { return std::make_unique<FarewellDialogProcedure>(); }},
    };
    for (const Row& row : rows) {
        std::unique_ptr<DialogProcedure> procedure = row.make();
        QTimer::singleShot(0, [&] {
            QtDialog& d = *QtDialog::openDialogs().back();
            checkTabOrder(d, row.dialog);
            d.endDialog(0);
        });
        windows.runModal(row.dialog, *procedure);
    }
}

TEST_F(QtKeyboard, TheVersionDialogOpensWithTheFocusOnItsButton)
{
    VersionDialogProcedure version(state->dialogs.socketsInfo);
    int focused = 0;
    bool fieldSelected = true;
    QTimer::singleShot(0, [&] {
        QtDialog& d = *QtDialog::openDialogs().back();
        focused = d.focusedControl();
        fieldSelected = qobject_cast<QLineEdit*>(d.control(kIdVersionTitle))->hasSelectedText();
        d.endDialog(0);
    });
    windows.runModal(versionDialogTemplate(), version);
    EXPECT_EQ(focused, kIdOk);
    EXPECT_FALSE(fieldSelected);
}

} // namespace
} // namespace tandril::test
