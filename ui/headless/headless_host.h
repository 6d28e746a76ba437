// The headless window host: dialogs whose controls live in memory, one message loop on the
// UI thread (the thread that called runModal), posted messages, timers, synchronous sends,
// scripted or console message boxes, and a driving API through which tests and the
// console runner act as the user would.
#pragma once

#include "window/dialog_host.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandril {

inline constexpr unsigned kNotifyClicked = 0;  // BN_CLICKED
inline constexpr unsigned kNotifyChange = 768; // EN_CHANGE (the user typed)

// One message box as it was shown.
struct BoxRecord
{
    std::string text;
    std::string caption;
    BoxIcon icon = BoxIcon::Information;
    std::string owner; // resource name of the owning dialog, "" for an owner-less box
};

class HeadlessWindowSystem;

// One dialog. Its controls are built from the template; every operation may be called from
// any thread (off the UI thread it runs there while the caller waits). The object stays valid
// until its window system is destroyed, also after the dialog ended, so a test can read the
// controls of a finished dialog.
class HeadlessDialog final : public DialogHost
{
public:
    HeadlessDialog(HeadlessWindowSystem& system,
                   const DialogTemplate& dialog,
                   DialogProcedure* procedure);
    ~HeadlessDialog() override;
    HeadlessDialog(const HeadlessDialog&) = delete;
    HeadlessDialog& operator=(const HeadlessDialog&) = delete;

    // MessageTarget: queued, delivered in order on the UI thread; dropped once the dialog ended.
    void post(unsigned message, std::uintptr_t wParam, long lParam) override;
    // The burst queued under one lock, the loop woken once.
    void postMany(const QueuedMessage* messages, std::size_t count) override;

    std::string text(int id) override;
    std::size_t getText(int id, char* buffer, std::size_t capacity) override;
    void setText(int id, const char* text) override;
    int checkState(int id) override;
    void setCheckState(int id, int state) override;
    void clearList(int id) override;
    void addListItem(int id, const char* text) override;
    int listSelection(int id) override;
    void setListSelection(int id, int index) override;
    void setProgress(int id, int position, const char* barText) override;
    void setFocus(int id) override;
    int focusedControl() override;
    void setTitle(const char* title) override;
    std::string title() override;
    void startTimer(int id, int milliseconds) override;
    void stopTimer(int id) override;
    int messageBox(const char* text, const char* caption, BoxIcon icon) override;
    int runDialog(const DialogTemplate& dialog, DialogProcedure& procedure) override;
    void endDialog(int result) override;
    std::optional<std::string> chooseFile(const FileRequest& request) override;
    void openHelp(const char* section) override;
    void send(const std::function<void()>& fn) override;
    bool onUiThread() override;
    Size screenSize() override;
    Size windowSize() override;
    void moveWindow(int x, int y) override;

    // Inspection (any thread).
    const std::string& resourceName() const { return m_resourceName; }
    bool ended() const;
    int result() const;
    bool hasControl(int id) const;
    std::vector<std::string> listItems(int id) const;
    int progressPosition(int id) const;
    std::string progressText(int id) const;
    // setText calls made for the control (also those skipped as unchanged) and the writes
    // that really changed its text.
    int setTextCalls(int id) const;
    int textWrites(int id) const;
    // Every moveWindow, in order, and the current position.
    std::vector<std::pair<int, int>> moves() const;
    bool timerActive(int id) const;

    // Driving: queued as the user's input and handled in order on the UI thread.
    // click: a button or check box gives its command (check boxes do not toggle themselves);
    // an edit or list takes the focus as focus() does.
    void click(int id);
    void pressEscape();  // command 2
    void pressEnter();   // the focused push button's command, else the default button's, else 1
    void requestClose(); // kMsgClose; left unhandled it is followed by command 2
    // The user moves the focus: an edit then notifies kNotifySetFocus (EN_SETFOCUS).
    void focus(int id);
    // The user focuses the edit and replaces its text; the edit notifies kNotifyChange.
    void typeText(int id, const std::string& text);
    // The user picks an entry: the list notifies kNotifySelChange and, when picked from the
    // dropped-down list (not by keyboard alone), kNotifyCloseUp.
    void selectListItem(int id, int index, bool fromDropDown = true);

private:
    friend class HeadlessWindowSystem;
    struct Control
    {
        ControlTemplate layout;
        std::string text;
        int check = 0;
        std::vector<std::string> items;
        int selection = -1;
        int position = 0;
        std::string barText;
        int setTextCalls = 0;
        int textWrites = 0;
    };
    enum class Input { Click, Escape, Enter, Close, Focus, Type, Select, SelectByKeyboard };

