// The three long-running operations, each the body of a worker thread.
#pragma once

#include "output/output_options.h"
#include "window/run_control.h"

#include <atomic>
#include <cstdint>

namespace tandril {

class Clock;
class DialogHost;
class LookupCache;
class LookupEngine;
class OccurrenceStore;
class SettingsFile;
class StatusDisplay;

// What a batch takes when it starts: its two paths and its option set, copied from the
// window's fields and the option sets, so nothing the window does later reaches the run.
struct BatchInputs
{
    char inputPath[kPathCapacity] = {};
    char outputPath[kPathCapacity] = {};
    OutputOptions options;
};

// What a probe takes when it starts: its range texts, its log file and its option set.
struct ProbeInputs
{
    char rangeStartText[kRangeTextCapacity] = {};
    char rangeEndText[kRangeTextCapacity] = {};
    char outputPath[kPathCapacity] = {};
    OutputOptions options;
};

// How the last batch or probe ended, for the exit status of unattended runs.
enum class RunOutcome {
    None,   // no run yet
    Done,   // reached "DONE - Checked:" (also after a cancel)
    Failed, // a file could not be opened, read or written, or a range text was refused
};

class BatchRuns
{
public:
    // The runs hand their items to engine, count them in occurrences, refuse to write over
    // the cache's, the settings' and the work files, report through status, end on run's
    // flags and take their pauses and bounded waits from clock.
    BatchRuns(LookupEngine& engine,
              OccurrenceStore& occurrences,
              LookupCache& cache,
              const SettingsFile& settings,
              RunControl& run,
              StatusDisplay& status,
              Clock& clock);
    BatchRuns(const BatchRuns&) = delete;
    BatchRuns& operator=(const BatchRuns&) = delete;

    // Every dotted-quad address of the input resolved to its name, one line per distinct one.
    void runReverseBatch(DialogHost* window, const BatchInputs& inputs);
    // Every host name of the input resolved to its address, one line per distinct one.
    void runForwardBatch(DialogHost* window, const BatchInputs& inputs);
    // Every address from the range's start up to (without) its end resolved into the log.
    void runRangeProbe(DialogHost* window, ProbeInputs inputs);

    // How the last run ended.
    RunOutcome lastRunOutcome() const { return m_lastOutcome.load(); }

    // The scan pass of a batch alone, without a window (benchmarks): counts the items of the
    // input and lists the distinct ones in the item file. Returns their number, -1 on a failure.
    long long scanPassOnly(const char* inputPath, bool names);

private:
    // The runs' own steps, in batch_runs.cpp.
    friend class RunBase;
    friend class BatchRun;
    friend class ProbeRun;
    // The last acts of every run: the counts and the profile files flushed, the outcome
    // kept, running cleared and ready set.
    void endRun(RunOutcome outcome);

    LookupEngine& m_engine;
    OccurrenceStore& m_occurrences;
    LookupCache& m_cache;
    const SettingsFile& m_settings;
    RunControl& m_run;
    StatusDisplay& m_status;
    Clock& m_clock;
    std::atomic<RunOutcome> m_lastOutcome{RunOutcome::None};
};

// A probe's range text is accepted with at least three dots, digits and dots only and no two
// adjacent dots.
bool rangeTextAccepted(const char* text);
// The address of a range text (host order): groups 1 to 4 read as decimal, each clamped into
// 0..255; groups after the fourth are ignored, a missing group counts 0.
std::uint32_t rangeTextValue(const char* text);

} // namespace tandril
