// The status area's operations. Every text goes through DialogHost::setText, which skips a
// write that would not change the control, so the callers need not remember what is shown.
// The spinner index and the time of the last elapsed refresh belong to the UI thread; a call
// from elsewhere is sent there.
#include "window/status_display.h"

#include "window/clock.h"
#include "window/control_ids.h"
#include "window/dialog_host.h"
#include "window/run_control.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace tandril {

namespace {

constexpr char kSpinnerChars[4] = {'-', '\\', '|', '/'};
constexpr int kStatusTextCapacity = 600;

// UI thread only; atomics so that tests resetting them from another thread stay race-free.
std::atomic<int> gSpinnerIndex{0};
std::atomic<std::int64_t> gLastElapsedShown{0};

bool runOnUi(DialogHost* window, void (*operation)(DialogHost*))
{
    if (window->onUiThread()) {
        return false;
    }
    window->send([window, operation] { operation(window); });
    return true;
}

} // namespace

void ShowState(DialogHost* window, const char* text)
{
    if (window) {
        window->setText(kIdStateWord, text);
    }
}

void ShowProgress(DialogHost* window, const char* label, int percent, int id)
{
    if (!window) {
        return;
    }
    char text[kStatusTextCapacity];
    std::snprintf(text, sizeof text, "%d %% %s", percent, label ? label : "");
    window->setText(id, text);
    char barText[16];
    if (percent == 0) {
        std::snprintf(barText, sizeof barText, " ");
    } else {
        std::snprintf(barText, sizeof barText, "%d%%", percent);
    }
    window->setProgress(kIdProgressBar, percent, barText);
}

void ShowElapsed(DialogHost* window, const char* label, int seconds, int id)
{
    if (!window) {
        return;
    }
    // A clock set back during a run would give negative fields ("-1:-59:-59").
    if (seconds < 0) {
        seconds = 0;
    }
    char text[kStatusTextCapacity];
    std::snprintf(text, sizeof text, "%s  %02d:%02d:%02d", label ? label : "", seconds / 3600,
                  (seconds / 60) % 60, seconds % 60);
    window->setText(id, text);
}

void TickSpinner(DialogHost* window)
{
    if (!window || runOnUi(window, TickSpinner)) {
        return;
    }
    int index = gSpinnerIndex.load();
    const char text[2] = {kSpinnerChars[index], '\0'};
    window->setText(kIdSpinner, text);
    gSpinnerIndex = (index + 1) % 4;
}

void StopSpinner(DialogHost* window)
{
    runControl().spinnerActive = 0;
    if (window) {
        window->setText(kIdSpinner, " ");
    }
}

void ResetStatus(DialogHost* window)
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

void RefreshElapsed(DialogHost* window)
{
    if (!window || runOnUi(window, RefreshElapsed)) {
        return;
    }
    std::int64_t now = clock().now();
    std::int64_t elapsed = now - runControl().runStartTime;
    if (now - gLastElapsedShown.load() != 0) {
        if (elapsed > INT32_MAX) {
            elapsed = INT32_MAX;
        }
        ShowElapsed(window, "Elapsed:", static_cast<int>(elapsed), kIdElapsed);
        gLastElapsedShown = now;
    }
}

void ShowBusyWarning(DialogHost* window)
{
    static constexpr const char* kText = "Wait for prior operation to complete or press CANCEL";
    static constexpr const char* kCaption = "Not Done";
    if (window) {
        window->messageBox(kText, kCaption, BoxIcon::Warning);
    } else if (WindowSystem* system = windowSystem()) {
        system->messageBox(kText, kCaption, BoxIcon::Warning);
    }
}

void ResetFocus(DialogHost* window)
{
    if (window) {
        window->setFocus(kIdLookupAddressButton);
        window->setFocus(kIdAddressInput);
    }
}

void resetStatusDisplay()
{
    gSpinnerIndex = 0;
    gLastElapsedShown = 0;
}

} // namespace tandril
