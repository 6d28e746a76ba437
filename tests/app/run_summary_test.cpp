// The summary line and the no-answer line of console runs, exactly as printed.
#include "app/run_summary.h"

#include <gtest/gtest.h>

namespace tandril::test {
namespace {

// The parameters follow the order of the summary line. They are all long, so the compiler does not
// notice two that are swapped. The last is no seventh outcome: items from the cache are already
// counted under one of the other six.
OutcomeCounts countsOf(long ok,
                       long notConfirmed,
                       long notFound,
                       long noAnswer,
                       long refused,
                       long badFormat,
                       long fromCache)
{
    OutcomeCounts c;
    c.ok = ok;
    c.notConfirmed = notConfirmed;
    c.notFound = notFound;
    c.noAnswer = noAnswer;
    c.refused = refused;
    c.badFormat = badFormat;
    c.fromCache = fromCache;
    return c;
}

TEST(RunSummaryTest, SummaryLines)
{
    // The number of items is the sum of the six outcomes: 1 + 1 + 1 + 2 + 0 + 0 gives "5 items",
    // and the 2 from the cache are not added. A cancelled run gives that sum against the total, as
    // in "3 of 400 items".
    const struct
    {
        const char* text;
        OutcomeCounts counts;
        bool cancelled;
        // The total of the run, or nullopt when it is not known, as when the input was still being
        // read. It appears in the line of a cancelled run and is ignored for a finished one: the
        // row with 9 still says "3 items".
        std::optional<long> itemsInRun;
        const char* line;
    } rows[] = {
        {"a finished run",                                    countsOf(1, 1, 1, 2, 0, 0, 2), false, std::nullopt,
         "tandril: 5 items: 1 OK, 1 not confirmed, 1 not found, 2 no answer, 0 refused, "
         "0 bad format; 2 from cache"                        },
        {"one item",                                          countsOf(0, 0, 0, 0, 1, 0, 0), false, std::nullopt,
         "tandril: 1 item: 0 OK, 0 not confirmed, 0 not found, 0 no answer, 1 refused, "
         "0 bad format; 0 from cache"                        },
        {"an empty input",                                    countsOf(0, 0, 0, 0, 0, 0, 0), false, std::nullopt,
         "tandril: 0 items: 0 OK, 0 not confirmed, 0 not found, 0 no answer, 0 refused, "
         "0 bad format; 0 from cache"                        },
        {"the total given is not used when the run finished", countsOf(2, 0, 0, 0, 0, 1, 0), false,
         9L,                                                                                                      "tandril: 3 items: 2 OK, 0 not confirmed, 0 not found, 0 no answer, 0 refused, "
         "1 bad format; 0 from cache"            },
        {"cancelled part way",                                countsOf(2, 0, 1, 0, 0, 0, 1), true,  400L,
         "tandril: cancelled after 3 of 400 items: 2 OK, 0 not confirmed, 1 not found, "
         "0 no answer, 0 refused, 0 bad format; 1 from cache"},
        {"cancelled with one item to do",                     countsOf(0, 0, 0, 0, 0, 0, 0), true,  1L,
         "tandril: cancelled after 0 of 1 item: 0 OK, 0 not confirmed, 0 not found, "
         "0 no answer, 0 refused, 0 bad format; 0 from cache"},
        {"cancelled while reading the input",                 countsOf(0, 0, 0, 0, 0, 0, 0), true,  std::nullopt,
         "tandril: cancelled after 0 items: 0 OK, 0 not confirmed, 0 not found, 0 no answer, "
         "0 refused, 0 bad format; 0 from cache"             },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // "item" or "items" follows the number just before the word, so a cancelled run goes by
        // the total: "0 of 1 item", but "0 items" when there is no total.
        EXPECT_EQ(summaryLine(row.counts, row.cancelled, row.itemsInRun), row.line);
    }
}

// The first number is the queries sent, the second those left unanswered. Both must be equal and
// above zero: 5 sent with 4 unanswered means that one server did reply.
TEST(RunSummaryTest, NoServerAnsweredOnlyWhenEveryQuerySentWentUnanswered)
{
    EXPECT_FALSE(noServerAnswered(0, 0)); // nothing sent: every item from the cache
    EXPECT_TRUE(noServerAnswered(1, 1));
    EXPECT_TRUE(noServerAnswered(20000, 20000));
    EXPECT_FALSE(noServerAnswered(5, 4)); // one answer, even NXDOMAIN, is an answer
    // The servers appear as given, joined with a comma and a blank.
    EXPECT_EQ(noAnswerLine({"127.0.0.1:5354"}),
              "tandril: no name server answered (127.0.0.1:5354)");
    EXPECT_EQ(noAnswerLine({"127.0.0.1:5354", "[::1]:53"}),
              "tandril: no name server answered (127.0.0.1:5354, [::1]:53)");
    // An empty list still yields a full sentence, with "none configured" between the brackets.
    EXPECT_EQ(noAnswerLine({}), "tandril: no name server answered (none configured)");
}

} // namespace
} // namespace tandril::test
