// The window host contract over the Qt host: the user's input reaches the real widgets as
// key presses, clicks and focus moves queued to the GUI thread.
#include "qt_support.h"
#include "tests/support/host_contract.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

namespace tandril::test {
namespace {

// NoIcon and Question also fall to the default, so a box without a warning or error icon is
// recorded as Information.
BoxIcon boxIconOf(QMessageBox::Icon icon)
{
    switch (icon) {
    case QMessageBox::Warning:
        return BoxIcon::Warning;
    case QMessageBox::Critical:
        return BoxIcon::Error;
    default:
        return BoxIcon::Information;
    }
}

class QtDriver final : public HostDriver
{
public:
    // The timer ticks only while an event loop runs on the thread that built the driver. A message
    // box's own nested loop counts too, and that is how scan() can close a box while its caller is
    // still waiting for the answer.
    QtDriver()
    {
        m_watcher.setInterval(2);
        QObject::connect(&m_watcher, &QTimer::timeout, [this] { scan(); });
        m_watcher.start();
    }

    WindowSystem& windowSystem() override { return m_system; }

    void click(int id) override
    {
        // The id is captured by value because the lambda runs after click() has returned. An id
        // that is missing or is not a button does nothing.
        toInnermost([id](QtDialog& d) {
            if (auto* b = qobject_cast<QAbstractButton*>(d.control(id))) {
                b->click();
            }
        });
    }
    void pressEscape() override { key(Qt::Key_Escape, Qt::NoModifier); }
    void pressEnter() override { key(Qt::Key_Return, Qt::NoModifier); }
    void requestClose() override
    {
        toInnermost([](QtDialog& d) { d.widget()->close(); });
    }
    void focus(int id) override
    {
        toInnermost([id](QtDialog& d) {
            d.widget()->activateWindow();
            if (QWidget* w = d.control(id)) {
                // The reason is the one a real click gives, so the control sees a user's focus
                // move and not a plain setFocus().
                w->setFocus(Qt::MouseFocusReason);
            }
        });
    }
    void holdBoxes(bool hold) override
    {
        // Set on the GUI thread, where scan() reads it, so it needs no lock. Scan() answers a box
        // only when it first records it, so lifting the hold leaves a box already recorded open
        // until answerBox().
        onGui([&] { m_hold = hold; });
    }
    int openBoxCount() override
    {
        int n = 0;
        onGui([&] {
            // Catches a box that appeared since the last tick. When boxes are not held, this same
            // scan answers it, so it is not counted.
            scan();
            n = static_cast<int>(openBoxes().size());
        });
        return n;
    }
    bool answerBox(int answer) override
    {
        bool answered = false;
        onGui([&] {
            scan();
            auto boxes = openBoxes();
            if (!boxes.empty()) {
                boxes.back()->done(answer);
                answered = true;
            }
        });
        return answered;
    }
    std::vector<ShownBox> boxesShown() override
    {
        std::vector<ShownBox> out;
        onGui([&] {
            scan();
            out = m_shown;
        });
        return out;
    }

private:
    // Returns only after fn has run, which is why callers may capture locals by reference. Must be
    // called from a thread other than the GUI thread: a blocking queued call to one's own thread
    // deadlocks.
    static void onGui(const std::function<void()>& fn)
    {
        QMetaObject::invokeMethod(
            qApp, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
    }
    // Queued after everything posted so far; acts on the dialog innermost at that time.
    static void toInnermost(std::function<void(QtDialog&)> fn)
    {
        // fn is copied into the queued call since the caller does not wait. With no dialog open at
        // that time, the input is dropped.
        QMetaObject::invokeMethod(
            qApp,
            [fn] {
                auto open = QtDialog::openDialogs();
                if (!open.empty()) {
                    fn(*open.back());
                }
            },
            Qt::QueuedConnection);
    }
    static void key(Qt::Key k, Qt::KeyboardModifiers mods)
    {
        toInnermost([k, mods](QtDialog& d) {
            QWidget* target = d.widget()->focusWidget();
            QTest::keyClick(target != nullptr ? target : d.widget(), k, mods);
        });
    }
    std::vector<QMessageBox*> openBoxes()
    {
        std::vector<QMessageBox*> out;
        for (auto& box : m_seen) {
            // The QPointer turns null when its box is deleted, so old entries stay in m_seen
            // without being followed.
            if (!box.isNull() && box->isVisible()) {
                out.push_back(box.data());
            }
        }
        return out;
    }
    // Records boxes as they appear, in order; answers them with OK unless held.
    void scan()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) {
                continue;
            }
            bool known = false;
            for (auto& seen : m_seen) {
                // A deleted box compares as null, so a new box at the same address still counts as
                // new.
                known = known || seen.data() == box;
            }
            if (!known) {
                // Recorded before done() hides it, since a hidden box would be skipped by the next
                // scan.
                m_seen.emplace_back(box);
                m_shown.push_back({box->text().toStdString(), box->windowTitle().toStdString(),
                                   boxIconOf(box->icon())});
                if (!m_hold) {
                    box->done(kIdOk);
                }
            }
        }
    }

    QtWindowSystem m_system;
    QTimer m_watcher;
    bool m_hold = false;
    std::vector<QPointer<QMessageBox>> m_seen;
    std::vector<ShownBox> m_shown;
};

class QtFactory final : public HostFactory
{
public:
    std::unique_ptr<HostDriver> make() override { return std::make_unique<QtDriver>(); }
    std::string name() const override { return "qt"; }
};

QtFactory gQt;

} // namespace
} // namespace tandril::test

TANDRIL_INSTANTIATE_HOST_CONTRACT(Qt, &tandril::test::gQt);
