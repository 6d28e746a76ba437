// The dialog templates of the program as data: every control with its id, kind, text,
// access key, group and position in dialog units. Both hosts build their windows from them.
#pragma once

#include "window/dialog_host.h"

namespace tandril {

// "Tandril 1.11  -  (64-bit)", the word size being the build's own: the main window's title
// and the caption of the start-up boxes.
const char* windowTitle();

// Main window (375 x 262 dialog units). Its title is set when the window opens.
const DialogTemplate& mainDialogTemplate();
const DialogTemplate& outputOptionsDialogTemplate();
const DialogTemplate& performanceOptionsDialogTemplate();
// 347 x 126, no caption.
const DialogTemplate& versionDialogTemplate();
// 207 x 111, no caption.
const DialogTemplate& thanksDialogTemplate();

// The template with that resource name, or nullptr.
const DialogTemplate* findDialogTemplate(const char* resourceName);

// Control ids of the dialogs other than the main window.
inline constexpr int kIdOptionsFirstField = 201; // 201..207: Field 1..7
inline constexpr int kIdOptionsDelimiter = 208;
inline constexpr int kIdOptionsInclude = 209; // three-state
inline constexpr int kIdOptionsVerify = 210;
inline constexpr int kIdOptionsOnlyFound = 211;
inline constexpr int kIdOptionsFixedLength = 212;
inline constexpr int kIdOptionsHelp = 213;

inline constexpr int kIdClearCache = 401;
inline constexpr int kIdPerformanceHelp = 402;
inline constexpr int kIdCacheMinutes = 403;
inline constexpr int kIdLookupsInFlight = 404;

inline constexpr int kIdVersionTitle = 901;
inline constexpr int kIdVersionResolver = 902;
inline constexpr int kIdVersionSystem = 903;
inline constexpr int kIdVersionStatus = 904;

// The third line of the farewell dialog.
inline constexpr const char* kMakerAddress = "https://tandril.example.org";

} // namespace tandril
