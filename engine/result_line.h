// A finished slot's result line: the drop rule, the line in the slot's option set, and the
// status controls 151 to 153 of its window.
#pragma once

#include <cstdint>

namespace tandril {

struct LookupTask;

// Writes the task's line (unless the drop rule leaves it out) and refreshes controls 151 to
// 153, the last with completedCount. The file's lock covers only the write; the refresh comes
// after, because from a worker it waits for the UI thread, which may itself be writing a line.
void writeResultLine(LookupTask& task, std::int32_t completedCount);

} // namespace tandril
