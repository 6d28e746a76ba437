// The headless host keeps the dialog manager's contract without a display.
//
// One mutex guards the queue, the timers, the box state and every dialog's controls; it is
// never held while a procedure, a sent function or a box policy runs. The UI thread is the
// thread inside runModal. Its loop serves a timer that is due and the oldest queued event
// (a posted message, a sent function whose caller waits, or the user's input) in turns. Nested
// loops (message boxes, runDialog) run the same loop until their own end, so timers, posted
// messages and sends keep flowing beneath them.
//
// Control writes off the UI thread are sends; reads take the mutex and read the controls
// directly, which is what a send would return. setText compares with the current text first
// and skips an unchanged write without a round trip.
//
// Timer periods use the steady clock; a period of less than 1 ms counts as 1 ms.
#include "ui/headless/headless_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tandril {

namespace {

// Runs dialog procedures against records in memory instead of windows. Posts, user input and calls
// from other threads become queued events; runLoop takes them one by one, process() sorts them by
// kind and deliver() calls the procedure. runDialogOnUi frames a dialog's life: opening message,
// loop until endDialog sets m_ended, destroy message, result. Two condition variables divide the
// waiting: m_wake rouses a sleeping loop, m_progress rouses threads waiting for the loop to get
// something done. Ended dialogs remain in m_dialogs, so pointers held by events and callers stay
// valid.
bool isPushButton(ControlKind kind)
{
    return kind == ControlKind::Button || kind == ControlKind::DefaultButton;
}

bool isEdit(ControlKind kind)
{
    return kind == ControlKind::Edit || kind == ControlKind::ReadOnlyEdit;
}

// Read-only fields are left out: the status fields must never take the opening focus.
bool isFocusable(ControlKind kind)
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

} // namespace

// ---------------------------------------------------------------------------------------------
// HeadlessDialog

HeadlessDialog::HeadlessDialog(HeadlessWindowSystem& system,
                               const DialogTemplate& dialog,
                               DialogProcedure* procedure)
    : m_system(system), m_procedure(procedure),
      m_resourceName(dialog.resourceName ? dialog.resourceName : ""),
      m_title(dialog.title ? dialog.title : "")
{
    // Reads the size table without locking, because both places that create dialogs already hold
    // the mutex. A size set later therefore affects only dialogs created after it.
    auto custom = system.m_windowSizes.find(m_resourceName);
    m_size = custom != system.m_windowSizes.end()
                 ? custom->second
                 : HeadlessWindowSystem::pixelsForDialogUnits(dialog.width, dialog.height);
    for (const ControlTemplate& layout : dialog.controls) {
        // Controls with id -1 can't be addressed and are left out. Where an id repeats, the first
        // control keeps it.
        if (layout.id == -1 || m_controls.count(layout.id)) {
            continue;
        }
        Control control;
        control.layout = layout;
        control.text = layout.text ? layout.text : "";
        // The control's address goes into m_byId, so entries must not be erased, and the map must
        // stay a container that doesn't move its elements.
        Control& added = m_controls.emplace(layout.id, std::move(control)).first->second;
        m_order.push_back(layout.id);
        if (layout.id >= 0 && layout.id < kDirectIds) {
            // Grown just far enough for this id; ids in between that no control uses stay null.
            if (m_byId.size() <= static_cast<std::size_t>(layout.id)) {
                m_byId.resize(static_cast<std::size_t>(layout.id) + 1, nullptr);
            }
            m_byId[static_cast<std::size_t>(layout.id)] = &added;
        }
    }
}

HeadlessDialog::~HeadlessDialog() = default;

HeadlessDialog::Control* HeadlessDialog::find(int id)
{
    // Small ids are answered from the table, all others from the map. The caller must hold the
    // mutex, and the pointer may be used only while it does.
    if (id >= 0 && id < kDirectIds) {
        const auto at = static_cast<std::size_t>(id);
        return at < m_byId.size() ? m_byId[at] : nullptr;
    }
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : &it->second;
}

const HeadlessDialog::Control* HeadlessDialog::find(int id) const
{
    if (id >= 0 && id < kDirectIds) {
        const auto at = static_cast<std::size_t>(id);
        return at < m_byId.size() ? m_byId[at] : nullptr;
    }
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : &it->second;
}

int HeadlessDialog::firstFocusable() const
{
    // Goes by template order, so the first control listed that can take the focus wins; 0 means
    // there is none.
    for (int id : m_order) {
        if (isFocusable(m_controls.at(id).layout.kind)) {
            return id;
        }
    }
    return 0;
}

void HeadlessDialog::post(unsigned message, std::uintptr_t wParam, long lParam)
{
    std::lock_guard lock(m_system.m_mutex);
    // A dialog that has ended takes no more messages; the post is dropped without a sign to the
    // caller.
    if (m_ended) {
        return;
    }
    HeadlessWindowSystem::Event event{HeadlessWindowSystem::Event::Kind::Post};
    event.target = this;
    event.message = message;
    event.wParam = wParam;
    event.lParam = lParam;
    m_system.enqueue(std::move(event));
}

