// The command line of unattended runs: options fill the window's fields, select one batch
// or the probe, and the main window's timer starts it, waits for its end and closes.
#pragma once

#include "app/run_plan.h"
#include "ui/main_window.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tandril {

// What the command line asked for and how far its unattended run got.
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
    // The run was refused as a usage error (a probe range that would wrap): status 2.
    int usageRefused = 0;
    // The selected operation's button was pressed.
    int started = 0;
    // The name servers of the run as its settings and options name them (empty: the
    // system's), for the line that says none answered.
    std::vector<std::string> servers;
};

// The arguments after the program's name, joined by blanks. Only the blanks between
// arguments separate words: a blank inside one argument belongs to its value.
class CommandLine
{
public:
    CommandLine() = default;
    explicit CommandLine(const std::vector<std::string>& arguments);
    // The arguments checked as one run asks for them (either form); a plan without a mode
    // when they ask for none or are refused.
    explicit CommandLine(RunPlan plan);

    // What the arguments ask an unattended run to do.
    const RunPlan& plan() const { return m_plan; }

    // The joined line.
    const std::string& text() const { return m_line; }
    // The option occurs at the start of a word (line start or after an argument separator),
    // its name compared without regard to case; a longer option that begins with it counts.
    bool hasOption(const char* option) const;
    // Finds the option's value: after the option, every '=' and blank is skipped; the value
    // ends at a separating blank, a comma or the line's end, and is empty when a known option
    // begins there. value (capacity characters) receives at most capacity-1 of it.
    bool optionValue(const char* option, std::size_t capacity, char* value) const;
    // As optionValue, the whole value whatever its length.
    bool optionValueText(const char* option, std::string& value) const;
    // The arguments ask for an unattended run: a slash mode option ("/revbatch", "/fwdbatch",
    // "/probe" or a value option beginning with one) or the conventional form.
    bool selectsRun() const { return m_plan.mode != RunMode::None; }

private:
    bool wordStartsAt(std::size_t pos) const;
    bool matchesAt(std::size_t pos, const char* option) const;
    std::size_t findOption(const char* option) const;
    bool knownOptionAt(std::size_t pos) const;

    std::string m_line;
    std::vector<bool> m_separator; // m_separator[i]: m_line[i] is a blank between two arguments
    RunPlan m_plan;
};

// "tandril: PATH: REASON" on stderr, when there is a reason: what follows a box on the console.
void printReason(const std::string& path, const std::string& reason);
// Why the settings' name servers could not be configured: the entry that is no
// address[:port] when there is one ("name_servers: 'x' is not an address[:port]").
std::string unusableServersReason(const std::vector<std::string>& servers);

// Every ASCII capital A..Z becomes small; nothing else changes.
void lowerInPlace(char* text);

struct ProgramState;

// The main window's driver of the command line's unattended run.
class CommandLineRun final : public AutoRunDriver
{
public:
    // The run the line asks for, recorded in autoRun; a settings file it names is loaded into
    // state.
    CommandLineRun(const CommandLine& line, ProgramState& state, AutoRun& autoRun)
        : m_line(line), m_state(state), m_autoRun(autoRun)
    {
    }

    // The main window's opening: reads the options once into the fields (UI thread).
    void open(DialogHost& window) override;
    // Every tick of timer 3: starts the selected operation by pressing its button through
    // mainProcedure, notices its end and sends the close request.
    void tick(DialogHost& window, DialogProcedure& mainProcedure) override;
    // The main window refused a start (an empty or overlong path field): when it is the
    // command line's own press, the unattended run counts as failed.
    void startRefused() override;

private:
    // A value the run cannot go on with: the box, the reason on stderr, and the run failed
    // and closing.
    void refuseRun(DialogHost& window, const std::string& path, const std::string& reason = {});
    // The conventional form's options applied to the run's settings, never saved.
    bool applyOptions(DialogHost& window);
    // Before the probe is pressed: its range texts as the window holds them are refused when
    // the probe could not read them (failure) or would walk past 255.255.255.255 (usage).
    bool probeRangeRefused(DialogHost& window);
    // --ipv6 and --family for this run's batches and probe.
    void applyAddressFamilies(const ConventionalOptions& options);
    // An IPv6 range the probe would not take (or IPv6 off), refused with exit status 2.
    bool ipv6RangeRefused(const std::string& start, const std::string& end);
    // Before a run with --resume is pressed: its output file is refused (usage) when its
    // header line is not the one the run writes.
    bool resumeRefused(DialogHost& window);

    const CommandLine& m_line;
    ProgramState& m_state;
    AutoRun& m_autoRun;
};

} // namespace tandril
