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

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tandril {

namespace {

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

constexpr std::size_t kBrowseFieldCapacity = 900; // what browseForFile reads of a field
constexpr std::size_t kChooserPartLimit = 499;    // directory, name: each at most this long

// Help and Cancel are missing from the list on purpose: both must work during a run, and a gated
// Cancel could no longer stop one. An id that starts work or opens a dialog belongs here.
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
    // The zero fill also covers the refusal below, so after a return of false the buffer reads as
    // an empty path.
    std::memset(buffer, 0, capacity);
    const std::string text = window.text(field);
    // The test is >= because the terminator needs one byte: a buffer of 900 takes at most 899
    // characters.
    if (text.size() >= capacity) {
        const std::string message = "Cannot open file: " + text;
        window.messageBox(message.c_str(), "Can't open", BoxIcon::Warning);
        return false;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

} // namespace

void centreOnScreen(DialogHost& dialog)
{
    // Halves are whole-number divisions: on a 1920 x 1080 screen a 400 x 301 dialog goes to x =
    // 960 - 200 = 760 and y = 540 - 150 = 390. A dialog larger than the screen gets negative
    // coordinates, as nothing is clamped here.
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
    // With a screen height of 600 and a window height of 580 this gives 300 - 290 - 14 = -4, which
    // is raised to 1 so that the top edge stays on the screen. Only y is limited; x may still be
    // negative.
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
    char current[kBrowseFieldCapacity] = {};
    window.getText(field, current, sizeof current);
    const std::string text = current;

    FileRequest request;
    request.filter = filter;
    request.title = title;
    request.defaultExtension = defaultExtension;
    request.mustExist = mustExist;
    // The slash stays with the directory: "/home/a/x.log" gives "/home/a/" and "x.log", and
    // "/x.log" gives "/" instead of an empty directory. A text ending in a slash gives an empty
    // name. Without a slash the whole text is the name and the initial directory is not set.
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
    RunControl& rc = m_parts.run;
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
            m_parts.status.ShowBusyWarning(&window);
        }
        return false;
    case kMsgDestroy:
        return destroy(window);
    default:
        break;
    }
    // Each slot has its own message number, so the distance from the base is the slot: base + 7
    // belongs to slot 7. The mode flag picks the handler, and since startProbe sets it to 0,
    // completions of a probe go to the reverse handler too.
    if (message >= kCompletionMessageBase && message <= kLastCompletionMessage) {
        const int slot = static_cast<int>(message - kCompletionMessageBase);
        if (rc.forwardMode.load() == 1) {
            m_parts.engine.handleForwardRunCompletion(slot, wParam, lParam);
        } else {
            m_parts.engine.handleReverseRunCompletion(slot, wParam, lParam);
        }
    }
    return false;
}

void MainWindowProcedure::open(DialogHost& window)
{
    // Cleared here because tick rearms the timer only while this is false; a value left from an
    // earlier window would stop the timer after its first tick.
    m_ended = false;
    m_parts.run.mainWindow = &window;
    window.setTitle(windowTitle());
    m_parts.status.ShowState(&window, "IDLE");
    // The request stands while the window is idle; each start clears it before handing work to the
    // worker.
    m_parts.run.cancelRequested = 1;
    m_parts.immediate.showLocalHost(&window);
    m_parts.status.ResetFocus(&window);
    // The class icon is the host's part: each host shows "TANDRIL" on its windows.
    centreMainWindow(window);
    window.startTimer(kMainTimerId, kMainTimerFirstMs);
    // The driver comes last, so it finds the window titled, placed and with its timer running when
    // it fills the fields.
    if (m_autoRun) {
        m_autoRun->open(window);
    }
}

