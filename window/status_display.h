// The status area at the foot of the main window (controls 151 to 158) and the operations
// every part uses to report on the running operation.
#pragma once

#include <cstdint>

namespace tandril {

class Clock;
class DialogHost;
class WindowSystem;
struct RunControl;

inline constexpr int kIdLastAddress = 151;
inline constexpr int kIdLastHostName = 152;
inline constexpr int kIdCompletedCount = 153;
inline constexpr int kIdStateWord = 154;
inline constexpr int kIdSpinner = 155;
inline constexpr int kIdElapsed = 156;
inline constexpr int kIdPercent = 157;
inline constexpr int kIdProgressBar = 158;

// Every operation takes the window it writes to; a null window shows nothing. The spinner's
// position and the time of the last elapsed refresh carry over from one operation to the next.
class StatusDisplay
{
public:
    // run: the flags the spinner and the elapsed time follow; windows: where a busy warning
    // without a window goes (may be null).
    StatusDisplay(RunControl& run, Clock& clock, WindowSystem* windows = nullptr);

    // Control 154 shows text.
    void ShowState(DialogHost* window, const char* text) const;
    // The control shows "%d %% %s"; bar 158 moves to percent with its own text "%d%%" (" " at 0).
    void ShowProgress(DialogHost* window, const char* label, int percent, int id) const;
    // The control shows "%s  %02d:%02d:%02d" (hours unbounded, a negative time as 0).
    void ShowElapsed(DialogHost* window, const char* label, int seconds, int id) const;
    // Control 155 shows the next of - \ | / (run on the UI thread).
    void TickSpinner(DialogHost* window);
    // Clears spinnerActive and blanks control 155.
    void StopSpinner(DialogHost* window);
    // The spinner stopped, controls 151 to 154 blank, 0 % complete and no time elapsed.
    void ResetStatus(DialogHost* window);
    // At most once per wall-clock second shows the time since runStartTime (run on the UI
    // thread).
    void RefreshElapsed(DialogHost* window);
    // The "Not Done" box, on the window or, without one, on the window system.
    void ShowBusyWarning(DialogHost* window) const;
    // Focus to button 512 and then to field 192.
    void ResetFocus(DialogHost* window) const;

private:
    RunControl& m_run;
    Clock& m_clock;
    WindowSystem* m_windows;
    int m_spinnerIndex = 0;              // UI thread only
    std::int64_t m_lastElapsedShown = 0; // UI thread only
};

} // namespace tandril
