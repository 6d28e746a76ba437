// The main window procedure. Every handler runs on the UI thread; an operation is started
// by filling the run buffers, setting the run flags and handing the worker to startWorker.
// Gated buttons only show the busy warning while an operation runs, and no refused start
// touches forwardMode, so a running batch keeps its completion routing.
//
// Timer 3 first fires 500 ms after opening, then 220 ms after each tick's work ended.
#include "ui/main_window.h"

#include "address/address.h"
#include "batch/batch_runs.h"
#include "engine/immediate_lookup.h"
#include "engine/lookup_engine.h"
#include "output/output_options.h"
#include "ui/dialogs.h"
#include "ui/templates.h"
#include "window/clock.h"
#include "window/control_ids.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <cstring>

namespace tandril {

namespace {

int gHelpOpened = 0;

constexpr int kIdProbeOptions = 523;
constexpr int kIdRevOptions = 534;
constexpr int kIdFwdOptions = 544;
constexpr int kIdProbeBrowse = 521;
constexpr int kIdRevInputBrowse = 531;
constexpr int kIdRevOutputBrowse = 532;
constexpr int kIdFwdInputBrowse = 541;
constexpr int kIdFwdOutputBrowse = 542;
constexpr int kIdVersionButton = 571;
constexpr int kIdHelpButton = 572;
constexpr int kIdLocalHostButton = 573;
constexpr int kIdExitButton = 574;
constexpr int kIdPerformanceButton = 575;

constexpr const char* kLogFilter = "Log Files - *.log,*.log,All Files - *.*,*.*";
constexpr const char* kTextFilter = "Text Files - *.txt,*.txt,All Files - *.*,*.*";

constexpr std::size_t kFieldTextCapacity = 900; // what browseForFile reads of a field
constexpr std::size_t kChooserPartLimit = 499;  // directory, name: each at most this long

bool isGated(int id)
{
    switch (id) {
    case kIdLookupAddressButton:
    case kIdLookupNameButton:
    case kIdProbeButton:
    case kIdRevRunButton:
    case kIdFwdRunButton:
    case kIdProbeOptions:
    case kIdRevOptions:
    case kIdFwdOptions:
    case kIdProbeBrowse:
    case kIdRevInputBrowse:
    case kIdRevOutputBrowse:
    case kIdFwdInputBrowse:
    case kIdFwdOutputBrowse:
    case kIdVersionButton:
    case kIdPerformanceButton:
    case kIdLocalHostButton:
    case kIdExitButton:
        return true;
    default:
        return false;
    }
}

// Reads a path field into a run buffer. A path too long for the buffer is refused with
// the message of a file that cannot be opened: a cut path would name another file.
bool readPathField(DialogHost& window, int field, char* buffer, std::size_t capacity)
{
    std::memset(buffer, 0, capacity);
    const std::string text = window.text(field);
    if (text.size() >= capacity) {
        const std::string message = "Cannot open file: " + text;
        window.messageBox(message.c_str(), "Can't open", BoxIcon::Warning);
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    return true;
}

void openOutputOptions(DialogHost& window, int runKind)
{
    ResetFocus(&window);
    editedRunKind = runKind;
    OutputOptionsProcedure procedure;
    window.runDialog(outputOptionsDialogTemplate(), procedure);
}

} // namespace

int& helpOpened() { return gHelpOpened; }

void centreOnScreen(DialogHost& dialog)
{
    const Size screen = dialog.screenSize();
    const Size size = dialog.windowSize();
    const int cx = screen.width / 2;
    const int cy = screen.height / 2;
    dialog.moveWindow(cx - size.width / 2, cy - size.height / 2);
}

void centreMainWindow(DialogHost& window)
{
    const Size screen = window.screenSize();
    const Size size = window.windowSize();
    const int cx = screen.width / 2;
    const int cy = screen.height / 2;
    int y = cy - size.height / 2 - 14;
    if (y < 1) {
        y = 1;
    }
    window.moveWindow(cx - size.width / 2, y);
}

void browseForFile(DialogHost& window,
                   int field,
                   const char* filter,
                   const char* title,
                   const char* defaultExtension,
                   bool mustExist)
{
    char current[kFieldTextCapacity] = {};
    window.getText(field, current, sizeof current);
    const std::string text = current;

    FileRequest request;
    request.filter = filter;
    request.title = title;
    request.defaultExtension = defaultExtension;
    request.mustExist = mustExist;
    const std::size_t slash = text.rfind('/');
    if (slash != std::string::npos) {
        request.initialDirectory = text.substr(0, std::min(slash + 1, kChooserPartLimit));
        request.initialName = text.substr(slash + 1, kChooserPartLimit);
    } else {
        request.initialName = text.substr(0, kChooserPartLimit);
    }

    const std::optional<std::string> chosen = window.chooseFile(request);
    if (chosen) {
        window.setText(field, chosen->c_str());
    }
}

bool MainWindowProcedure::handle(DialogHost& window,
                                 unsigned message,
                                 std::uintptr_t wParam,
                                 long lParam)
{
    RunControl& rc = runControl();
    switch (message) {
    case kMsgInitDialog:
        open(window);
        return false;
    case kMsgCommand:
        command(window, commandId(wParam), commandNotification(wParam));
        return false;
    case kMsgTimer:
        if (wParam == kMainTimerId) {
            tick(window);
        }
        return false;
    case kMsgClose:
        // Left unhandled either way: the dialog manager follows it with a Cancel command,
        // so a close request during a run also asks the run to stop.
        if (rc.ready.load() == 1) {
            destroy(window);
        } else {
            ShowBusyWarning(&window);
        }
        return false;
    case kMsgDestroy:
        return destroy(window);
    default:
        break;
    }
    if (message >= kCompletionMessageBase && message <= kLastCompletionMessage) {
        const int slot = static_cast<int>(message - kCompletionMessageBase);
        if (rc.forwardMode.load() == 1) {
            handleForwardRunCompletion(slot, wParam, lParam);
        } else {
            handleReverseRunCompletion(slot, wParam, lParam);
        }
    }
    return false;
}

void MainWindowProcedure::open(DialogHost& window)
{
    m_ended = false;
    setMainWindow(&window);
    window.setTitle(windowTitle());
    ShowState(&window, "IDLE");
    runControl().cancelRequested = 1;
    showLocalHost(&window);
    ResetFocus(&window);
    // The class icon is the host's part: each host shows "TANDRIL" on its windows.
    centreMainWindow(window);
    window.startTimer(kMainTimerId, kMainTimerFirstMs);
    if (m_autoRun) {
        m_autoRun->open(window);
    }
}

bool MainWindowProcedure::destroy(DialogHost& window)
{
    if (runControl().ready.load() != 1) {
        ShowBusyWarning(&window);
        return false;
    }
    // The manual opens in the desktop's browser, which is not ours to close.
    window.stopTimer(kMainTimerId);
    m_ended = true;
    window.endDialog(0);
    return true;
}

void MainWindowProcedure::tick(DialogHost& window)
{
    window.stopTimer(kMainTimerId);
    if (m_autoRun) {
        m_autoRun->tick(window, *this);
    }
    RunControl& rc = runControl();
    if (rc.spinnerActive.load() == 1) {
        TickSpinner(&window);
        RefreshElapsed(&window);
    }
    if (!m_ended) {
        window.startTimer(kMainTimerId, kMainTimerMs);
    }
}

void MainWindowProcedure::command(DialogHost& window, int id, unsigned notification)
{
    RunControl& rc = runControl();
    if (id >= kIdCompletedCount && id <= kIdPercent) {
        // The read-only status fields never keep the focus.
        if (notification == kNotifySetFocus || notification <= 4) {
            ResetFocus(&window);
        }
        return;
    }
    if (isGated(id) && rc.ready.load() == 0) {
        ShowBusyWarning(&window);
        return;
    }
    switch (id) {
    case kIdLookupAddressButton:
    case kIdLookupNameButton:
        startLookup(window, id);
        return;
    case kIdProbeButton:
        startProbe(window);
        return;
    case kIdRevRunButton:
        startBatch(window, false);
        return;
    case kIdFwdRunButton:
        startBatch(window, true);
        return;
    case kIdProbeOptions:
        openOutputOptions(window, RunProbe);
        return;
    case kIdRevOptions:
        openOutputOptions(window, RunReverseBatch);
        return;
    case kIdFwdOptions:
        openOutputOptions(window, RunForwardBatch);
        return;
    case kIdProbeBrowse:
        ResetFocus(&window);
        browseForFile(window, kIdProbeLog, kLogFilter, "Select Log File", ".log", false);
        return;
    case kIdRevInputBrowse:
        ResetFocus(&window);
        browseForFile(window, kIdRevInput, kTextFilter, "Select Input File", ".txt", true);
        return;
    case kIdRevOutputBrowse:
        ResetFocus(&window);
        browseForFile(window, kIdRevOutput, kTextFilter, "Select Input File", ".txt", false);
        return;
    case kIdFwdInputBrowse:
        ResetFocus(&window);
        browseForFile(window, kIdFwdInput, kTextFilter, "Select Input File", ".txt", true);
        return;
    case kIdFwdOutputBrowse:
        ResetFocus(&window);
        browseForFile(window, kIdFwdOutput, kTextFilter, "Select Input File", ".txt", false);
        return;
    case kIdVersionButton: {
        ResetFocus(&window);
        VersionDialogProcedure procedure;
        window.runDialog(versionDialogTemplate(), procedure);
        return;
    }
    case kIdPerformanceButton: {
        ResetFocus(&window);
        PerformanceOptionsProcedure procedure;
        window.runDialog(performanceOptionsDialogTemplate(), procedure);
        return;
    }
    case kIdLocalHostButton:
        showLocalHost(&window);
        return;
    case kIdExitButton:
        destroy(window);
        return;
    case kIdHelpButton:
        window.openHelp("");
        gHelpOpened = 1;
        return;
    case kIdCancel:
        if (rc.running.load() == 1) {
            ShowState(&window, "CANCELING");
        }
        rc.cancelRequested = 1;
        return;
    default:
        return;
    }
}

void MainWindowProcedure::startLookup(DialogHost& window, int id)
{
    RunControl& rc = runControl();
    rc.ready = 0;
    rc.cancelRequested = 0;
    rc.runStartTime = clock().now();
    ResetStatus(&window);
    ShowState(&window, "LOOKING");
    const bool byAddress = id == kIdLookupAddressButton;
    std::memset(rc.lookupText, 0, sizeof rc.lookupText);
    window.getText(byAddress ? kIdAddressInput : kIdNameInput, rc.lookupText, sizeof rc.lookupText);
    if (byAddress) {
        normalizeDottedQuad(rc.lookupText, sizeof rc.lookupText);
        window.setText(kIdAddressInput, rc.lookupText);
    }
    rc.running = 1;
    rc.spinnerActive = 1;
    DialogHost* target = &window;
    if (byAddress) {
        startWorker([target] { singleAddressWorker(target); });
    } else {
        startWorker([target] { singleNameWorker(target); });
    }
}

void MainWindowProcedure::startProbe(DialogHost& window)
{
    RunControl& rc = runControl();
    rc.ready = 0;
    std::memset(rc.rangeStartText, 0, sizeof rc.rangeStartText);
    std::memset(rc.rangeEndText, 0, sizeof rc.rangeEndText);
    window.getText(kIdProbeStart, rc.rangeStartText, sizeof rc.rangeStartText);
    window.getText(kIdProbeEnd, rc.rangeEndText, sizeof rc.rangeEndText);
    if (!readPathField(window, kIdProbeLog, rc.outputPath, sizeof rc.outputPath)
        || rc.outputPath[0] == '\0') {
        rc.ready = 1;
        if (m_autoRun) {
            m_autoRun->startRefused();
        }
        return;
    }
    rc.forwardMode = 0;
    rc.running = 1;
    rc.cancelRequested = 0;
    rc.runStartTime = clock().now();
    ResetStatus(&window);
    rc.spinnerActive = 1;
    ShowState(&window, "PROBING - Setup");
    DialogHost* target = &window;
    startWorker([target] { runRangeProbe(target); });
    ResetFocus(&window);
}

void MainWindowProcedure::startBatch(DialogHost& window, bool forward)
{
    RunControl& rc = runControl();
    rc.ready = 0;
    const int inputField = forward ? kIdFwdInput : kIdRevInput;
    const int outputField = forward ? kIdFwdOutput : kIdRevOutput;
    if (!readPathField(window, inputField, rc.inputPath, sizeof rc.inputPath)
        || !readPathField(window, outputField, rc.outputPath, sizeof rc.outputPath)
        || rc.inputPath[0] == '\0' || rc.outputPath[0] == '\0') {
        rc.ready = 1;
        if (m_autoRun) {
            m_autoRun->startRefused();
        }
        return;
    }
    rc.forwardMode = forward ? 1 : 0;
    rc.cancelRequested = 0;
    rc.running = 1;
    rc.runStartTime = clock().now();
    ResetStatus(&window);
    ShowState(&window, "RUNNING");
    rc.spinnerActive = 1;
    DialogHost* target = &window;
    if (forward) {
        startWorker([target] { runForwardBatch(target); });
    } else {
        startWorker([target] { runReverseBatch(target); });
    }
    ResetFocus(&window);
}

} // namespace tandril
