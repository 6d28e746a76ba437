// What an unattended run is to do, whichever form of the command line asked for it: the
// operation, the texts its window fields get, the settings file of the run, and what the
// conventional form's options change for this run only.
#pragma once

#include "app/arguments.h"

#include <optional>
#include <string>

namespace tandril {

struct RunPlan
{
    RunMode mode = RunMode::None;
    ArgumentForm form = ArgumentForm::Slash;
    std::optional<std::string> settingsFile; // /inifile, --settings

    // The window fields' texts; absent fields keep what the window shows.
    std::optional<std::string> probeStart; // field 121
    std::optional<std::string> probeEnd;   // field 122
    std::optional<std::string> probeLog;   // field 123
    std::optional<std::string> fwdInput;   // field 141
    std::optional<std::string> fwdOutput;  // field 142
    std::optional<std::string> revInput;   // field 131
    std::optional<std::string> revOutput;  // field 132

    // The run reads standard input and writes standard output instead of the files its
    // fields name (the conventional form's "-" and missing INPUT or -o).
    bool standardInput = false;
    bool standardOutput = false;

    // --report-memory (either form): a terminal run ends with the cache index's bytes.
    bool reportMemory = false;

    // The conventional form's options; the slash form leaves them at their defaults.
    ConventionalOptions options;
};

// The text a field shows for standard input or output.
inline constexpr const char* kStandardStreamText = "-";

// The plan of an invocation that runs (mode other than None).
RunPlan planOf(const Invocation& invocation);

} // namespace tandril
