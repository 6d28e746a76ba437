// The program's exit statuses, one table for the code, --help, the manual and the man page.
#pragma once

#include <cstddef>
#include <string>

namespace tandril {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;        // the operation could not run, or failed
inline constexpr int kExitUsage = 2;         // unknown option, bad value, no display for a window
inline constexpr int kExitNoAnswer = 3;      // no name server answered
inline constexpr int kExitInterrupted = 130; // SIGINT (128 + 2)
inline constexpr int kExitTerminated = 143;  // SIGTERM (128 + 15)
inline constexpr int kExitWorkFiles = 255;   // the work files could not be created

struct ExitStatusRow
{
    int status;
    const char* meaning;
};

inline constexpr ExitStatusRow kExitStatusTable[] = {
    {kExitDone,        "done"                                                                    },
    {kExitFailed,      "the operation could not run or failed"                                   },
    {kExitUsage,       "usage error: unknown option, bad value, wrapping probe range, no display"},
    {kExitNoAnswer,    "no name server answered"                                                 },
    {kExitInterrupted, "stopped by SIGINT (Ctrl-C)"                                              },
    {kExitTerminated,  "stopped by SIGTERM (or SIGHUP: the terminal closed)"                     },
    {kExitWorkFiles,   "the work files could not be created"                                     },
};

// Of two statuses met in one run, the one the program exits with: a signal wins over
// everything, then the work files, a usage error, a failure (1), no answer (3), done (0).
// Two of the same rank keep the first.
int combineExitStatus(int first, int second);

// The table as --help prints it: "Exit status:" and one indented line per row.
std::string exitStatusHelpText();

} // namespace tandril
