// The three long-running operations, each the body of a worker thread.
#pragma once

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

} // namespace tandril