    // All below: m_system's mutex held unless noted.
    Control* find(int id);
    const Control* find(int id) const;
    int firstFocusable() const;
    // UI thread, no lock held.
    void handleInput(Input input, int id, int index, const std::string& text);
    void userFocus(int id);
    void queueInput(Input input, int id, int index = 0, std::string text = {});

    HeadlessWindowSystem& m_system;
    DialogProcedure* m_procedure;
    std::string m_resourceName;
    std::string m_title;
    Size m_size;
    std::map<int, Control> m_controls;
    // The controls of ids below kDirectIds by id (a finished lookup sets three texts).
    static constexpr int kDirectIds = 4096;
    std::vector<Control*> m_byId;
    std::vector<int> m_order; // control ids in template order
    int m_focus = 0;
    bool m_ended = false;
    int m_result = 0;
    std::vector<std::pair<int, int>> m_moves;
};

// Runs headless dialogs. The thread that calls runModal is the UI thread while the dialog
// runs; with no loop running, every operation runs at once on the calling thread.
class HeadlessWindowSystem final : public WindowSystem
{
public:
    HeadlessWindowSystem();
    ~HeadlessWindowSystem() override;
    HeadlessWindowSystem(const HeadlessWindowSystem&) = delete;
    HeadlessWindowSystem& operator=(const HeadlessWindowSystem&) = delete;

    // Runs the dialog: kMsgInitDialog (true: the first focusable control gets the focus),
    // then the loop until endDialog, then kMsgDestroy. May be entered again afterwards.
    int runModal(const DialogTemplate& dialog, DialogProcedure& procedure) override;
    // runModal with a script that plays the user from a second thread, started once the
    // dialog has handled its opening message. When the script returns, open boxes are
    // answered 1 and dialogs still open are ended with kScriptEndedResult, innermost first,
    // so a failed wait in a script cannot hang a test.
    int runScripted(const DialogTemplate& dialog,
                    DialogProcedure& procedure,
                    const std::function<void()>& script);
    static constexpr int kScriptEndedResult = -99;
    // An owner-less box, answered by the box policy (shown on the UI thread when a loop runs).
    int messageBox(const char* text, const char* caption, BoxIcon icon) override;

    // Opens a dialog without a loop, for tests of code that only writes controls; when a
    // procedure is given it receives kMsgInitDialog on the calling thread.
    HeadlessDialog& open(const DialogTemplate& dialog, DialogProcedure* procedure = nullptr);
    // Handles every queued message and input on the calling thread (no loop running).
    void processPending();

    // Box policy. Scripted (the default): each box takes the next queued answer, or 1 (OK)
    // when none is queued; a queued hold keeps the box open until answerBox. Console: the
    // caption and text go to stderr and the answer is 1.
    void setConsoleBoxes(bool console);
    void queueBoxAnswer(int answer);
    void queueBoxHold();
    // Every following box stays open until answerBox (scripted policy).
    void holdAllBoxes(bool hold);
    // Answers the innermost open box; false when none is open.
    bool answerBox(int answer);
    int openBoxCount() const;
    std::vector<BoxRecord> boxes() const;

    // File chooser answers (nullopt: the user cancelled); none queued answers nullopt.
    void queueFileAnswer(std::optional<std::string> path);
    std::vector<FileRequest> fileRequests() const;
    // Sections given to openHelp, in order ("" for the contents).
    std::vector<std::string> helpSections() const;

