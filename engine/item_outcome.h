// What became of one finished item, in the six classes a run's summary counts.
#pragma once

#include <atomic>

namespace tandril {

enum class Outcome {
    Ok,           // found (and, with verification, confirmed)
    NotConfirmed, // found, but the confirming lookup failed or disagreed, or the answer was
                  // unusable
    NotFound,     // the name service says no such name or address (11001, 11004)
    NoAnswer,     // no server answered: timeout, unreachable, SERVFAIL (11002), or never asked
    Refused,      // the server refused or answered malformed (11003)
    BadFormat,    // the item is no usable address or name
};

// The texts of a finished item's line and the error code of its own lookup.
struct ItemFacts
{
    const char* status = "";      // the status field
    const char* hostName = "";    // the host-name field
    const char* reverseName = ""; // the field of the name the confirming lookup gave
    int ownError = 0;             // 0 when the own lookup was answered, came from the cache,
                                  // or was never started
};

// Each item falls in exactly one class. The format words win; then the own lookup's error
// code; then the status word: "OK" is Ok, a request that could not start is NoAnswer when it
// was the item's own, and every other word after an answer is NotConfirmed.
Outcome classifyOutcome(const ItemFacts& item);

// The counts a summary line prints. fromCache counts the items (of any class) whose own
// answer came from the lookup cache.
struct OutcomeCounts
{
    long ok = 0;
    long notConfirmed = 0;
    long notFound = 0;
    long noAnswer = 0;
    long refused = 0;
    long badFormat = 0;
    long fromCache = 0;

    void add(Outcome outcome);
    long total() const { return ok + notConfirmed + notFound + noAnswer + refused + badFormat; }
};

// A run's items by outcome, counted from the worker and the UI thread alike.
class OutcomeTally
{
public:
    // Every count back to 0 (a run starts).
    void reset();
    // One finished item; fromCache when its own answer came from the lookup cache.
    void addItem(Outcome outcome, bool fromCache);

    OutcomeCounts counts() const;

private:
    std::atomic<long> m_items[6] = {};
    std::atomic<long> m_fromCache{0};
};

} // namespace tandril