void HeadlessDialog::postMany(const QueuedMessage* messages, std::size_t count)
{
    std::lock_guard lock(m_system.m_mutex);
    if (m_ended || count == 0) {
        return;
    }
    // The batch goes in under one lock, so no other thread's event lands between its messages, and
    // the loop is woken once at the end.
    for (std::size_t i = 0; i < count; ++i) {
        HeadlessWindowSystem::Event& event =
            m_system.m_queue.emplace_back(HeadlessWindowSystem::Event::Kind::Post);
        event.target = this;
        event.message = messages[i].message;
        event.wParam = messages[i].wParam;
        event.lParam = messages[i].lParam;
    }
    m_system.wakeLoop();
}

std::string HeadlessDialog::text(int id)
{
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    return c ? c->text : std::string();
}

std::size_t HeadlessDialog::getText(int id, char* buffer, std::size_t capacity)
{
    if (!buffer || capacity == 0) {
        return 0;
    }
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    // Keeps one byte for the terminator: "120" into a buffer of 3 copies "12" and returns 2. An
    // unknown id gives an empty string.
    std::size_t count = c ? std::min(c->text.size(), capacity - 1) : 0;
    if (count) {
        std::memcpy(buffer, c->text.data(), count);
    }
    buffer[count] = '\0';
    return count;
}

void HeadlessDialog::setText(int id, const char* text)
{
    // Every finished lookup sets texts: compared and stored in the control's own string, on
    // the UI thread under one lock, nothing is allocated once the string has grown.
    const std::string_view value = text ? text : "";
    // Compares again on the UI thread, since the text may have changed between the check under the
    // first lock and the moment the send runs.
    auto store = [&](Control& c) {
        if (c.text != value) {
            c.text.assign(value);
            ++c.textWrites;
        }
    };
    {
        std::lock_guard lock(m_system.m_mutex);
        Control* c = find(id);
        if (!c) {
            return;
        }
        // Counts calls, changed or not, while textWrites counts only real changes; tests compare
        // the two.
        ++c->setTextCalls;
        if (c->text == value) {
            return;
        }
        // Writes under the lock already held. Going through send() here would first need that lock
        // released, as the mutex can't be taken twice by one thread.
        if (m_system.runsInlineLocked()) {
            c->text.assign(value);
            ++c->textWrites;
            return;
        }
    }
    // The sender waits until the function has run, so the captured view of the caller's text stays
    // valid.
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        if (Control* c = find(id)) {
            store(*c);
        }
    });
}

int HeadlessDialog::checkState(int id)
{
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    return c ? c->check : 0;
}

void HeadlessDialog::setCheckState(int id, int state)
{
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        if (Control* c = find(id)) {
            c->check = state;
        }
    });
}

void HeadlessDialog::clearList(int id)
{
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        if (Control* c = find(id)) {
            c->items.clear();
            c->selection = -1;
        }
    });
}

void HeadlessDialog::addListItem(int id, const char* text)
{
    std::string value = text ? text : "";
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        if (Control* c = find(id)) {
            c->items.push_back(value);
        }
    });
}

int HeadlessDialog::listSelection(int id)
{
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    return c ? c->selection : -1;
}

void HeadlessDialog::setListSelection(int id, int index)
{
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        if (Control* c = find(id)) {
            // An index outside the items means no selection: with three items, 3 and -1 both store
            // -1.
            c->selection = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
        }
    });
}

void HeadlessDialog::setProgress(int id, int position, const char* barText)
{
    std::string value = barText ? barText : "";
    {
        std::lock_guard lock(m_system.m_mutex);
        const Control* c = find(id);
        // Skips the round trip to the UI thread when neither the position nor the text would
        // change.
        if (!c || (c->position == position && c->barText == value)) {
            return;
        }
    }
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        if (Control* c = find(id)) {
            c->position = position;
            c->barText = value;
        }
    });
}

void HeadlessDialog::setFocus(int id)
{
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        // Focus set from code may land on any existing control and tells the procedure nothing;
        // only userFocus() sends a notification.
        if (find(id)) {
            m_focus = id;
        }
    });
}

int HeadlessDialog::focusedControl()
{
    std::lock_guard lock(m_system.m_mutex);
    return m_focus;
}

void HeadlessDialog::setTitle(const char* title)
{
    std::string value = title ? title : "";
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        m_title = value;
    });
}

std::string HeadlessDialog::title()
{
    std::lock_guard lock(m_system.m_mutex);
    return m_title;
}

