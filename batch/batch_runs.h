// The three long-running operations, each the body of a worker thread.
#pragma once

#include "address/ipv6.h"
#include "batch/shard.h"
#include "engine/lookup_engine.h"
#include "output/output_options.h"
#include "window/run_control.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

// Where a run's lines go besides what its inputs name: the command line's streams and line
// ends. A window run keeps the defaults: the named files, CR LF unless the setting
// line_end_lf=1, and a header line.
struct OutputForm
{
    bool standardInput = false;  // a batch reads standard input, not its input path
    bool standardOutput = false; // the lines go to standard output, not the output path
    bool lfLineEnds = false;     // LF line ends in a named file too
    bool header = true;          // a header line first
    // JSON lines (true) or delimited lines (false) for this run; absent: the setting
    // output_jsonl decides. JSON lines have no header line.
    std::optional<bool> jsonLines;
};

// This run's part of a sweep and whether it goes on with what its output file holds (the
// command line's --shard and --resume). The defaults: the whole sweep, a new file.
struct SweepPart
{
    ShardChoice shard;
    bool resume = false;
};

// Why the last run failed, for the console: the path of its box and the system's reason
// ("No such file or directory", "is the input file"); both empty when the run did not fail
// or the reason is not known.
struct RunFailure
{
    std::string path;
    std::string reason;
    int error = 0; // the errno behind the reason, 0 when there is none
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
    // The streams and line ends of the runs from now on.
    void setOutputForm(const OutputForm& form) { m_form = form; }
    // IPv6 items in reverse batches and probes from now on: absent, the settings' "ipv6"
    // decides at each run's start; the command line's --ipv6 sets it for its run.
    void setIpv6(std::optional<bool> on) { m_ipv6 = on; }
    // Whether the next run takes IPv6 items.
    bool ipv6ForRun() const;
    // The records a forward batch asks for (the command line's --family; IPv4 by default).
    void setForwardFamily(ForwardFamily family) { m_family = family; }
    // The part of the sweep and the resumption of the runs from now on.
    void setSweepPart(const SweepPart& part) { m_part = part; }
    // Whether an operation's end copies its counts into the count file. A run named on the
    // command line ends the program, which deletes the file unread: it turns this off.
    void setCountFileWritten(bool on) { m_countFileWritten = on; }
    // Why the output file at path cannot be gone on with by a run of kind with options: its
    // header line is not the one this run writes, or the lines hold no item field; "" when
    // it can (a missing file can) or cannot be read (the run itself then says why).
    std::string resumeRefusal(RunKind kind, const char* path, const OutputOptions& options) const;
    // Why the last run failed (see RunFailure).
    RunFailure lastFailure() const;
    // The number of items the last run had to do: the distinct items of a batch once its
    // scan is done, the addresses of a probe once it has read its range; absent before.
    std::optional<long long> itemsInRun() const;

    // The scan pass of a batch alone, without a window (benchmarks): counts the items of the
    // input and lists the distinct ones in the item file. Returns their number, -1 on a failure.
    // With ipv6, a reverse scan takes IPv6 addresses too.
    long long scanPassOnly(const char* inputPath, bool names, bool ipv6 = false);

private:
    // The runs' own steps, in batch_runs.cpp.
    friend class RunBase;
    friend class BatchRun;
    friend class ProbeRun;
    // The last acts of every run: the counts and the profile files flushed, the outcome
    // kept, running cleared and ready set.
    void endRun(RunOutcome outcome);
    // The counts and every profile file written out; on a failure the cache's path (or the
    // count file's) is kept as the failure and false returned.
    bool flushStores();
    void setFailure(std::string path, std::string reason, int error = 0);

    LookupEngine& m_engine;
    OccurrenceStore& m_occurrences;
    LookupCache& m_cache;
    const SettingsFile& m_settings;
    RunControl& m_run;
    StatusDisplay& m_status;
    Clock& m_clock;
    std::atomic<RunOutcome> m_lastOutcome{RunOutcome::None};
    OutputForm m_form;
    std::optional<bool> m_ipv6;
    ForwardFamily m_family = ForwardFamily::Ipv4;
    SweepPart m_part;
    bool m_countFileWritten = true;
    std::atomic<long long> m_itemsInRun{-1};
    mutable std::mutex m_failureMutex;
    RunFailure m_failure;
};

// A probe's range text is accepted with at least three dots, digits and dots only and no two
// adjacent dots.
bool rangeTextAccepted(const char* text);
// The address of a range text (host order): groups 1 to 4 read as decimal, each clamped into
// 0..255; groups after the fourth are ignored, a missing group counts 0.
std::uint32_t rangeTextValue(const char* text);

// An IPv6 probe covers at most this many addresses, as many as all of IPv4.
inline constexpr std::uint64_t kMaxIpv6ProbeAddresses = std::uint64_t{1} << 32;

// How a probe reads its two range texts when IPv6 is on.
enum class Ipv6RangeVerdict {
    NotIpv6,       // neither text holds a colon: an IPv4 range, read as always
    Ok,            // two IPv6 addresses, the end above the start, few enough between them
    MixedFamilies, // one text holds a colon, the other does not
    StartUnread,   // the start holds a colon but is no IPv6 address
    EndUnread,     // the same for the end
    EndNotAbove,   // the end (itself not probed) is not above the start
    TooLarge,      // more than kMaxIpv6ProbeAddresses addresses
};

struct Ipv6Range
{
    Ipv6Address start;
    Ipv6Address end;
    std::uint64_t count = 0; // end minus start when it fits in 64 bits
};

// The verdict on two range texts (a zone suffix is dropped); out holds what was read.
Ipv6RangeVerdict readIpv6Range(const char* startText, const char* endText, Ipv6Range& out);

} // namespace tandril