    void setScreenSize(Size size);
    Size screenSize() const;
    // Window size for dialogs of one resource, in place of the template's dialog units.
    void setWindowSize(const std::string& resourceName, Size size);

    // Driving, any thread.
    // The innermost dialog that is open (nullptr when none).
    HeadlessDialog* activeDialog();
    // Waits until a dialog of that resource is the innermost open one.
    HeadlessDialog* waitForDialog(const std::string& resourceName,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The user's input to the innermost open dialog (see HeadlessDialog).
    void click(int id);
    void pressEscape();
    void pressEnter();
    void requestClose();
    void focus(int id);
    void typeText(int id, const std::string& text);
    void selectListItem(int id, int index, bool fromDropDown = true);
    // Posts to the innermost open dialog.
    void post(unsigned message, std::uintptr_t wParam, long lParam);
    // Polls pred (on the calling thread) until it holds or the timeout passes.
    bool waitUntil(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Returns once everything queued before it has been handled (runs it when no loop runs).
    void flush();
    // Runs fn on the UI thread and waits (at once when called there or when no loop runs).
    void send(const std::function<void()>& fn);
    // A send from this thread runs at once, on it (no loop, or the UI thread); m_mutex held.
    bool runsInlineLocked() const;
    bool onUiThread() const;
    bool loopRunning() const;

    // Dialog-unit scale of the window size: 8-point base units, 6 by 13 pixels.
    static Size pixelsForDialogUnits(int width, int height);

private:
    friend class HeadlessDialog;
    struct Event
    {
        enum class Kind { Post, Task, Input };
        explicit Event(Kind k) : kind(k) {}
        Kind kind;
        HeadlessDialog* target = nullptr;
        unsigned message = 0;
        std::uintptr_t wParam = 0;
        long lParam = 0;
        const std::function<void()>* fn = nullptr;
        bool* done = nullptr;
        HeadlessDialog::Input input = HeadlessDialog::Input::Click;
        int id = 0;
        int index = 0;
        std::string text;
    };
    struct Timer
    {
        std::chrono::steady_clock::duration period;
        std::chrono::steady_clock::time_point due;
    };
    struct OpenBox
    {
        std::optional<int> answer;
    };

    void enqueue(Event event); // lock held
    // Wakes the loop if it sleeps; lock held. Events queued while it is awake are served
    // before it sleeps again, so only the first of a burst pays for a wake-up.
    void wakeLoop();
    // UI thread, lock held on entry and exit: serves events until done() holds (lock held).
    void runLoop(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
    // Handles one event; no lock held.
    void process(Event& event);
    // Delivers to the procedure and applies the dialog manager's default processing.
    void deliver(HeadlessDialog& dialog, unsigned message, std::uintptr_t wParam, long lParam);
    int runDialogOnUi(const DialogTemplate& dialog, DialogProcedure& procedure);
    int showBox(const BoxRecord& box); // UI thread (or no loop)
    void leaveOutermostLoop(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;     // the loop: an event or a timer change
    std::condition_variable m_progress; // senders and waiters: an event was handled
    std::deque<Event> m_queue;
    std::map<std::pair<HeadlessDialog*, int>, Timer> m_timers;
    std::vector<std::unique_ptr<HeadlessDialog>> m_dialogs;
    std::vector<HeadlessDialog*> m_openStack;
    int m_loopDepth = 0;
    bool m_loopSleeping = false; // the loop waits on m_wake
    std::thread::id m_uiThread;

    bool m_consoleBoxes = false;
    bool m_holdAll = false;
    std::deque<std::optional<int>> m_boxAnswers; // nullopt: hold
    std::vector<OpenBox*> m_openBoxes;
    std::vector<BoxRecord> m_boxes;

    std::deque<std::optional<std::string>> m_fileAnswers;
    std::vector<FileRequest> m_fileRequests;
    std::vector<std::string> m_helpSections;
    Size m_screen{1024, 768};
    std::function<void()> m_onOpen; // runScripted: starts the script
    std::map<std::string, Size> m_windowSizes;
};

} // namespace tandril