bool MainWindowProcedure::destroy(DialogHost& window)
{
    // The Exit button, a close request and the destroy message all end here, so this one test
    // keeps the window alive while an operation holds a pointer to it.
    if (m_parts.run.ready.load() != 1) {
        m_parts.status.ShowBusyWarning(&window);
        return false;
    }
    // The manual opens in the desktop's browser, which is not ours to close.
    window.stopTimer(kMainTimerId);
    // This may run inside a tick, when the driver acts on the window through the procedure it is
    // given. The flag tells that tick not to start the timer again on an ended window.
    m_ended = true;
    m_parts.run.mainWindow = nullptr;
    window.endDialog(0);
    return true;
}

void MainWindowProcedure::tick(DialogHost& window)
{
    // The timer rests while the tick works, so a tick that takes long, for example because a start
    // asks a question, is not entered a second time by its own timer.
    window.stopTimer(kMainTimerId);
    if (m_autoRun) {
        m_autoRun->tick(window, *this);
    }
    if (m_parts.run.spinnerActive.load() == 1) {
        m_parts.status.TickSpinner(&window);
        m_parts.status.RefreshElapsed(&window);
    }
    if (!m_ended) {
        window.startTimer(kMainTimerId, kMainTimerMs);
    }
}

void MainWindowProcedure::command(DialogHost& window, int id, unsigned notification)
{
    RunControl& rc = m_parts.run;
    const StatusDisplay& status = m_parts.status;
    // This relies on the status fields having consecutive ids from the completed count to the
    // percentage. A command in that range ends here whatever its notification, so a button id
    // placed between them would never reach the switch.
    if (id >= kIdCompletedCount && id <= kIdPercent) {
        // The read-only status fields never keep the focus.
        if (notification == kNotifySetFocus || notification <= 4) {
            status.ResetFocus(&window);
        }
        return;
    }
    // The check comes before the switch, so the handlers of gated buttons need no test of their
    // own. The starts rely on it: they set ready to 0 at once without looking at its old value.
    if (isGated(id) && rc.ready.load() == 0) {
        status.ShowBusyWarning(&window);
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
        openOutputOptions(window, RunKind::RunProbe);
        return;
    case kIdRevOptions:
        openOutputOptions(window, RunKind::RunReverseBatch);
        return;
    case kIdFwdOptions:
        openOutputOptions(window, RunKind::RunForwardBatch);
        return;
    case kIdProbeBrowse:
        status.ResetFocus(&window);
        browseForFile(window, kIdProbeLog, kLogFilter, "Select Log File", ".log", false);
        return;
    case kIdRevInputBrowse:
        status.ResetFocus(&window);
        browseForFile(window, kIdRevInput, kTextFilter, "Select Input File", ".txt", true);
        return;
    case kIdRevOutputBrowse:
        status.ResetFocus(&window);
        browseForFile(window, kIdRevOutput, kTextFilter, "Select Input File", ".txt", false);
        return;
    case kIdFwdInputBrowse:
        status.ResetFocus(&window);
        browseForFile(window, kIdFwdInput, kTextFilter, "Select Input File", ".txt", true);
        return;
    case kIdFwdOutputBrowse:
        status.ResetFocus(&window);
        browseForFile(window, kIdFwdOutput, kTextFilter, "Select Input File", ".txt", false);
        return;
    case kIdVersionButton: {
        status.ResetFocus(&window);
        // The procedure is a local object, valid only while runDialog is running; the same holds
        // for the other dialogs opened from this window.
        VersionDialogProcedure procedure(m_parts.dialogs.socketsInfo);
        window.runDialog(versionDialogTemplate(), procedure);
        return;
    }
    case kIdPerformanceButton: {
        status.ResetFocus(&window);
        PerformanceOptionsProcedure procedure(m_parts.cache, m_parts.settings, m_parts.dialogs);
        window.runDialog(performanceOptionsDialogTemplate(), procedure);
        return;
    }
    case kIdLocalHostButton:
        m_parts.immediate.showLocalHost(&window);
        return;
    case kIdExitButton:
        destroy(window);
        return;
    case kIdHelpButton:
        window.openHelp("");
        m_parts.dialogs.helpOpened = 1;
        return;
    case kIdCancel:
        if (rc.running.load() == 1) {
            rc.cancelsShown.fetch_add(1); // before the words: a run that ends sees it then
            status.ShowState(&window, "CANCELING");
        }
        // Set even when nothing runs, as the next start clears it. During a run it follows the
        // state text, so the worker cannot answer a first cancel before the words are shown.
        rc.cancelRequested = 1;
        return;
    default:
        return;
    }
}

