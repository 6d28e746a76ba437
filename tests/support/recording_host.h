// A DialogHost for tests of code that reports to a window without a message loop: it records
// every control text, runs send() at once on the calling thread, and queues posted messages
// until the test takes them. Thread-safe. Also a WindowSystem that records owner-less boxes.
#pragma once

#include "window/dialog_host.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tandril::test {

// One mutex guards all recorded state, so code under test may write on one thread while the test
// reads on another. The readers return copies, which stay valid while more is recorded. Calls that
// would need a user answer at once with a fixed result: boxes with kIdOk, nested dialogs with
// kIdCancel, the file chooser with nothing chosen.
class RecordingHost final : public DialogHost
{
public:
    struct Posted
    {
        unsigned message;
        std::uintptr_t wParam;
        long lParam;
    };

    // Texts set so far, by control id; a control never set is absent.
    bool hasText(int id) const
    {
        std::lock_guard lock(m_mutex);
        return m_texts.count(id) != 0;
    }
    // Counts setText calls only; the bar text that setProgress stores leaves it unchanged.
    std::size_t setCount(int id) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_setCounts.find(id);
        return it == m_setCounts.end() ? 0 : it->second;
    }
    std::vector<std::pair<int, std::string>> history() const
    {
        std::lock_guard lock(m_mutex);
        return m_history;
    }
    // Empties what setText wrote, and with it the bar texts kept in m_texts. Progress positions,
    // check states, title, focus, boxes and posted messages stay.
    void clearRecords()
    {
        std::lock_guard lock(m_mutex);
        m_texts.clear();
        m_setCounts.clear();
        m_history.clear();
    }

    // Takes the oldest posted message, waiting up to timeout for one.
    bool takePosted(Posted& out, std::chrono::milliseconds timeout = std::chrono::milliseconds(0))
    {
        std::unique_lock lock(m_mutex);
        // The predicate is tested before any waiting, so the default timeout of 0 is a plain poll:
        // a message already queued is taken, otherwise out is left as it was.
        if (!m_postedSignal.wait_for(lock, timeout, [&] { return !m_posted.empty(); })) {
            return false;
        }
        out = m_posted.front();
        m_posted.pop_front();
        return true;
    }
    std::size_t postedCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_posted.size();
    }

    // MessageTarget
    void post(unsigned message, std::uintptr_t wParam, long lParam) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_posted.push_back({message, wParam, lParam});
        }
        // Signalled after the inner scope released the mutex, so a woken takePosted need not wait
        // for this thread to let go of it.
        m_postedSignal.notify_all();
    }

    // DialogHost
    std::string text(int id) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_texts.find(id);
        return it == m_texts.end() ? std::string() : it->second;
    }
    std::size_t getText(int id, char* buffer, std::size_t capacity) override
    {
        // Must come first: for 0, capacity - 1 would wrap to the largest size_t.
        if (capacity == 0) {
            return 0;
        }
        // text() takes the lock itself; holding m_mutex here as well would lock it twice on one
        // thread, which std::mutex does not allow. The copy is cut to leave room for the
        // terminator: for "abcdefgh" and a capacity of 5, n is 4, the buffer gets "abcd" and a
        // NUL, and 4 is returned.
        const std::string t = text(id);
        const std::size_t n = t.size() < capacity - 1 ? t.size() : capacity - 1;
        t.copy(buffer, n);
        buffer[n] = '\0';
        return n;
    }
    void setText(int id, const char* text) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_texts[id] = text ? text : "";
            ++m_setCounts[id];
            m_history.emplace_back(id, m_texts[id]);
        }
        // The lock is released by now, so the callback may call text() or setCount() and finds
        // this call already recorded.
        if (onSetText) {
            onSetText(id);
        }
    }
    // Called after each setText, outside the lock (set it before the code under test runs).
    std::function<void(int id)> onSetText;
    int checkState(int id) override
    {
        std::lock_guard lock(m_mutex);
        // operator[] adds a 0 for an id never set, so an unknown control reads as 0.
        return m_checks[id];
    }
    void setCheckState(int id, int state) override
    {
        std::lock_guard lock(m_mutex);
        m_checks[id] = state;
    }
    void clearList(int) override {}
    void addListItem(int, const char*) override {}
    int listSelection(int) override { return -1; }
    void setListSelection(int, int) override {}
    void setProgress(int id, int position, const char* barText) override
    {
        std::lock_guard lock(m_mutex);
        m_progress[id] = position;
        // The bar text goes under the negated id, apart from the control's own text: after
        // setProgress(7, 40, "40%"), progress(7) is 40 and text(-7) is "40%". Neither m_history
        // nor onSetText learns of it.
        m_texts[-id] = barText ? barText : "";
    }
    int progress(int id)
    {
        std::lock_guard lock(m_mutex);
        return m_progress[id];
    }
    void setFocus(int id) override
    {
        std::lock_guard lock(m_mutex);
        m_focus = id;
    }
    int focusedControl() override
    {
        std::lock_guard lock(m_mutex);
        return m_focus;
    }
    void setTitle(const char* title) override
    {
        std::lock_guard lock(m_mutex);
        m_title = title ? title : "";
    }
    std::string title() override
    {
        std::lock_guard lock(m_mutex);
        return m_title;
    }
    void startTimer(int, int) override {}
    void stopTimer(int) override {}
    int messageBox(const char* text, const char* caption, BoxIcon) override
    {
        std::lock_guard lock(m_mutex);
        m_boxes.emplace_back(caption ? caption : "", text ? text : "");
        return kIdOk;
    }
    std::vector<std::pair<std::string, std::string>> boxes() const
    {
        std::lock_guard lock(m_mutex);
        return m_boxes;
    }
    // The procedure gets no message, not even the opening one.
    int runDialog(const DialogTemplate&, DialogProcedure&) override { return kIdCancel; }
    void endDialog(int) override {}
    std::optional<std::string> chooseFile(const FileRequest&) override { return std::nullopt; }
    void openHelp(const char*) override {}
    // No lock is held here, so fn may call back into the host. onUiThread() matches this by
    // answering true on whichever thread asks.
    void send(const std::function<void()>& fn) override { fn(); }
    bool onUiThread() override { return true; }
    Size screenSize() override { return {1024, 768}; }
    Size windowSize() override { return {400, 300}; }
    void moveWindow(int, int) override {}

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_postedSignal;
    std::map<int, std::string> m_texts;
    std::map<int, std::size_t> m_setCounts;
    std::map<int, int> m_checks;
    std::map<int, int> m_progress;
    std::vector<std::pair<int, std::string>> m_history;
    std::deque<Posted> m_posted;
    std::vector<std::pair<std::string, std::string>> m_boxes; // caption, text
    std::string m_title;
    int m_focus = 0;
};

class RecordingWindowSystem final : public WindowSystem
{
public:
    int runModal(const DialogTemplate&, DialogProcedure&) override { return kIdCancel; }
    int messageBox(const char* text, const char* caption, BoxIcon) override
    {
        std::lock_guard lock(m_mutex);
        m_boxes.emplace_back(caption ? caption : "", text ? text : "");
        return kIdOk;
    }
    // caption, text of every box shown.
    std::vector<std::pair<std::string, std::string>> boxes() const
    {
        std::lock_guard lock(m_mutex);
        return m_boxes;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_boxes;
};

} // namespace tandril::test
