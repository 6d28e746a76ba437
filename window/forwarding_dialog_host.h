// A DialogHost that hands every call to another one; a decorator overrides only what it
// watches or replaces (the console runner's reporting, a test's records).
#pragma once

#include "window/dialog_host.h"

namespace tandril {

// Gives decorators a complete DialogHost to derive from: each override passes its arguments to the
// wrapped host unchanged and hands back that host's result. It adds no state, locking or thread
// switch of its own, so blocking and thread rules are those of the wrapped host. Interception
// works only for calls made through this object; calls the wrapped host makes on itself do not
// come back through a decorator's overrides.
class ForwardingDialogHost : public DialogHost
{
public:
    explicit ForwardingDialogHost(DialogHost& inner) : m_inner(inner) {}

    void post(unsigned message, std::uintptr_t wParam, long lParam) override
    {
        m_inner.post(message, wParam, lParam);
    }
    // The batch goes on as one call and does not pass through post, so a decorator that watches
    // posted messages must override both.
    void postMany(const QueuedMessage* messages, std::size_t count) override
    {
        m_inner.postMany(messages, count);
    }
    std::string text(int id) override { return m_inner.text(id); }
    // Independent of text(): a decorator that changes or records what is read from a control has
    // to cover both ways of reading.
    std::size_t getText(int id, char* buffer, std::size_t capacity) override
    {
        return m_inner.getText(id, buffer, capacity);
    }
    void setText(int id, const char* text) override { m_inner.setText(id, text); }
    int checkState(int id) override { return m_inner.checkState(id); }
    void setCheckState(int id, int state) override { m_inner.setCheckState(id, state); }
    void clearList(int id) override { m_inner.clearList(id); }
    void addListItem(int id, const char* text) override { m_inner.addListItem(id, text); }
    int listSelection(int id) override { return m_inner.listSelection(id); }
    void setListSelection(int id, int index) override { m_inner.setListSelection(id, index); }
    void setProgress(int id, int position, const char* barText) override
    {
        m_inner.setProgress(id, position, barText);
    }
    void setFocus(int id) override { m_inner.setFocus(id); }
    int focusedControl() override { return m_inner.focusedControl(); }
    void setTitle(const char* title) override { m_inner.setTitle(title); }
    std::string title() override { return m_inner.title(); }
    void startTimer(int id, int milliseconds) override { m_inner.startTimer(id, milliseconds); }
    void stopTimer(int id) override { m_inner.stopTimer(id); }
    int messageBox(const char* text, const char* caption, BoxIcon icon) override
    {
        return m_inner.messageBox(text, caption, icon);
    }
    // The procedure is passed on as it is, not wrapped, so this class does not put itself between
    // the nested dialog and its procedure.
    int runDialog(const DialogTemplate& dialog, DialogProcedure& procedure) override
    {
        return m_inner.runDialog(dialog, procedure);
    }
    void endDialog(int result) override { m_inner.endDialog(result); }
    std::optional<std::string> chooseFile(const FileRequest& request) override
    {
        return m_inner.chooseFile(request);
    }
    void openHelp(const char* section) override { m_inner.openHelp(section); }
    void send(const std::function<void()>& fn) override { m_inner.send(fn); }
    bool onUiThread() override { return m_inner.onUiThread(); }
    Size screenSize() override { return m_inner.screenSize(); }
    Size windowSize() override { return m_inner.windowSize(); }
    void moveWindow(int x, int y) override { m_inner.moveWindow(x, y); }

protected:
    DialogHost& inner() { return m_inner; }

private:
    // Not owned: the wrapped host must outlive this object. Being a reference, it cannot be
    // pointed at another host later.
    DialogHost& m_inner;
};

} // namespace tandril
