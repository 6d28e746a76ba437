// The three long-running operations, each the body of a worker thread.
#pragma once

#include <cstdint>

namespace tandril {

class DialogHost;

void runReverseBatch(DialogHost* window);
void runForwardBatch(DialogHost* window);
void runRangeProbe(DialogHost* window);

// How the last batch or probe ended, for the exit status of unattended runs.
enum class RunOutcome {
    None,   // no run yet
    Done,   // reached "DONE - Checked:" (also after a cancel)
    Failed, // a file could not be opened, read or written, or a range text was refused
};
RunOutcome lastRunOutcome();
void resetLastRunOutcome();

// The scan pass of a batch alone, without a window (benchmarks): counts the items of the
// input and lists the distinct ones in the item file. Returns their number, -1 on a failure.
long long scanPassOnly(const char* inputPath, bool names);

// A probe's range text is accepted with at least three dots, digits and dots only and no two
// adjacent dots.
bool rangeTextAccepted(const char* text);
// The address of a range text (host order): groups 1 to 4 read as decimal, each clamped into
// 0..255; groups after the fourth are ignored, a missing group counts 0.
std::uint32_t rangeTextValue(const char* text);

} // namespace tandril
