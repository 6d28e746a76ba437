// The status area at the foot of the main window (controls 151 to 158) and the
// operations every part uses to report on the running operation.
#pragma once

namespace tandril {

class DialogHost;

inline constexpr int kIdLastAddress = 151;
inline constexpr int kIdLastHostName = 152;
inline constexpr int kIdCompletedCount = 153;
inline constexpr int kIdStateWord = 154;
inline constexpr int kIdSpinner = 155;
inline constexpr int kIdElapsed = 156;
inline constexpr int kIdPercent = 157;
inline constexpr int kIdProgressBar = 158;

// Control 154 shows text.
void ShowState(DialogHost* window, const char* text);
// The control shows "%d %% %s"; bar 158 moves to percent with its own text "%d%%" (" " at 0).
void ShowProgress(DialogHost* window, const char* label, int percent, int id);
// The control shows "%s  %02d:%02d:%02d" (hours unbounded).
void ShowElapsed(DialogHost* window, const char* label, int seconds, int id);
// UI thread: control 155 shows the next of - \ | / ; the index carries over operations.
void TickSpinner(DialogHost* window);
void StopSpinner(DialogHost* window);
void ResetStatus(DialogHost* window);
// UI thread: at most once per wall-clock second shows the time since runStartTime.
void RefreshElapsed(DialogHost* window);
void ShowBusyWarning(DialogHost* window);
// Focus to button 512 and then to field 192.
void ResetFocus(DialogHost* window);

// Process-start state of the spinner and the elapsed refresh (tests).
void resetStatusDisplay();

} // namespace tandril
