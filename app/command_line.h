// The command line of unattended runs: options fill the window's fields, select one batch
// or the probe, and the main window's timer starts it, waits for its end and closes.
#pragma once

#include "ui/main_window.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tandril {

struct AutoRun
{
    int unattended = 0;      // a batch or the probe was asked for
    int batchRequested = 0;  // "/revbatch" or "/fwdbatch"
    int probeRequested = 0;  // "/probe"
    int reverseSelected = 0; // the batch to run is the reverse batch
    int forwardSelected = 0; // ... the forward batch
    int stage = 0;           // 0 nothing started, 1 probe, 2 batch started, 3 close the window
    // The operation could not run (a settings file that cannot be read, a path refused, an
    // empty path field): an unattended run then ends with a failure status.
    int failed = 0;
};

AutoRun& autoRun();
// Every AutoRun field back to 0 and an empty command line (tests).
void resetCommandLine();

// The arguments after the program's name, joined by blanks. Only the blanks between
// arguments separate words: a blank inside one argument belongs to its value.
void setCommandLine(const std::vector<std::string>& arguments);
const std::string& commandLine();

// Every ASCII capital A..Z becomes small; nothing else changes.
void lowerInPlace(char* text);
// The option occurs at the start of a word (line start or after an argument separator),
// its name compared without regard to case; a longer option that begins with it counts.
bool hasOption(const char* option);
// Finds the option's value: after the option, every '=' and blank is skipped; the value
// ends at a separating blank, a comma or the line's end, and is empty when a known option
// begins there. value (capacity characters) receives at most capacity-1 of it.
bool optionValue(const char* option, std::size_t capacity, char* value);
// As optionValue, the whole value whatever its length.
bool optionValueText(const char* option, std::string& value);

// A mode option ("/revbatch", "/fwdbatch", "/probe" or one beginning with them) is present.
bool commandLineSelectsRun();

// The main window's opening: reads the options once into the fields (window's UI thread).
void applyCommandLine(DialogHost& window);
// The main window refused a start (an empty or overlong path field): when it is the
// command line's own press, the unattended run counts as failed.
void noteStartRefused();
// Every tick of timer 3: starts the selected operation by pressing its button through
// mainProcedure, notices its end and sends the close request.
void autoRunStep(DialogHost& window, DialogProcedure& mainProcedure);

// The main window's driver of the command line's unattended run.
class CommandLineRun final : public AutoRunDriver
{
public:
    void open(DialogHost& window) override { applyCommandLine(window); }
    void tick(DialogHost& window, DialogProcedure& mainProcedure) override
    {
        autoRunStep(window, mainProcedure);
    }
    void startRefused() override { noteStartRefused(); }
};

} // namespace tandril
