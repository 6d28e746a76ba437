// One row of the peer bench: one program over one job's set at one setting, measured, with its
// answers compared to the truth of peer_zone.h.
#pragma once

#include "bench/support/bench_util.h"
#include "bench/support/dns_relay.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tandril::bench::peers {

constexpr int kOwn = 0; // the setting of a program that chooses its own concurrency
constexpr long long kStockRmemMax = 212992; // Debian's net.core.rmem_max

enum class Job { Reverse, Forward, Probe };

const char* jobName(Job job);

// "own" or the number.
std::string settingText(int setting);

// One job at one latency; its items are 0 .. count - 1.
struct JobSet
{
    Job job = Job::Reverse;
    int latencyMs = 0;
    int count = 0;
    long long lines = 0;           // lines of the log (reverse, forward)
    std::filesystem::path log;     // what Tandril, adnslogres and adnsresfilter read
    std::filesystem::path queries; // massdns's first pass: one PTR name or host name a line
    std::string rangeStart;        // the probe's first address
    std::string rangeEnd;          // and its end (itself not probed)
    std::string cidr;              // the same range for nmap
};

// Writes the set's files under root: full sizes, or a few hundred items when shortMode.
JobSet makeSet(const std::filesystem::path& root, Job job, int latencyMs, bool shortMode);

struct Row
{
    Job job = Job::Reverse;
    int latencyMs = 0;
    bool verified = false;
    std::string tool;
    int setting = kOwn;
    long long rmemMax = -1;
    std::string note; // why a row did not run, or how it ended when not well
    bool ran = false;
    int items = 0;
    double wall = 0; // seconds from fork to exit, summed over the program's runs
    double span = 0; // Tandril: from its first "RUNNING" to "DONE - Checked:"
    double cpu = 0;  // user + system seconds of the children
    long peakKiB = 0;
    int status = 0;
    bool timedOut = false;
    DnsRelay::Stats relay;
    long long inErrors = 0, rcvbufErrors = 0; // the namespace's UDP counters over the row
    long long serverDrops = 0;                // of those, at NSD's sockets
    long long indexBytes = -1;                // Tandril: its cache index, as it reports it
    double correct = 0;                       // share of items answered as the truth says
    int lost = 0;                             // items with an answer in the truth, none here
    double load = 0;                          // 1-minute load average at the start
    double steal = 0; // percent of the machine's CPU time its host took during the row

    double rate() const { return ran && wall > 0 ? items / wall : 0; }
    double cpuPerItemUs() const { return ran && items > 0 ? cpu * 1e6 / items : 0; }
};

struct RunContext
{
    std::filesystem::path root;       // rows get directories under root/rows
    std::string tandril;              // the program's path
    std::string massdns;              // "" when it was not built
    bool tandrilInFlight = false;     // the program takes --in-flight and lookups_in_flight
    bool tandrilSettingsOnly = false; // lookups_in_flight in the settings file alone
    std::set<std::string> missing;    // programs that are not here
    DnsRelay* relay = nullptr;
    std::string server; // NSD's address (port 53)
    std::string asked;  // the address (port 53) the programs ask: the relay's, or NSD's
    int rowNumber = 0;
};

// Runs one row in a fresh directory of its own.
Row runRow(RunContext& c, const JobSet& s, const std::string& tool, int setting, bool verified);

// The programs that have rows for a job.
struct ToolPlan
{
    std::string tool;
    bool hasSettings; // false: one row at its own concurrency
    bool verified;    // has verified rows
    bool unverified;  // has unverified rows
};
std::vector<ToolPlan> plansFor(Job job);

} // namespace tandril::bench::peers
