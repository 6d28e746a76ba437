// The program on the desktop: a QApplication, the icon on every window, start-up with the
// Qt window system.
#pragma once

namespace tandril {

// Runs the program in the window (the command line is already set). When the display
// cannot be opened, an unattended run goes on in the terminal on the headless host and
// says so on stderr; an interactive one reports it and returns 2.
int runQtProgram(int argc, char** argv);

// As above without the fallback: displayOpened is false (and nothing ran) when no display
// could be opened.
int runQtProgram(int argc, char** argv, bool& displayOpened);

// The application's name, style and icon, as the program sets them (a QApplication exists).
void configureApplication();

// True when the window system named by the environment accepts a connection: the X server
// of DISPLAY, or a Wayland compositor when Qt has its platform plugin.
bool canOpenDisplay();

} // namespace tandril