void HeadlessDialog::startTimer(int id, int milliseconds)
{
    // A period of zero would leave the timer due on every pass of the loop, so at least 1 ms is
    // used.
    auto period =
        std::chrono::steady_clock::duration(std::chrono::milliseconds(std::max(milliseconds, 1)));
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        if (m_ended) {
            return;
        }
        // Keyed by dialog and id, so starting a running timer replaces it and its wait begins
        // anew.
        m_system.m_timers[{this, id}] =
            HeadlessWindowSystem::Timer{period, std::chrono::steady_clock::now() + period};
        m_system.m_wake.notify_all();
    });
}

void HeadlessDialog::stopTimer(int id)
{
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        // Ticks are never queued but taken from this table when due, so none can arrive late once
        // the entry is gone.
        m_system.m_timers.erase({this, id});
    });
}

int HeadlessDialog::messageBox(const char* text, const char* caption, BoxIcon icon)
{
    BoxRecord box{text ? text : "", caption ? caption : "", icon, m_resourceName};
    int answer = kIdOk;
    // The caller waits while the UI thread shows the box, so answer can be captured by reference
    // and is set when send() returns.
    send([&] { answer = m_system.showBox(box); });
    return answer;
}

int HeadlessDialog::runDialog(const DialogTemplate& dialog, DialogProcedure& procedure)
{
    int result = 0;
    send([&] { result = m_system.runDialogOnUi(dialog, procedure); });
    return result;
}

void HeadlessDialog::endDialog(int result)
{
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        // The first call decides the result; later ones, such as from a destroy handler, change
        // nothing.
        if (m_ended) {
            return;
        }
        m_ended = true;
        m_result = result;
        auto& stack = m_system.m_openStack;
        // Off the stack at once, so activeDialog() returns the dialog beneath even before this
        // one's loop has unwound.
        stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
        // Removes this dialog's timers, which would otherwise keep waking an outer loop for a
        // dialog that no longer takes ticks.
        for (auto it = m_system.m_timers.begin(); it != m_system.m_timers.end();) {
            it = it->first.first == this ? m_system.m_timers.erase(it) : std::next(it);
        }
        m_system.m_wake.notify_all();
        m_system.m_progress.notify_all();
    });
}

std::optional<std::string> HeadlessDialog::chooseFile(const FileRequest& request)
{
    std::optional<std::string> answer;
    send([&] {
        std::lock_guard lock(m_system.m_mutex);
        m_system.m_fileRequests.push_back(request);
        // Without a queued answer the result stays empty, the same as a queued empty answer.
        if (!m_system.m_fileAnswers.empty()) {
            answer = std::move(m_system.m_fileAnswers.front());
            m_system.m_fileAnswers.pop_front();
        }
    });
    return answer;
}

void HeadlessDialog::openHelp(const char* section)
{
    std::lock_guard lock(m_system.m_mutex);
    m_system.m_helpSections.emplace_back(section ? section : "");
}

void HeadlessDialog::send(const std::function<void()>& fn) { m_system.send(fn); }

bool HeadlessDialog::onUiThread() { return m_system.onUiThread(); }

Size HeadlessDialog::screenSize() { return m_system.screenSize(); }

Size HeadlessDialog::windowSize()
{
    std::lock_guard lock(m_system.m_mutex);
    return m_size;
}

void HeadlessDialog::moveWindow(int x, int y)
{
    std::lock_guard lock(m_system.m_mutex);
    // Only records the move; no position is kept and the size is unaffected.
    m_moves.emplace_back(x, y);
}

bool HeadlessDialog::ended() const
{
    std::lock_guard lock(m_system.m_mutex);
    return m_ended;
}

int HeadlessDialog::result() const
{
    std::lock_guard lock(m_system.m_mutex);
    return m_result;
}

bool HeadlessDialog::hasControl(int id) const
{
    std::lock_guard lock(m_system.m_mutex);
    return find(id) != nullptr;
}

std::vector<std::string> HeadlessDialog::listItems(int id) const
{
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    return c ? c->items : std::vector<std::string>{};
}

int HeadlessDialog::progressPosition(int id) const
{
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    return c ? c->position : 0;
}

std::string HeadlessDialog::progressText(int id) const
{
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    return c ? c->barText : std::string();
}

int HeadlessDialog::setTextCalls(int id) const
{
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    return c ? c->setTextCalls : 0;
}

int HeadlessDialog::textWrites(int id) const
{
    std::lock_guard lock(m_system.m_mutex);
    const Control* c = find(id);
    return c ? c->textWrites : 0;
}

std::vector<std::pair<int, int>> HeadlessDialog::moves() const
{
    std::lock_guard lock(m_system.m_mutex);
    return m_moves;
}

bool HeadlessDialog::timerActive(int id) const
{
    std::lock_guard lock(m_system.m_mutex);
    // The timer table's key holds a non-const pointer, so the cast is for the comparison only.
    return m_system.m_timers.count({const_cast<HeadlessDialog*>(this), id}) != 0;
}

