// Exit statuses: their precedence and their text for --help.
#include "app/exit_status.h"

#include <cstdio>

namespace tandril {

namespace {

// Higher wins. An unknown status ranks with a failure: it means something went wrong.
int rankOf(int status)
{
    switch (status) {
    case kExitDone:
        return 0;
    case kExitNoAnswer:
        return 1;
    case kExitFailed:
        return 2;
    case kExitUsage:
        return 3;
    case kExitWorkFiles:
        return 4;
    case kExitInterrupted:
    case kExitTerminated:
        return 5;
    default:
        return 2;
    }
}

} // namespace

int combineExitStatus(int first, int second)
{
    return rankOf(second) > rankOf(first) ? second : first;
}

std::string exitStatusHelpText()
{
    std::string text = "Exit status:\n";
    for (const ExitStatusRow& row : kExitStatusTable) {
        char number[16];
        std::snprintf(number, sizeof number, "  %-5d", row.status);
        text += number;
        text += row.meaning;
        text += '\n';
    }
    return text;
}

} // namespace tandril
