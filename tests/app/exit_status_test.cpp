// Exit statuses: which of two wins, and the table as --help prints it.
#include "app/exit_status.h"

#include <gtest/gtest.h>

namespace tandril::test {
namespace {

// The rows fix a ranking: done, no answer, failure, signal. The higher one wins whichever came
// first. Between two failures or two signals the earlier stays, so usage then failed gives usage,
// and work files then usage gives work files.
TEST(ExitStatusTest, ASignalWinsOverAFailureAndAFailureOverNoAnswer)
{
    const struct
    {
        // The status held so far, then the one that comes after it; the order matters just where
        // both rank the same.
        int first;
        int second;
        int exits;
    } rows[] = {
        {kExitDone,        kExitDone,        kExitDone       },
        {kExitDone,        kExitNoAnswer,    kExitNoAnswer   },
        {kExitNoAnswer,    kExitFailed,      kExitFailed     },
        {kExitFailed,      kExitNoAnswer,    kExitFailed     },
        {kExitFailed,      kExitInterrupted, kExitInterrupted},
        {kExitTerminated,  kExitFailed,      kExitTerminated },
        {kExitNoAnswer,    kExitTerminated,  kExitTerminated },
        {kExitUsage,       kExitFailed,      kExitUsage      },
        {kExitWorkFiles,   kExitUsage,       kExitWorkFiles  },
        {kExitInterrupted, kExitWorkFiles,   kExitInterrupted},
        {kExitInterrupted, kExitTerminated,  kExitInterrupted}, // the first signal stays
        {kExitDone,        42,               42              }, // anything unknown is a failure
        {42,               kExitNoAnswer,    42              },
    };
    for (const auto& row : rows) {
        // Names the pair in a failure message, since the rows have no text of their own.
        SCOPED_TRACE(::testing::Message() << row.first << " then " << row.second);
        EXPECT_EQ(combineExitStatus(row.first, row.second), row.exits);
    }
}

TEST(ExitStatusTest, HelpListsEveryStatusOnceInOrder)
{
    // One comparison of the whole block fixes the order, the wording and the column where the
    // meanings start. A new status or a changed meaning has to be entered here too.
    EXPECT_EQ(exitStatusHelpText(),
              "Exit status:\n"
              "  0    done\n"
              "  1    the operation could not run or failed\n"
              "  2    usage error: unknown option, bad value, wrapping probe range, no display\n"
              "  3    no name server answered\n"
              "  130  stopped by SIGINT (Ctrl-C)\n"
              "  143  stopped by SIGTERM (or SIGHUP: the terminal closed)\n"
              "  255  the work files could not be created\n");
}

} // namespace
} // namespace tandril::test