void HeadlessDialog::click(int id) { queueInput(Input::Click, id); }
void HeadlessDialog::pressEscape() { queueInput(Input::Escape, 0); }
void HeadlessDialog::pressEnter() { queueInput(Input::Enter, 0); }
void HeadlessDialog::requestClose() { queueInput(Input::Close, 0); }
void HeadlessDialog::focus(int id) { queueInput(Input::Focus, id); }

void HeadlessDialog::typeText(int id, const std::string& text)
{
    queueInput(Input::Type, id, 0, text);
}

void HeadlessDialog::selectListItem(int id, int index, bool fromDropDown)
{
    queueInput(fromDropDown ? Input::Select : Input::SelectByKeyboard, id, index);
}

void HeadlessDialog::queueInput(Input input, int id, int index, std::string text)
{
    std::unique_lock lock(m_system.m_mutex);
    // Input to an ended dialog is dropped here, and process() checks again in case it ends while
    // the event is queued.
    if (m_ended) {
        return;
    }
    if (m_system.m_loopDepth == 0) {
        // No loop: the caller stands in for the UI thread.
        lock.unlock();
        // Called with the mutex released, because the input handler and the procedure it reaches
        // take the mutex themselves.
        handleInput(input, id, index, text);
        return;
    }
    HeadlessWindowSystem::Event event{HeadlessWindowSystem::Event::Kind::Input};
    event.target = this;
    event.input = input;
    event.id = id;
    event.index = index;
    event.text = std::move(text);
    m_system.enqueue(std::move(event));
}

void HeadlessDialog::userFocus(int id)
{
    bool notify = false;
    {
        std::lock_guard lock(m_system.m_mutex);
        const Control* c = find(id);
        // No notification when the control already has the focus, so clicking the same edit twice
        // reports it once.
        if (!c || m_focus == id) {
            return;
        }
        m_focus = id;
        // Only edit fields announce that they got the focus. The message goes out after the lock
        // is dropped, since the procedure will call back into the dialog.
        notify = isEdit(c->layout.kind);
    }
    if (notify) {
        m_system.deliver(*this, kMsgCommand, makeCommandWParam(id, kNotifySetFocus), 0);
    }
}

