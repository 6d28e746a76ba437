// The outcome class of a finished item, read from the words the engine left in its slot.
//
// A reverse item that failed its own lookup keeps an empty status (its name fields say
// "NotFound"), and a forward item's "FailedNameLookup" may be its own lookup's failure or,
// in a reverse run, the confirming lookup's: so the own lookup's error code decides before
// any word does. "AsyncCallFailed" is left by a request that could not start: the item's own
// when the host name (reverse) says so or no confirming name exists yet (forward).
#include "engine/item_outcome.h"

#include "nameservice/name_service.h"

#include <cstring>

namespace tandril {

namespace {

bool is(const char* text, const char* word)
{
    return text != nullptr && std::strcmp(text, word) == 0;
}

bool isFormatWord(const char* text) { return is(text, "WrongFormat") || is(text, "BadFormat"); }

bool isEmpty(const char* text) { return text == nullptr || *text == '\0'; }

} // namespace

Outcome classifyOutcome(const ItemFacts& item)
{
    if (isFormatWord(item.status) || isFormatWord(item.hostName)) {
        return Outcome::BadFormat;
    }
    switch (item.ownError) {
    case 0:
        break;
    case kErrHostNotFound:
    case kErrNoData:
        return Outcome::NotFound;
    case kErrNoRecovery:
        return Outcome::Refused;
    default: // kErrTryAgain and anything unforeseen: nothing usable came back
        return Outcome::NoAnswer;
    }
    if (is(item.status, "OK")) {
        return Outcome::Ok;
    }
    if (is(item.status, "AsyncCallFailed")
        && (is(item.hostName, "AsyncCallFailed") || isEmpty(item.reverseName))) {
        return Outcome::NoAnswer;
    }
    return Outcome::NotConfirmed;
}

void OutcomeCounts::add(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok:
        ++ok;
        break;
    case Outcome::NotConfirmed:
        ++notConfirmed;
        break;
    case Outcome::NotFound:
        ++notFound;
        break;
    case Outcome::NoAnswer:
        ++noAnswer;
        break;
    case Outcome::Refused:
        ++refused;
        break;
    case Outcome::BadFormat:
        ++badFormat;
        break;
    }
}

void OutcomeTally::reset()
{
    for (std::atomic<long>& n : m_items) {
        n = 0;
    }
    m_fromCache = 0;
}

void OutcomeTally::addItem(Outcome outcome, bool fromCache)
{
    m_items[static_cast<int>(outcome)].fetch_add(1, std::memory_order_relaxed);
    if (fromCache) {
        m_fromCache.fetch_add(1, std::memory_order_relaxed);
    }
}

OutcomeCounts OutcomeTally::counts() const
{
    auto n = [this](Outcome o) {
        return m_items[static_cast<int>(o)].load(std::memory_order_relaxed);
    };
    OutcomeCounts c;
    c.ok = n(Outcome::Ok);
    c.notConfirmed = n(Outcome::NotConfirmed);
    c.notFound = n(Outcome::NotFound);
    c.noAnswer = n(Outcome::NoAnswer);
    c.refused = n(Outcome::Refused);
    c.badFormat = n(Outcome::BadFormat);
    c.fromCache = m_fromCache.load(std::memory_order_relaxed);
    return c;
}

} // namespace tandril
