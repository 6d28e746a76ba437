// The peer bench's table and the goals, each a ratio of two of its rows.
#pragma once

#include "bench/peers/peer_runs.h"

#include <vector>

namespace tandril::bench::peers {

void printHeader();
void printRow(const Row& row);

// The run of a row that the table shows when it ran several times: the median by items/s
// among those that ran (the slower of the middle two of an even count), else the first.
Row medianRun(const std::vector<Row>& runs);
// Each row's items/s in every pass, slowest to fastest, and the spread as the fastest over
// the slowest.
void printSpread(const std::vector<std::vector<Row>>& runs);

// The goals of the run; rows whose rmem_max is not machineRmem are the stock-buffer repeats.
void printGoals(const std::vector<Row>& rows, long long machineRmem);

} // namespace tandril::bench::peers