// The run kind selects which option set the dialog edits. A start copies its set into the inputs,
// so an edit counts from the next start.
void MainWindowProcedure::openOutputOptions(DialogHost& window, RunKind runKind)
{
    m_parts.status.ResetFocus(&window);
    OutputOptionsProcedure procedure(m_parts.optionSets, runKind, m_parts.dialogs);
    window.runDialog(outputOptionsDialogTemplate(), procedure);
}

bool MainWindowProcedure::probeConfirmed(DialogHost& window, const char* start, const char* end)
{
    // Read as the probe reads them; texts it would refuse are its own to report.
    char startText[kRangeTextCapacity] = {};
    char endText[kRangeTextCapacity] = {};
    // Normalizing changes a text in place, so it works on copies: the probe still receives the
    // texts as typed, and the question below shows them that way.
    std::snprintf(startText, sizeof startText, "%s", start);
    std::snprintf(endText, sizeof endText, "%s", end);
    if (!rangeTextAccepted(startText) || !rangeTextAccepted(endText)) {
        return true;
    }
    normalizeDottedQuad(startText, sizeof startText);
    normalizeDottedQuad(endText, sizeof endText);
    const std::uint32_t from = rangeTextValue(startText);
    const std::uint32_t to = rangeTextValue(endText);
    // An end below the start means that the walk wraps around 32 bits. From 4294967040 to 10 the
    // unsigned difference is 266, the count shown in the question. An end of 0 is let through
    // without asking, and so is an end equal to the start.
    if (!(to < from && to != 0)) {
        return true;
    }
    char text[kRangeTextCapacity * 2 + 200];
    std::snprintf(text, sizeof text,
                  "The probe from %s to %s would pass 255.255.255.255 and walk %lu addresses.\n"
                  "Probe them all?",
                  start, end, static_cast<unsigned long>(static_cast<std::uint32_t>(to - from)));
    return window.messageBox(text, "Probe", BoxIcon::Question) == kIdOk;
}

void MainWindowProcedure::refuseStart()
{
    // The starts set ready to 0 before they check their fields. Without this line a refused start
    // would leave the gated buttons answering with the busy warning and the window unable to
    // close. The driver is told afterwards, so it already finds the window ready.
    m_parts.run.ready = 1;
    if (m_autoRun) {
        m_autoRun->startRefused();
    }
}

void MainWindowProcedure::startLookup(DialogHost& window, int id)
{
    RunControl& rc = m_parts.run;
    StatusDisplay& status = m_parts.status;
    rc.ready = 0;
    rc.cancelRequested = 0;
    rc.runStartTime = m_parts.clock.now();
    status.ResetStatus(&window);
    status.ShowState(&window, "LOOKING");
    const bool byAddress = id == kIdLookupAddressButton;
    LookupText text{};
    window.getText(byAddress ? kIdAddressInput : kIdNameInput, text.data(), text.size());
    if (byAddress) {
        // Only addresses are normalized, and the field is rewritten so that the user sees the text
        // that is looked up. A name goes to the worker as typed.
        normalizeDottedQuad(text.data(), text.size());
        window.setText(kIdAddressInput, text.data());
    }
    // Both flags are raised before the worker starts; raising them later could overwrite what a
    // quick worker has already written to them.
    rc.running = 1;
    rc.spinnerActive = 1;
    DialogHost* target = &window;
    ImmediateLookups& immediate = m_parts.immediate;
    if (byAddress) {
        // The text is captured by value because this function returns while the worker may still
        // be using it. The lookups object is captured by reference and has to outlive the worker.
        m_parts.worker.start(
            [&immediate, target, text] { immediate.singleAddressWorker(target, text); });
    } else {
        m_parts.worker.start(
            [&immediate, target, text] { immediate.singleNameWorker(target, text); });
    }
}

