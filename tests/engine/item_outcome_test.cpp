// The outcome class of every way the engine finishes an item, from the words it leaves in
// the slot and the error code of the item's own lookup.
#include "engine/item_outcome.h"
#include "nameservice/name_service.h"

#include <gtest/gtest.h>

namespace tandril::test {
namespace {

// Classification depends on the combination of fields and not on the status word alone. A nonzero
// error code belongs to the item's own lookup and selects NotFound, NoAnswer or Refused. With code
// 0 the words decide: FailedNameLookup with 11001 is NotFound, but the same word with 0 means that
// the confirming lookup failed and is NotConfirmed.
TEST(ItemOutcomeTest, EachFinishedItemFallsInOneClass)
{
    // AsyncCallFailed stands for two different events, told apart in these rows by the third
    // value. When it is empty, the item's own request never started and the outcome is NoAnswer.
    // When it holds a name or AsyncCallFailed itself, the own lookup had already succeeded and the
    // outcome is NotConfirmed.
    const struct
    {
        const char* text;
        // The initialisers give, in order, the status word, the host name field, the reverse name
        // field and the own lookup's error code. A malformed reverse item has an empty status and
        // carries WrongFormat in both name fields, while a malformed forward name has it as the
        // status; both must end as BadFormat.
        ItemFacts item;
        // An error code outside the four known ones, such as 10060 in the table, counts as
        // NoAnswer, so an unexpected code is not mistaken for proof that a name does not exist.
        Outcome outcome;
    } rows[] = {
        {"reverse: found and confirmed",            {"OK", "a.test", "a.test", 0},         Outcome::Ok       },
        {"forward: found without verification",     {"OK", "a.test", "", 0},               Outcome::Ok       },
        {"reverse: own lookup NXDOMAIN",
         {"", "NotFound", "NotFound", kErrHostNotFound},
         Outcome::NotFound                                                                                   },
        {"reverse: own lookup no data",
         {"", "NotFound", "NotFound", kErrNoData},
         Outcome::NotFound                                                                                   },
        {"reverse: own lookup timed out",
         {"", "NotFound", "NotFound", kErrTryAgain},
         Outcome::NoAnswer                                                                                   },
        {"reverse: own lookup refused",
         {"", "NotFound", "NotFound", kErrNoRecovery},
         Outcome::Refused                                                                                    },
        {"reverse: an unforeseen error code",
         {"", "NotFound", "NotFound", 10060},
         Outcome::NoAnswer                                                                                   },
        {"forward: own lookup NXDOMAIN",
         {"FailedNameLookup", "x.test", "", kErrHostNotFound},
         Outcome::NotFound                                                                                   },
        {"forward: own lookup timed out",
         {"FailedNameLookup", "x.test", "", kErrTryAgain},
         Outcome::NoAnswer                                                                                   },
        {"forward: own lookup refused",
         {"FailedNameLookup", "x.test", "", kErrNoRecovery},
         Outcome::Refused                                                                                    },
        {"reverse: confirming lookup failed",
         {"FailedNameLookup", "a.test", "a.test", 0},
         Outcome::NotConfirmed                                                                               },
        {"reverse: confirmation gave no address",
         {"NullPtrReturn", "a.test", "a.test", 0},
         Outcome::NotConfirmed                                                                               },
        {"reverse: confirmation gave another",
         {"FailedFwd", "a.test", "a.test", 0},
         Outcome::NotConfirmed                                                                               },
        {"reverse: cached name, other address",
         {"IPaddrMismatch", "a.test", "a.test", 0},
         Outcome::NotConfirmed                                                                               },
        {"forward: other name back",
         {"RevFailedMatch", "a.test", "b.test", 0},
         Outcome::NotConfirmed                                                                               },
        {"forward: confirming lookup failed",
         {"FailedRev11001", "a.test", "NotFound", 0},
         Outcome::NotConfirmed                                                                               },
        {"reverse: answer without a name",
         {"Failed", "NotFoundNull", "NotFoundNull", 0},
         Outcome::NotConfirmed                                                                               },
        {"reverse: malformed item",                 {"", "WrongFormat", "WrongFormat", 0}, Outcome::BadFormat},
        {"reverse: unusable address",               {"", "BadFormat", "BadFormat", 0},     Outcome::BadFormat},
        {"forward: malformed name",                 {"WrongFormat", "a..test", "", 0},     Outcome::BadFormat},
        {"reverse: own request could not start",
         {"AsyncCallFailed", "AsyncCallFailed", "", 0},
         Outcome::NoAnswer                                                                                   },
        {"forward: own request could not start",
         {"AsyncCallFailed", "x.test", "", 0},
         Outcome::NoAnswer                                                                                   },
        {"reverse: confirmation could not start",
         {"AsyncCallFailed", "a.test", "a.test", 0},
         Outcome::NotConfirmed                                                                               },
        {"reverse: cached, confirmation not start",
         {"FwdAsyncCallFailed", "a.test", "a.test", 0},
         Outcome::NotConfirmed                                                                               },
        {"forward: confirmation could not start",
         {"AsyncCallFailed", "a.test", "AsyncCallFailed", 0},
         Outcome::NotConfirmed                                                                               },
    };
    for (const auto& row : rows) {
        // The row's text is attached to a failure, since the outcome values alone would not tell
        // which of the many rows went wrong.
        SCOPED_TRACE(row.text);
        EXPECT_EQ(classifyOutcome(row.item), row.outcome);
    }
}

TEST(ItemOutcomeTest, CountsAddUpToTheItemsFinished)
{
    // The counters must start at zero without a call to reset, because the exact values are
    // compared after the additions.
    OutcomeCounts counts;
    // Each outcome appears once except NoAnswer, which appears twice. The repeated one shows that
    // add accumulates, and its differing count shows up if two counters are swapped with it.
    for (Outcome o : {Outcome::Ok, Outcome::NoAnswer, Outcome::NoAnswer, Outcome::Refused,
                      Outcome::BadFormat, Outcome::NotFound, Outcome::NotConfirmed}) {
        counts.add(o);
    }
    EXPECT_EQ(counts.ok, 1);
    EXPECT_EQ(counts.noAnswer, 2);
    EXPECT_EQ(counts.refused, 1);
    EXPECT_EQ(counts.badFormat, 1);
    EXPECT_EQ(counts.notFound, 1);
    EXPECT_EQ(counts.notConfirmed, 1);
    // The total covers all six classes: 1 + 2 + 1 + 1 + 1 + 1 = 7. A class left out of the sum
    // would make it smaller than the number of items added.
    EXPECT_EQ(counts.total(), 7);
}

} // namespace
} // namespace tandril::test
