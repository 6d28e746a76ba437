// The peer bench's table and the goals, each a ratio of two of its rows.
#pragma once

#include "bench/peers/peer_runs.h"

#include <vector>

namespace tandril::bench::peers {

void printHeader();
void printRow(const Row& row);

// The goals of the run; rows whose rmem_max is not machineRmem are the stock-buffer repeats.
void printGoals(const std::vector<Row>& rows, long long machineRmem);

} // namespace tandril::bench::peers
