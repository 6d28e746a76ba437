// Summary and no-answer lines of console runs.
#include "app/run_summary.h"

namespace tandril {

namespace {

// Only 1 is singular, so zero reads "0 items".
std::string items(long n) { return std::to_string(n) + (n == 1 ? " item" : " items"); }

} // namespace

std::string summaryLine(const OutcomeCounts& counts, bool cancelled, std::optional<long> itemsInRun)
{
    const long done = counts.total();
    std::string line = "tandril: ";
    if (!cancelled) {
        line += items(done);
    } else if (itemsInRun) {
        // The noun follows the run's total, not the finished count: "cancelled after 1 of 5
        // items".
        line += "cancelled after " + std::to_string(done) + " of " + items(*itemsInRun);
    } else {
        line += "cancelled after " + items(done);
    }
    // The cache count stands after the semicolon because it overlaps the outcomes: in the header's
    // example the six outcomes already add up to 5 items, 2 of them from cache.
    line += ": " + std::to_string(counts.ok) + " OK, " + std::to_string(counts.notConfirmed)
            + " not confirmed, " + std::to_string(counts.notFound) + " not found, "
            + std::to_string(counts.noAnswer) + " no answer, " + std::to_string(counts.refused)
            + " refused, " + std::to_string(counts.badFormat) + " bad format; "
            + std::to_string(counts.fromCache) + " from cache";
    return line;
}

bool noServerAnswered(long queriesSent, long queriesWithoutAnswer)
{
    // Without the first test, a run that sent no queries would compare 0 with 0 and runProgram
    // would return kExitNoAnswer.
    return queriesSent > 0 && queriesWithoutAnswer == queriesSent;
}

std::string noAnswerLine(const std::vector<std::string>& servers)
{
    std::string list;
    for (const std::string& s : servers) {
        // The separator goes in front of each later name, so none trails at the end.
        if (!list.empty()) {
            list += ", ";
        }
        list += s;
    }
    return "tandril: no name server answered (" + (list.empty() ? "none configured" : list) + ")";
}

} // namespace tandril