void MainWindowProcedure::startProbe(DialogHost& window)
{
    RunControl& rc = m_parts.run;
    StatusDisplay& status = m_parts.status;
    // Ready drops before the fields are read, so a gated command that arrives while a message box
    // is open gets the busy warning instead of starting a second operation.
    rc.ready = 0;
    ProbeInputs inputs;
    window.getText(kIdProbeStart, inputs.rangeStartText, sizeof inputs.rangeStartText);
    window.getText(kIdProbeEnd, inputs.rangeEndText, sizeof inputs.rangeEndText);
    // An overlong log path has already shown its message when this refuses; an empty one is
    // refused without a word.
    if (!readPathField(window, kIdProbeLog, inputs.outputPath, sizeof inputs.outputPath)
        || inputs.outputPath[0] == '\0') {
        refuseStart();
        return;
    }
    // The question comes before the run flags change, so declining leaves the routing, the cancel
    // request and the start time as they were.
    if (!probeConfirmed(window, inputs.rangeStartText, inputs.rangeEndText)) {
        refuseStart();
        return;
    }
    inputs.options = m_parts.optionSets[RunKind::RunProbe];
    rc.forwardMode = 0;
    rc.running = 1;
    rc.cancelRequested = 0;
    rc.runStartTime = m_parts.clock.now();
    status.ResetStatus(&window);
    rc.spinnerActive = 1;
    status.ShowState(&window, "PROBING - Setup");
    DialogHost* target = &window;
    BatchRuns& runs = m_parts.runs;
    m_parts.worker.start([&runs, target, inputs] { runs.runRangeProbe(target, inputs); });
    status.ResetFocus(&window);
}

void MainWindowProcedure::startBatch(DialogHost& window, bool forward)
{
    RunControl& rc = m_parts.run;
    StatusDisplay& status = m_parts.status;
    rc.ready = 0;
    const int inputField = forward ? kIdFwdInput : kIdRevInput;
    const int outputField = forward ? kIdFwdOutput : kIdRevOutput;
    BatchInputs inputs;
    // The tests stop at the first failure, so two overlong paths bring up one message, the one for
    // the input. Empty paths are looked at only after both fields were read.
    if (!readPathField(window, inputField, inputs.inputPath, sizeof inputs.inputPath)
        || !readPathField(window, outputField, inputs.outputPath, sizeof inputs.outputPath)
        || inputs.inputPath[0] == '\0' || inputs.outputPath[0] == '\0') {
        refuseStart();
        return;
    }
    inputs.options =
        m_parts.optionSets[forward ? RunKind::RunForwardBatch : RunKind::RunReverseBatch];
    // The mode has to be set before the worker starts, since handle routes each completion by it
    // as it arrives.
    rc.forwardMode = forward ? 1 : 0;
    rc.cancelRequested = 0;
    rc.running = 1;
    rc.runStartTime = m_parts.clock.now();
    status.ResetStatus(&window);
    status.ShowState(&window, "RUNNING");
    rc.spinnerActive = 1;
    DialogHost* target = &window;
    BatchRuns& runs = m_parts.runs;
    if (forward) {
        m_parts.worker.start([&runs, target, inputs] { runs.runForwardBatch(target, inputs); });
    } else {
        m_parts.worker.start([&runs, target, inputs] { runs.runReverseBatch(target, inputs); });
    }
    status.ResetFocus(&window);
}

} // namespace tandril