void HeadlessDialog::handleInput(Input input, int id, int index, const std::string& text)
{
    // An unknown id counts as a label, so clicking it does nothing.
    ControlKind kind = ControlKind::Label;
    {
        std::lock_guard lock(m_system.m_mutex);
        if (const Control* c = find(id)) {
            kind = c->layout.kind;
        }
    }
    switch (input) {
    case Input::Click:
        // A click moves the focus and reports, but leaves a check box's state alone; the procedure
        // has to set the new state itself.
        if (isPushButton(kind) || kind == ControlKind::CheckBox
            || kind == ControlKind::ThreeStateCheckBox) {
            {
                std::lock_guard lock(m_system.m_mutex);
                m_focus = id;
            }
            m_system.deliver(*this, kMsgCommand, makeCommandWParam(id, kNotifyClicked), 0);
        } else if (isEdit(kind) || kind == ControlKind::DropDownList) {
            userFocus(id);
        }
        break;
    case Input::Escape:
        // Sent as a click on Cancel whether or not the template has such a button.
        m_system.deliver(*this, kMsgCommand, makeCommandWParam(kIdCancel, kNotifyClicked), 0);
        break;
    case Input::Enter: {
        int target = kIdOk;
        {
            std::lock_guard lock(m_system.m_mutex);
            const Control* focused = find(m_focus);
            // The focused push button wins, then the first default button in template order, then
            // kIdOk even if no control has that id.
            if (focused && isPushButton(focused->layout.kind)) {
                target = m_focus;
            } else {
                for (int cid : m_order) {
                    if (m_controls.at(cid).layout.kind == ControlKind::DefaultButton) {
                        target = cid;
                        break;
                    }
                }
            }
        }
        m_system.deliver(*this, kMsgCommand, makeCommandWParam(target, kNotifyClicked), 0);
        break;
    }
    case Input::Close:
        m_system.deliver(*this, kMsgClose, 0, 0);
        break;
    case Input::Focus:
        userFocus(id);
        break;
    case Input::Type: {
        // The focus comes first, as when a user enters the field, so a handler that alters the
        // text on focus runs before the typed text replaces it.
        userFocus(id);
        {
            std::lock_guard lock(m_system.m_mutex);
            Control* c = find(id);
            if (!c) {
                return;
            }
            if (c->text != text) {
                c->text = text;
                ++c->textWrites;
            }
        }
        // Sent even when the typed text equals the old one; only the write counter tells the
        // difference.
        m_system.deliver(*this, kMsgCommand, makeCommandWParam(id, kNotifyChange), 0);
        break;
    }
    case Input::Select:
    case Input::SelectByKeyboard: {
        userFocus(id);
        {
            std::lock_guard lock(m_system.m_mutex);
            Control* c = find(id);
            if (!c) {
                return;
            }
            c->selection = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
        }
        m_system.deliver(*this, kMsgCommand, makeCommandWParam(id, kNotifySelChange), 0);
        // A drop-down reports the new selection and then its closing. The keyboard variant stops
        // after the first, which lets a test reach procedures that act on the closing alone.
        if (input == Input::Select) {
            m_system.deliver(*this, kMsgCommand, makeCommandWParam(id, kNotifyCloseUp), 0);
        }
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------------
// HeadlessWindowSystem

HeadlessWindowSystem::HeadlessWindowSystem() = default;

HeadlessWindowSystem::~HeadlessWindowSystem() = default;

Size HeadlessWindowSystem::pixelsForDialogUnits(int width, int height)
{
    // Integer division rounds down: 200 by 100 units become 300 by 162 pixels.
    return Size{width * 6 / 4, height * 13 / 8};
}

void HeadlessWindowSystem::enqueue(Event event)
{
    // The caller must hold the mutex; so must callers of wakeLoop(), which reads the sleeping
    // flag.
    m_queue.push_back(std::move(event));
    wakeLoop();
}

void HeadlessWindowSystem::wakeLoop()
{
    // Notifies only a loop that is really waiting, and lowers the flag, so a burst of posts costs
    // one wake-up.
    if (m_loopSleeping) {
        m_loopSleeping = false;
        m_wake.notify_all();
    }
}

bool HeadlessWindowSystem::onUiThread() const
{
    std::lock_guard lock(m_mutex);
    // With no loop running, whichever thread asks counts as the UI thread, which is why a test can
    // drive an opened dialog directly.
    return m_loopDepth == 0 || std::this_thread::get_id() == m_uiThread;
}

bool HeadlessWindowSystem::loopRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_loopDepth > 0;
}

bool HeadlessWindowSystem::runsInlineLocked() const
{
    // The same test for callers that already hold the mutex; onUiThread() would lock it a second
    // time and hang.
    return m_loopDepth == 0 || std::this_thread::get_id() == m_uiThread;
}

void HeadlessWindowSystem::send(const std::function<void()>& fn)
{
    std::unique_lock lock(m_mutex);
    // On the UI thread the function must run at once: queuing it and waiting would block the one
    // thread that could serve the queue.
    if (runsInlineLocked()) {
        lock.unlock();
        fn();
        return;
    }
    bool done = false;
    Event event{Event::Kind::Task};
    // Function and flag stay on this thread's stack. That works because the wait below doesn't
    // return before the UI thread has set the flag.
    event.fn = &fn;
    event.done = &done;
    enqueue(std::move(event));
    m_progress.wait(lock, [&] { return done; });
}

void HeadlessWindowSystem::flush()
{
    std::unique_lock lock(m_mutex);
    if (m_loopDepth == 0 || std::this_thread::get_id() == m_uiThread) {
        lock.unlock();
        processPending();
        return;
    }
    // An empty task at the end of the queue: when it has run, all events queued before it have
    // been handled. Timers aren't part of this promise.
    bool done = false;
    std::function<void()> nothing = [] {};
    Event event{Event::Kind::Task};
    event.fn = &nothing;
    event.done = &done;
    enqueue(std::move(event));
    m_progress.wait(lock, [&] { return done; });
}

void HeadlessWindowSystem::processPending()
{
    // Takes one event at a time with the mutex released while it runs, so events queued by a
    // handler are served in the same call.
    for (;;) {
        std::unique_lock lock(m_mutex);
        if (m_queue.empty()) {
            return;
        }
        Event event = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        process(event);
    }
}

void HeadlessWindowSystem::process(Event& event)
{
    switch (event.kind) {
    case Event::Kind::Task: {
        // Runs without the mutex, then marks it done under the mutex so that the waiting sender
        // can't miss the signal. After that the sender may return, so neither pointer may be used
        // again.
        if (event.fn && *event.fn) {
            (*event.fn)();
        }
        std::lock_guard lock(m_mutex);
        *event.done = true;
        m_progress.notify_all();
        break;
    }
    case Event::Kind::Post:
        deliver(*event.target, event.message, event.wParam, event.lParam);
        break;
    case Event::Kind::Input:
        if (!event.target->ended()) {
            event.target->handleInput(event.input, event.id, event.index, event.text);
        }
        break;
    }
}

void HeadlessWindowSystem::deliver(HeadlessDialog& dialog,
                                   unsigned message,
                                   std::uintptr_t wParam,
                                   long lParam)
{
    // Once ended, a dialog gets nothing but its destroy message, even if posts to it are still
    // queued.
    if (message != kMsgDestroy && dialog.ended()) {
        return;
    }
    bool handled =
        dialog.m_procedure && dialog.m_procedure->handle(dialog, message, wParam, lParam);
    // The Cancel is posted, not delivered on the spot, so it queues behind events already waiting.
    if (message == kMsgClose && !handled) {
        // The dialog manager turns an unhandled close request into Cancel.
        dialog.post(kMsgCommand, makeCommandWParam(kIdCancel, kNotifyClicked), 0);
    }
}

void HeadlessWindowSystem::runLoop(std::unique_lock<std::mutex>& lock,
                                   const std::function<bool()>& done)
{
    using SteadyClock = std::chrono::steady_clock;
    // Remembers whether the last pass served a timer; if so and an event is waiting, the event
    // goes first even when another timer is due.
    bool timerFiredLast = false;
    // Entered and left with the mutex held, and done() is evaluated under it, so the condition
    // must not lock. It is checked again after each timer or event.
    while (!done()) {
        auto next = m_timers.end();
        for (auto it = m_timers.begin(); it != m_timers.end(); ++it) {
            if (next == m_timers.end() || it->second.due < next->second.due) {
                next = it;
            }
        }
        auto now = SteadyClock::now();
        // Timers and queued events take turns, so neither a slow timer handler nor a flood
        // of posts can starve the other.
        bool queueTurn = timerFiredLast && !m_queue.empty();
        timerFiredLast = false;
        if (!queueTurn && next != m_timers.end() && next->second.due <= now) {
            // Copied out before unlocking, because the handler may stop or restart this timer and
            // the iterator would no longer be valid.
            HeadlessDialog* target = next->first.first;
            int id = next->first.second;
            // A timer that is not re-armed fires again one period after this tick.
            next->second.due = now + next->second.period;
            lock.unlock();
            deliver(*target, kMsgTimer, static_cast<std::uintptr_t>(id), 0);
            lock.lock();
            timerFiredLast = true;
            m_progress.notify_all();
            continue;
        }
        if (!m_queue.empty()) {
            Event event = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            process(event);
            lock.lock();
            // A send's caller is woken by its own task. Waking every waiter after each of a
            // burst's posts would only make a waiting sender wake, find its task still queued
            // and sleep again, once per post; they hear of posts when the queue runs dry.
            if (event.kind != Event::Kind::Post || m_queue.empty()) {
                m_progress.notify_all();
            }
            continue;
        }
        // Raised only just before the wait, still under the mutex, so an event queued from now on
        // is sure to wake the loop.
        m_loopSleeping = true;
        if (next != m_timers.end()) {
            // Sleeps no longer than until the nearest timer is due. An early wake-up does no harm,
            // since everything is looked at again.
            m_wake.wait_until(lock, next->second.due);
        } else {
            m_wake.wait(lock);
        }
        m_loopSleeping = false;
    }
}

int HeadlessWindowSystem::runModal(const DialogTemplate& dialog, DialogProcedure& procedure)
{
    // From another thread while a loop runs, the dialog opens nested on the UI thread and the
    // caller waits for its result. With no loop, the calling thread becomes the UI thread.
    if (!onUiThread()) {
        int result = 0;
        send([&] { result = runDialogOnUi(dialog, procedure); });
        return result;
    }
    return runDialogOnUi(dialog, procedure);
}

int HeadlessWindowSystem::runDialogOnUi(const DialogTemplate& dialog, DialogProcedure& procedure)
{
    std::unique_lock lock(m_mutex);
    // Only the outermost dialog names the UI thread; nested ones run on it already.
    if (m_loopDepth++ == 0) {
        m_uiThread = std::this_thread::get_id();
    }
    m_dialogs.push_back(std::make_unique<HeadlessDialog>(*this, dialog, &procedure));
    HeadlessDialog& window = *m_dialogs.back();
    m_openStack.push_back(&window);
    m_progress.notify_all();
    lock.unlock();

    // The opening message: true asks for the focus on the first focusable control.
    if (procedure.handle(window, kMsgInitDialog, 0, 0)) {
        lock.lock();
        // The procedure may have ended the dialog during its opening message; then there is no
        // focus to place, and the loop below finishes without serving anything.
        if (!window.m_ended) {
            window.m_focus = window.firstFocusable();
        }
        lock.unlock();
    }

    lock.lock();
    // Moved out and cleared, so the hook runs once, for the next dialog opened, and not again for
    // dialogs nested in it. The opening message has been handled by then.
    std::function<void()> onOpen = std::move(m_onOpen);
    m_onOpen = nullptr;
    lock.unlock();
    if (onOpen) {
        onOpen();
    }

    lock.lock();
    runLoop(lock, [&] { return window.m_ended; });
    lock.unlock();

    // The platform's own destroy message as the dialog is torn down.
    deliver(window, kMsgDestroy, 0, 0);

    lock.lock();
    // Read after the destroy message. Since endDialog keeps the first result, a handler that ends
    // the dialog again on destroy doesn't alter it.
    int result = window.m_result;
    // Leaving the last loop needs a cleanup, because no one will serve the queue any more.
    if (--m_loopDepth == 0) {
        leaveOutermostLoop(lock);
    }
    m_progress.notify_all();
    return result;
}

void HeadlessWindowSystem::leaveOutermostLoop(std::unique_lock<std::mutex>& lock)
{
    // Senders that queued just before the loop ended still wait: run their functions now.
    // Messages to dialogs that ended are dropped; the rest waits for processPending.
    std::vector<Event> tasks;
    std::deque<Event> rest;
    // Sorted under the lock but run without it, so the tasks can lock for themselves. The loop
    // depth is already 0, so a send made inside one of them runs directly.
    for (Event& event : m_queue) {
        if (event.kind == Event::Kind::Task) {
            tasks.push_back(std::move(event));
        } else if (!event.target->m_ended) {
            rest.push_back(std::move(event));
        }
    }
    m_queue = std::move(rest);
    lock.unlock();
    for (Event& event : tasks) {
        process(event);
    }
    lock.lock();
}

int HeadlessWindowSystem::runScripted(const DialogTemplate& dialog,
                                      DialogProcedure& procedure,
                                      const std::function<void()>& script)
{
    std::thread player;
    HeadlessDialog* outer = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // The hook runs on the UI thread once the dialog is open and starts the script on a second
        // thread. It captures locals by reference, which holds because the player is joined before
        // this function returns.
        m_onOpen = [&] {
            outer = activeDialog();
            player = std::thread([&] {
                script();
                // After the script, whatever it left open is closed from the inside out: held
                // boxes get OK, then the topmost dialog is ended, until the outer one has ended.
                while (!outer->ended()) {
                    while (answerBox(kIdOk)) {
                    }
                    if (HeadlessDialog* inner = activeDialog()) {
                        inner->endDialog(kScriptEndedResult);
                    }
                    // Pauses for the UI thread to unwind, then tries again, because closing one
                    // dialog may bring up another box or dialog.
                    waitUntil([&] { return outer->ended() || openBoxCount() > 0; },
                              std::chrono::milliseconds(50));
                }
            });
        };
    }
    int result = runModal(dialog, procedure);
    if (player.joinable()) {
        player.join();
    }
    return result;
}

// Creates a dialog without running a loop or changing the loop depth, so it can be driven directly
// when no other loop runs. It stays on the stack until endDialog, and the procedure may be null.
HeadlessDialog& HeadlessWindowSystem::open(const DialogTemplate& dialog, DialogProcedure* procedure)
{
    std::unique_lock lock(m_mutex);
    m_dialogs.push_back(std::make_unique<HeadlessDialog>(*this, dialog, procedure));
    HeadlessDialog& window = *m_dialogs.back();
    m_openStack.push_back(&window);
    lock.unlock();
    if (procedure && procedure->handle(window, kMsgInitDialog, 0, 0)) {
        lock.lock();
        window.m_focus = window.firstFocusable();
    }
    return window;
}

int HeadlessWindowSystem::messageBox(const char* text, const char* caption, BoxIcon icon)
{
    BoxRecord box{text ? text : "", caption ? caption : "", icon, ""};
    int answer = kIdOk;
    send([&] { answer = showBox(box); });
    return answer;
}

int HeadlessWindowSystem::showBox(const BoxRecord& box)
{
    std::unique_lock lock(m_mutex);
    // Recorded first, so boxes() lists a box whether it is printed, answered at once or held.
    m_boxes.push_back(box);
    m_progress.notify_all();
    if (m_consoleBoxes) {
        lock.unlock();
        std::fprintf(stderr, "%s: %s\n", box.caption.c_str(), box.text.c_str());
        return kIdOk;
    }
    bool hold = m_holdAll;
    int answer = kIdOk;
    // A queued entry overrides the hold-all setting for one box: a number answers it at once, an
    // empty entry holds it. With hold-all on and 1 queued, the first box returns 1 and the next is
    // held.
    if (!m_boxAnswers.empty()) {
        hold = !m_boxAnswers.front().has_value();
        answer = m_boxAnswers.front().value_or(kIdOk);
        m_boxAnswers.pop_front();
    }
    if (!hold) {
        return answer;
    }
    OpenBox open;
    // Points to a local, so the entry has to be removed before this function returns.
    m_openBoxes.push_back(&open);
    m_progress.notify_all();
    // With a loop running, a nested loop keeps timers and sends going beneath the box. Without one
    // the thread just waits, and the answer must come from another thread.
    if (m_loopDepth > 0) {
        runLoop(lock, [&] { return open.answer.has_value(); });
    } else {
        m_progress.wait(lock, [&] { return open.answer.has_value(); });
    }
    m_openBoxes.erase(std::remove(m_openBoxes.begin(), m_openBoxes.end(), &open),
                      m_openBoxes.end());
    m_progress.notify_all();
    return *open.answer;
}

void HeadlessWindowSystem::setConsoleBoxes(bool console)
{
    std::lock_guard lock(m_mutex);
    m_consoleBoxes = console;
}

void HeadlessWindowSystem::queueBoxAnswer(int answer)
{
    std::lock_guard lock(m_mutex);
    m_boxAnswers.emplace_back(answer);
}

void HeadlessWindowSystem::queueBoxHold()
{
    std::lock_guard lock(m_mutex);
    m_boxAnswers.emplace_back(std::nullopt);
}

void HeadlessWindowSystem::holdAllBoxes(bool hold)
{
    std::lock_guard lock(m_mutex);
    m_holdAll = hold;
}

bool HeadlessWindowSystem::answerBox(int answer)
{
    std::lock_guard lock(m_mutex);
    if (m_openBoxes.empty()) {
        return false;
    }
    // Answers the innermost box. Its entry stays listed until showBox wakes and removes it, so a
    // second call before then replaces the answer.
    m_openBoxes.back()->answer = answer;
    // Both are needed: a box within a loop sleeps on m_wake, one without a loop on m_progress.
    m_wake.notify_all();
    m_progress.notify_all();
    return true;
}

int HeadlessWindowSystem::openBoxCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_openBoxes.size());
}

