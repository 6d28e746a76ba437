// The desktop application: a QApplication, the icon on every window, the Qt window system.
#pragma once

#include "window/dialog_host.h"

#include <functional>

namespace tandril {

struct ProgramState;

// Runs body with the Qt window system inside a QApplication. displayOpened is false (and
// nothing ran, the result being 2) when no display could be opened.
int runInQtApplication(int argc,
                       char** argv,
                       const std::function<int(WindowSystem&)>& body,
                       bool& displayOpened);

// The program that the window's stop signals (SIGINT, SIGTERM, SIGHUP) act on inside
// runInQtApplication: its run is cancelled, and on a second signal its work files (their
// paths as they are now) are deleted. Set once the main window opened, null before the state
// goes (runInQtApplication clears it too).
void stopSignalsActOn(ProgramState* state);

// The application's name, style and icon, as the program sets them (a QApplication exists).
void configureApplication();

// True when the window system named by the environment accepts a connection: the X server
// of DISPLAY, or a Wayland compositor when Qt has its platform plugin.
bool canOpenDisplay();

} // namespace tandril
