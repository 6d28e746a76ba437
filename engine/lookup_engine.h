// Issuing lookups into claimed slots, confirming results in the opposite direction, and
// finishing them when the name service's completion arrives on the UI thread.
#pragma once

#include "output/output_options.h"

#include <cstdint>

namespace tandril {

class DialogHost;
class OutputFile;

void issueReverseLookup(DialogHost* window,
                        int slot,
                        const char* addressText,
                        OutputFile* outputFile,
                        RunKind optionSet,
                        long count);
void issueForwardLookup(DialogHost* window,
                        int slot,
                        const char* hostName,
                        OutputFile* outputFile,
                        RunKind optionSet,
                        long count);
void confirmReverseResult(int slot);
void confirmForwardResult(int slot);
void finishTask(int slot);

// UI thread: a completion message for slot (message number minus 1126).
void handleReverseRunCompletion(int slot, std::uintptr_t requestHandle, long lParam);
void handleForwardRunCompletion(int slot, std::uintptr_t requestHandle, long lParam);

} // namespace tandril
