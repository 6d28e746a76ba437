// The status area's operations. Every text goes through DialogHost::setText, which skips a
// write that would not change the control, so the callers need not remember what is shown.
// The spinner index and the time of the last elapsed refresh belong to the UI thread; a call
// from elsewhere is sent there.
#include "window/status_display.h"

#include "window/clock.h"
#include "window/control_ids.h"
#include "window/dialog_host.h"
#include "window/run_control.h"

#include <cstdint>
#include <cstdio>

namespace tandril {

namespace {

// Formats the progress of an operation into short texts and writes them to the controls of the
// window passed in. The plain Show operations keep nothing between calls, while TickSpinner and
// RefreshElapsed change members and therefore move themselves to the UI thread first.
// RefreshElapsed measures from the run's start time, so that must be set before the first refresh
// of a run.
constexpr char kSpinnerChars[4] = {'-', '\\', '|', '/'};
constexpr int kStatusTextCapacity = 600;

} // namespace

StatusDisplay::StatusDisplay(RunControl& run, Clock& clock, WindowSystem* windows)
    : m_run(run), m_clock(clock), m_windows(windows)
{
}

void StatusDisplay::ShowState(DialogHost* window, const char* text) const
{
    if (window) {
        window->setText(kIdStateWord, text);
    }
}

void StatusDisplay::ShowProgress(DialogHost* window, const char* label, int percent, int id) const
{
    if (!window) {
        return;
    }
    char text[kStatusTextCapacity];
    std::snprintf(text, sizeof text, "%d %% %s", percent, label ? label : "");
    window->setText(id, text);
    // Sixteen bytes hold any int with its sign, the percent sign and the terminator. The
    // percentage itself is passed on without a range check.
    char barText[16];
    if (percent == 0) {
        std::snprintf(barText, sizeof barText, " ");
    } else {
        std::snprintf(barText, sizeof barText, "%d%%", percent);
    }
    window->setProgress(kIdProgressBar, percent, barText);
}

void StatusDisplay::ShowElapsed(DialogHost* window, const char* label, int seconds, int id) const
{
    if (!window) {
        return;
    }
    // A clock set back during a run would give negative fields ("-1:-59:-59").
    if (seconds < 0) {
        seconds = 0;
    }
    char text[kStatusTextCapacity];
    // For example, 3725 seconds give 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, shown as
    // 01:02:05. A label too long for the buffer is cut, and the time after it is lost first.
    std::snprintf(text, sizeof text, "%s  %02d:%02d:%02d", label ? label : "", seconds / 3600,
                  (seconds / 60) % 60, seconds % 60);
    window->setText(id, text);
}

void StatusDisplay::TickSpinner(DialogHost* window)
{
    if (!window) {
        return;
    }
    if (!window->onUiThread()) {
        // Capturing the raw pointer is fine because send returns only after the call has run; the
        // second entry finds itself on the UI thread and goes on below.
        window->send([this, window] { TickSpinner(window); });
        return;
    }
    const char text[2] = {kSpinnerChars[m_spinnerIndex], '\0'};
    window->setText(kIdSpinner, text);
    m_spinnerIndex = (m_spinnerIndex + 1) % 4;
}

void StatusDisplay::StopSpinner(DialogHost* window)
{
    // Cleared before the null check, so the flag drops even when there is no window.
    m_run.spinnerActive = 0;
    if (window) {
        window->setText(kIdSpinner, " ");
    }
}

void StatusDisplay::ResetStatus(DialogHost* window)
{
    StopSpinner(window);
    if (!window) {
        return;
    }
    window->setText(kIdLastAddress, " ");
    window->setText(kIdLastHostName, " ");
    window->setText(kIdCompletedCount, " ");
    window->setText(kIdStateWord, " ");
    ShowProgress(window, "Complete", 0, kIdPercent);
    ShowElapsed(window, "Elapsed:", 0, kIdElapsed);
}

void StatusDisplay::RefreshElapsed(DialogHost* window)
{
    if (!window) {
        return;
    }
    if (!window->onUiThread()) {
        window->send([this, window] { RefreshElapsed(window); });
        return;
    }
    const std::int64_t now = m_clock.now();
    std::int64_t elapsed = now - m_run.runStartTime;
    // Tests for a different second, not a later one, so a clock set back still refreshes. With a
    // start at 1000 and the last refresh at 1007, another call at 1007 writes nothing and one at
    // 1008 shows 00:00:08.
    if (now - m_lastElapsedShown != 0) {
        // Capped before the cast, which could otherwise turn a huge value negative.
        if (elapsed > INT32_MAX) {
            elapsed = INT32_MAX;
        }
        ShowElapsed(window, "Elapsed:", static_cast<int>(elapsed), kIdElapsed);
        m_lastElapsedShown = now;
    }
}

void StatusDisplay::ShowBusyWarning(DialogHost* window) const
{
    static constexpr const char* kText = "Wait for prior operation to complete or press CANCEL";
    static constexpr const char* kCaption = "Not Done";
    if (window) {
        window->messageBox(kText, kCaption, BoxIcon::Warning);
    } else if (m_windows) {
        m_windows->messageBox(kText, kCaption, BoxIcon::Warning);
    }
}

void StatusDisplay::ResetFocus(DialogHost* window) const
{
    if (window) {
        // Going by way of the button makes the field gain the focus anew even if it already had
        // it.
        window->setFocus(kIdLookupAddressButton);
        window->setFocus(kIdAddressInput);
    }
}

} // namespace tandril
