// The lines a console run ends with on stderr: the summary of its items' outcomes and, when
// no server ever answered, the line that names the servers asked.
#pragma once

#include "engine/item_outcome.h"

#include <optional>
#include <string>
#include <vector>

namespace tandril {

// "tandril: 5 items: 1 OK, 1 not confirmed, 1 not found, 2 no answer, 0 refused,
// 0 bad format; 2 from cache" (no newline). The counts are those of the items finished.
// A cancelled run begins "tandril: cancelled after N of M items:" with N the items finished
// and M those the run had to do, or "tandril: cancelled after N items:" when M was not known
// yet (the input still being read); the counts that follow are the same N items'. "item" is
// singular for a count of 1.
std::string summaryLine(const OutcomeCounts& counts,
                        bool cancelled,
                        std::optional<long> itemsInRun = std::nullopt);

// True when at least one query was sent and every query sent ended in 11002 (timeout,
// unreachable server, SERVFAIL): then the run exits with status 3.
bool noServerAnswered(long queriesSent, long queriesWithoutAnswer);

// "tandril: no name server answered (127.0.0.1:5354, [::1]:53)" (no newline); without
// servers, "(none configured)".
std::string noAnswerLine(const std::vector<std::string>& servers);

} // namespace tandril
