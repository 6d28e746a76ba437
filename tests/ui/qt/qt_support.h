// Helpers for driving real dialogs: a procedure that records what it is sent, and a way to
// run a script inside a dialog's own event loop.
#pragma once

#include "ui/qt/qt_host.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

namespace tandril::test {

struct Message
{
    unsigned message;
    std::uintptr_t wParam;
    long lParam;
    bool operator==(const Message&) const = default;
};

// Records every message; OK (1) ends the dialog; hooks may add behaviour.
class RecordingProcedure final : public DialogProcedure
{
public:
    std::function<bool(DialogHost&, unsigned, std::uintptr_t, long)> hook;
    bool handleClose = false;

    bool handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long lParam) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_messages.push_back({message, wParam, lParam});
        }
        if (hook && hook(dialog, message, wParam, lParam)) {
            return true;
        }
        if (message == kMsgCommand && commandId(wParam) == kIdOk) {
            dialog.endDialog(kIdOk);
            return true;
        }
        return message == kMsgClose && handleClose;
    }
    std::vector<Message> messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // Commands only, as (id, notification).
    std::vector<std::pair<int, unsigned>> commands()
    {
        std::vector<std::pair<int, unsigned>> out;
        for (const Message& m : messages()) {
            if (m.message == kMsgCommand) {
                out.emplace_back(commandId(m.wParam), commandNotification(m.wParam));
            }
        }
        return out;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

// Runs dialog modally; script runs inside its loop once it is open, then the dialog is
// ended with endOnReturn unless the script ended it.
inline int runWithScript(const DialogTemplate& dialog,
                         DialogProcedure& procedure,
                         const std::function<void(QtDialog&)>& script,
                         int endOnReturn = 99)
{
    QTimer::singleShot(0, [&] {
        auto open = QtDialog::openDialogs();
        if (open.empty()) {
            ADD_FAILURE() << "no dialog open";
            return;
        }
        QtDialog& d = *open.back();
        script(d);
        d.endDialog(endOnReturn);
    });
    QtWindowSystem system;
    return system.runModal(dialog, procedure);
}

// Waits (serving events) until pred holds; false after a generous bound so that a broken
// behaviour fails instead of hanging.
inline bool waitFor(const std::function<bool()>& pred, int boundMs = 20000)
{
    return QTest::qWaitFor(pred, boundMs);
}

// The last shown top-level widget of type T, or nullptr.
template <typename T> T* visibleWindow()
{
    T* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* t = qobject_cast<T*>(w); t != nullptr && t->isVisible()) {
            found = t;
        }
    }
    return found;
}

// Calls fn once a window of type T is shown, from whatever event loop runs then (a modal
// box runs its own loop, so a script waiting outside it could never reach it).
template <typename T> void onWindow(std::function<void(T*)> fn)
{
    auto* timer = new QTimer;
    timer->setInterval(2);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (T* t = visibleWindow<T>()) {
            timer->stop();
            timer->deleteLater();
            fn(t);
        }
    });
    timer->start();
}

} // namespace tandril::test
