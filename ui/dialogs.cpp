// The smaller dialogs. The output options dialog edits a copy of one option set and drives
// the three-state box 209 from box 210 (grayed exactly while verification is off); the
// performance options dialog sets the cache duration; the version and farewell dialogs
// re-arm a 110 ms timer on each tick and close themselves after 2000 and 40 ticks.
#include "ui/dialogs.h"

#include "stores/lookup_cache.h"
#include "stores/settings.h"
#include "ui/main_window.h"
#include "ui/templates.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/utsname.h>

namespace tandril {

namespace {

// Turns dialog messages into changes of the option sets, the cache and the settings. Each handle()
// fills its controls on the opening message, then answers commands, and returns true for what it
// dealt with, except where the focus or a timer tick calls for false. The output options stay in a
// private copy until OK writes them back, while Clear Cache acts at once. The two self-closing
// dialogs keep their own tick counts but share one step function for commands, closing and timer
// ticks. Both Help buttons record their use in the shared DialogState.
constexpr const char* kOptionsTitles[3] = {"Probe Output Options",
                                           "Reverse Lookup Batch Output Options",
                                           "Forward Lookup Batch Output Options"};

constexpr long kDefaultMinutes = 120;
// 35791394 * 60 is 2147483640, just under the 32-bit limit of 2147483647; one minute more would
// pass it.
constexpr long kMaxMinutes = 35791394; // the largest whose seconds fit 32 bits
constexpr int kFallbackSeconds = 7200;
// Room for 48 characters and the terminator.
constexpr std::size_t kMinutesTextCapacity = 49;

// Reads a decimal number as "%ld" would, saturating instead of overflowing.
bool readLong(const char* text, long* value)
{
    errno = 0;
    char* end = nullptr;
    // strtol skips leading white space and stops at the first character that doesn't fit, so "15x"
    // reads as 15.
    const long parsed = std::strtol(text, &end, 10);
    // Without a digit the caller's value stays untouched, which is why callers load it with a
    // default first.
    if (end == text) {
        return false;
    }
    *value = parsed; // strtol saturates at LONG_MIN/LONG_MAX on overflow
    return true;
}

// The leading number of text and where it ended; 0 when there is none.
unsigned long leadingNumber(const char*& text)
{
    unsigned long n = 0;
    bool any = false;
    while (*text >= '0' && *text <= '9') {
        // Below ULONG_MAX / 16, ten times n plus a digit still fits. Past that, further digits are
        // dropped but still stepped over, so text ends behind the whole number and the caller
        // finds the dot.
        if (n < ULONG_MAX / 16) {
            n = n * 10 + static_cast<unsigned long>(*text - '0');
        }
        ++text;
        any = true;
    }
    return any ? n : 0;
}

} // namespace

// --- Output options ------------------------------------------------------------------

bool OutputOptionsProcedure::handle(DialogHost& dialog,
                                    unsigned message,
                                    std::uintptr_t wParam,
                                    long /*lParam*/)
{
    switch (message) {
    case kMsgInitDialog:
        open(dialog);
        return false; // the focus was placed on list 201
    case kMsgClose:
        close(dialog);
        return true;
    case kMsgCommand:
        break;
    default:
        return false;
    }

    const int id = commandId(wParam);
    const unsigned notification = commandNotification(wParam);
    // Relies on the field lists and the delimiter list having consecutive ids with the delimiter
    // last; accept() walks the same range.
    if (id >= kIdOptionsFirstField && id <= kIdOptionsDelimiter) {
        // A choice is taken when the drop-down closes. One made by keyboard may bring no such
        // notification, so accept() reads the lists again.
        if (notification == kNotifyCloseUp && m_ready) {
            const int selection = dialog.listSelection(id);
            if (selection >= 0) {
                takeSelection(id, selection);
            }
        }
        return true;
    }
    switch (id) {
    case kIdOptionsInclude:
        // A grayed box ignores clicks; only the verification box can bring it back.
        if (m_includeBoxState != 2) {
            m_includeBoxState = m_includeBoxState == 1 ? 0 : 1;
            m_working.includeInvalidResults = m_includeBoxState;
            showIncludeBox(dialog);
        }
        return true;
    case kIdOptionsVerify:
        if (m_working.verifyResultValidity != 0) {
            m_working.verifyResultValidity = 0;
            dialog.setCheckState(kIdOptionsVerify, 0);
            // Remembers what the box showed before graying it. A ticked box goes from 1 to 2 here
            // with 1 saved, and turning verification on again restores the 1.
            m_savedIncludeState = m_includeBoxState;
            m_includeBoxState = 2;
        } else {
            m_working.verifyResultValidity = 1;
            dialog.setCheckState(kIdOptionsVerify, 1);
            m_includeBoxState = m_savedIncludeState;
        }
        showIncludeBox(dialog);
        return true;
    case kIdOptionsOnlyFound:
        // The click only reports; the procedure flips its own value and then sets the box to
        // match.
        m_working.listOnlyFound = m_working.listOnlyFound != 0 ? 0 : 1;
        dialog.setCheckState(kIdOptionsOnlyFound, m_working.listOnlyFound);
        return true;
    case kIdOptionsFixedLength:
        m_working.fixedLengthOutput = m_working.fixedLengthOutput != 0 ? 0 : 1;
        dialog.setCheckState(kIdOptionsFixedLength, m_working.fixedLengthOutput);
        return true;
    case kIdOptionsHelp:
        dialog.openHelp("Output Format Options");
        m_state.helpOpened = 1;
        return true;
    case kIdOk:
        accept(dialog);
        return true;
    case kIdCancel:
        close(dialog);
        return true;
    default:
        return false;
    }
}

void OutputOptionsProcedure::open(DialogHost& dialog)
{
    // Lowered while the lists are filled, so a close-up notification in that time can't overwrite
    // the working copy.
    m_ready = false;
    const auto kind = static_cast<int>(m_runKind);
    // Checked before the run kind indexes the option sets and the titles, which have one entry per
    // kind.
    if (kind < 0 || kind >= kRunKindCount) {
        close(dialog);
        return;
    }
    m_working = m_sets[m_runKind];
    centreOnScreen(dialog);
    dialog.setTitle(kOptionsTitles[kind]);

    dialog.clearList(kIdOptionsDelimiter);
    for (const char* title : delimiterTitles) {
        dialog.addListItem(kIdOptionsDelimiter, title);
    }
    dialog.setFocus(kIdOptionsDelimiter);
    // Selected after the items are in, because the headless host turns an index outside the list
    // into no selection.
    dialog.setListSelection(kIdOptionsDelimiter, static_cast<int>(m_working.whichDelimiter));

    // Filled from the last field up, so that the focus ends on "Field 1:".
    for (int id = kIdOptionsFirstField + kFieldCount - 1; id >= kIdOptionsFirstField; --id) {
        dialog.clearList(id);
        for (const char* title : fieldKindTitles) {
            dialog.addListItem(id, title);
        }
        dialog.setFocus(id);
        // The field's index is its id's distance from the first field list. A stored value without
        // a matching item shows no selection, and accept() then leaves it alone.
        dialog.setListSelection(id, static_cast<int>(m_working.fields[id - kIdOptionsFirstField]));
    }

    m_includeBoxState = m_working.includeInvalidResults != 0 ? 1 : 0;
    // Saved before the box may be grayed, so that switching verification on later brings back the
    // stored setting.
    m_savedIncludeState = m_includeBoxState;
    if (m_working.verifyResultValidity == 0) {
        dialog.setCheckState(kIdOptionsVerify, 0);
        m_includeBoxState = 2;
    } else {
        dialog.setCheckState(kIdOptionsVerify, 1);
    }
    showIncludeBox(dialog);
    dialog.setCheckState(kIdOptionsFixedLength, m_working.fixedLengthOutput != 0 ? 1 : 0);
    dialog.setCheckState(kIdOptionsOnlyFound, m_working.listOnlyFound != 0 ? 1 : 0);
    m_ready = true;
}

void OutputOptionsProcedure::takeSelection(int id, int selection)
{
    if (id == kIdOptionsDelimiter) {
        // The list index is the enum value itself, so the title arrays must keep the order of
        // their enums.
        m_working.whichDelimiter = static_cast<DelimiterKind>(selection);
    } else {
        m_working.fields[id - kIdOptionsFirstField] = static_cast<FieldKind>(selection);
    }
}

void OutputOptionsProcedure::showIncludeBox(DialogHost& dialog)
{
    dialog.setCheckState(kIdOptionsInclude, m_includeBoxState);
}

void OutputOptionsProcedure::accept(DialogHost& dialog)
{
    for (int id = kIdOptionsFirstField; id <= kIdOptionsDelimiter; ++id) {
        const int selection = dialog.listSelection(id);
        if (selection >= 0) { // a list without a selection keeps its value, even one out of range
            takeSelection(id, selection);
        }
    }
    m_working.verifyResultValidity = dialog.checkState(kIdOptionsVerify) == 1 ? 1 : 0;
    m_working.fixedLengthOutput = dialog.checkState(kIdOptionsFixedLength) == 1 ? 1 : 0;
    m_working.listOnlyFound = dialog.checkState(kIdOptionsOnlyFound) == 1 ? 1 : 0;
    // A grayed box counts as ticked.
    m_working.includeInvalidResults = dialog.checkState(kIdOptionsInclude) != 0 ? 1 : 0;
    // The one place where the shared set changes; every other way out leaves it as it was.
    m_sets[m_runKind] = m_working;
    close(dialog);
}

void OutputOptionsProcedure::close(DialogHost& dialog)
{
    m_ready = false;
    dialog.endDialog(0);
}

// --- Performance options -------------------------------------------------------------

bool PerformanceOptionsProcedure::handle(DialogHost& dialog,
                                         unsigned message,
                                         std::uintptr_t wParam,
                                         long /*lParam*/)
{
    switch (message) {
    case kMsgInitDialog: {
        centreOnScreen(dialog);
        // Whole minutes: 150 seconds show as 2, and OK without an edit then stores 120 seconds.
        m_minutesShown = m_cache.durationSeconds() / 60;
        char text[32];
        std::snprintf(text, sizeof text, "%ld", m_minutesShown);
        dialog.setText(kIdCacheMinutes, text);
        std::snprintf(text, sizeof text, "%d", m_settings.lookupsInFlight());
        dialog.setText(kIdLookupsInFlight, text);
        return true;
    }
    case kMsgClose:
        dialog.endDialog(0);
        return true;
    case kMsgCommand:
        break;
    default:
        return false;
    }
    switch (commandId(wParam)) {
    case kIdOk: {
        char text[kMinutesTextCapacity] = {};
        dialog.getText(kIdCacheMinutes, text, sizeof text);
        // Starts from the number shown at opening, so a field without a readable number keeps that
        // duration.
        long minutes = m_minutesShown;
        readLong(text, &minutes);
        m_minutesShown = minutes;
        if (minutes <= 0) {
            minutes = kDefaultMinutes;
        }
        // The product is formed only for minutes within the limit, so it fits an int: 90 gives
        // 5400 seconds, while 40000000 takes the fallback of 7200.
        m_cache.setDurationSeconds(minutes > kMaxMinutes ? kFallbackSeconds
                                                         : static_cast<int>(minutes * 60));
        // A number outside 1..10,000 is clamped into it; no number keeps the setting. The
        // next run takes it.
        char inFlightText[kMinutesTextCapacity] = {};
        dialog.getText(kIdLookupsInFlight, inFlightText, sizeof inFlightText);
        long inFlight = m_settings.lookupsInFlight();
        if (readLong(inFlightText, &inFlight)) {
            // Clamped as a long before the cast, since a typed number may be beyond an int; 99999
            // becomes 10000 and 0 becomes 1.
            m_settings.setLookupsInFlight(static_cast<int>(
                std::clamp<long>(inFlight, kMinLookupsInFlight, kMaxLookupsInFlight)));
        }
        // The result is 1 for OK and 0 for Cancel or a close.
        dialog.endDialog(1);
        return true;
    }
    case kIdCancel:
        dialog.endDialog(0);
        return true;
    case kIdClearCache:
        // Takes effect on the click and leaves the dialog open; a later Cancel doesn't undo it.
        m_cache.resetCacheFile(m_cache.path().c_str());
        return true;
    case kIdPerformanceHelp:
        dialog.openHelp("Performance Options");
        m_state.helpOpened = 1;
        return true;
    default:
        return false;
    }
}

// --- Version and farewell ------------------------------------------------------------

std::string formatSystemVersion(const char* systemName, const char* release, const char* version)
{
    // leadingNumber moves p past each number, so the dots are tested where the digits stopped.
    // "5.15.90-x" gives 5, 15 and 90 and prints as version 5.f, build 90; a missing part stays 0.
    const char* p = release;
    const unsigned long major = leadingNumber(p);
    unsigned long minor = 0;
    unsigned long build = 0;
    if (*p == '.') {
        ++p;
        minor = leadingNumber(p);
        if (*p == '.') {
            ++p;
            build = leadingNumber(p);
        }
    }
    char text[512];
    // The build is cut to its low 16 bits, so 70000 prints as 4464. A long version text is cut at
    // 511 characters.
    std::snprintf(text, sizeof text, "OS Version: %lx%c%lx  Build: %ld   Platform: %s  %s  %s",
                  major, '.', minor, static_cast<long>(build & 0xffff), systemName, version, " ");
    return text;
}

std::string formatResolverVersion(const SocketsInfo& info)
{
    char text[512];
    // The low byte is the major number and comes first: 0x0102 prints as 2.1.
    std::snprintf(text, sizeof text, "%s   Reported version %d%c%d", info.description.c_str(),
                  info.highVersion & 0xff, '.', (info.highVersion >> 8) & 0xff);
    return text;
}

namespace {

// What the version and farewell dialogs share: OK, Cancel, a close request and the destroy
// end the dialog at once; each tick of its own timer re-arms it until the limit is passed.
bool selfClosingStep(DialogHost& dialog,
                     unsigned message,
                     std::uintptr_t wParam,
                     int timerId,
                     int tickLimit,
                     int& ticks)
{
    switch (message) {
    case kMsgCommand:
        if (commandId(wParam) != kIdOk && commandId(wParam) != kIdCancel) {
            return false;
        }
        [[fallthrough]];
    case kMsgClose:
    case kMsgDestroy:
        // The destroy message also arrives after the dialog has ended, so this pair must tolerate
        // being repeated.
        dialog.stopTimer(timerId);
        dialog.endDialog(0);
        return true;
    case kMsgTimer:
        if (wParam != static_cast<std::uintptr_t>(timerId)) {
            return false;
        }
        dialog.stopTimer(timerId);
        // With a limit of 40, ticks 1 to 40 re-arm the timer and tick 41 ends the dialog, after
        // about 4.5 seconds at 110 ms; a limit of 2000 lasts about 220 seconds.
        if (++ticks > tickLimit) {
            dialog.endDialog(0);
        } else {
            dialog.startTimer(timerId, kDialogTickMs);
        }
        return false;
    default:
        return false;
    }
}

} // namespace

bool VersionDialogProcedure::handle(DialogHost& dialog,
                                    unsigned message,
                                    std::uintptr_t wParam,
                                    long /*lParam*/)
{
    switch (message) {
    case kMsgInitDialog: {
        // Starts the count afresh, so a procedure object opened a second time gets its full run
        // again.
        m_ticks = 0;
        centreOnScreen(dialog);
        dialog.setText(kIdVersionTitle, windowTitle());
        dialog.setText(kIdVersionStatus, m_socketsInfo.systemStatus.c_str());
        dialog.setText(kIdVersionResolver, formatResolverVersion(m_socketsInfo).c_str());
        struct utsname names = {};
        // If uname fails, the system line keeps the text it had in the template.
        if (::uname(&names) == 0) {
            dialog.setText(
                kIdVersionSystem,
                formatSystemVersion(names.sysname, names.release, names.version).c_str());
        }
        dialog.startTimer(kVersionTimerId, kDialogTickMs);
        return true;
    }
    default:
        return selfClosingStep(dialog, message, wParam, kVersionTimerId, kVersionTickLimit,
                               m_ticks);
    }
}

bool FarewellDialogProcedure::handle(DialogHost& dialog,
                                     unsigned message,
                                     std::uintptr_t wParam,
                                     long /*lParam*/)
{
    switch (message) {
    case kMsgInitDialog:
        m_ticks = 0;
        centreOnScreen(dialog);
        dialog.startTimer(kFarewellTimerId, kDialogTickMs);
        return true;
    default:
        return selfClosingStep(dialog, message, wParam, kFarewellTimerId, kFarewellTickLimit,
                               m_ticks);
    }
}

} // namespace tandril