std::vector<BoxRecord> HeadlessWindowSystem::boxes() const
{
    std::lock_guard lock(m_mutex);
    return m_boxes;
}

void HeadlessWindowSystem::queueFileAnswer(std::optional<std::string> path)
{
    std::lock_guard lock(m_mutex);
    m_fileAnswers.push_back(std::move(path));
}

std::vector<FileRequest> HeadlessWindowSystem::fileRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_fileRequests;
}

std::vector<std::string> HeadlessWindowSystem::helpSections() const
{
    std::lock_guard lock(m_mutex);
    return m_helpSections;
}

void HeadlessWindowSystem::setScreenSize(Size size)
{
    std::lock_guard lock(m_mutex);
    m_screen = size;
}

Size HeadlessWindowSystem::screenSize() const
{
    std::lock_guard lock(m_mutex);
    return m_screen;
}

void HeadlessWindowSystem::setWindowSize(const std::string& resourceName, Size size)
{
    std::lock_guard lock(m_mutex);
    m_windowSizes[resourceName] = size;
}

HeadlessDialog* HeadlessWindowSystem::activeDialog()
{
    std::lock_guard lock(m_mutex);
    return m_openStack.empty() ? nullptr : m_openStack.back();
}

HeadlessDialog* HeadlessWindowSystem::waitForDialog(const std::string& resourceName,
                                                    std::chrono::milliseconds timeout)
{
    HeadlessDialog* found = nullptr;
    waitUntil(
        [&] {
            HeadlessDialog* active = activeDialog();
            // Only the topmost dialog is compared, so one covered by another isn't found until it
            // is on top; a timeout returns null.
            if (active && active->resourceName() == resourceName) {
                found = active;
            }
            return found != nullptr;
        },
        timeout);
    return found;
}

