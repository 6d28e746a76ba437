// The desktop application: a QApplication, the icon on every window, the Qt window system.
#pragma once

#include "window/dialog_host.h"

#include <functional>

namespace tandril {

// Runs body with the Qt window system inside a QApplication. displayOpened is false (and
// nothing ran, the result being 2) when no display could be opened.
int runInQtApplication(int argc,
                       char** argv,
                       const std::function<int(WindowSystem&)>& body,
                       bool& displayOpened);

// The application's name, style and icon, as the program sets them (a QApplication exists).
void configureApplication();

// True when the window system named by the environment accepts a connection: the X server
// of DISPLAY, or a Wayland compositor when Qt has its platform plugin.
bool canOpenDisplay();

} // namespace tandril