void HeadlessWindowSystem::click(int id)
{
    // With no dialog open the input is dropped; scripts that depend on a dialog should use
    // waitForDialog first.
    if (HeadlessDialog* d = activeDialog()) {
        d->click(id);
    }
}

void HeadlessWindowSystem::pressEscape()
{
    if (HeadlessDialog* d = activeDialog()) {
        d->pressEscape();
    }
}

void HeadlessWindowSystem::pressEnter()
{
    if (HeadlessDialog* d = activeDialog()) {
        d->pressEnter();
    }
}

void HeadlessWindowSystem::requestClose()
{
    if (HeadlessDialog* d = activeDialog()) {
        d->requestClose();
    }
}

void HeadlessWindowSystem::focus(int id)
{
    if (HeadlessDialog* d = activeDialog()) {
        d->focus(id);
    }
}

void HeadlessWindowSystem::typeText(int id, const std::string& text)
{
    if (HeadlessDialog* d = activeDialog()) {
        d->typeText(id, text);
    }
}

void HeadlessWindowSystem::selectListItem(int id, int index, bool fromDropDown)
{
    if (HeadlessDialog* d = activeDialog()) {
        d->selectListItem(id, index, fromDropDown);
    }
}

void HeadlessWindowSystem::post(unsigned message, std::uintptr_t wParam, long lParam)
{
    if (HeadlessDialog* d = activeDialog()) {
        d->post(message, wParam, lParam);
    }
}

bool HeadlessWindowSystem::waitUntil(const std::function<bool()>& pred,
                                     std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Called without the mutex, so the condition may use the locking accessors. It is tested
        // at least once, even with a timeout of zero.
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Woken by every handled event; the slice also catches changes made elsewhere.
        std::unique_lock lock(m_mutex);
        // A signal that falls between the test and this wait is missed, but the 2 ms slice limits
        // the delay that causes.
        m_progress.wait_for(lock, std::chrono::milliseconds(2));
    }
}

} // namespace tandril
