// bench_peers: Tandril side by side with other bulk resolvers, against one authoritative
// server with a known truth, printed as one table and the ratios that say how far Tandril is
// from its speed goals.
//
// Run (as root: port 53 in a network namespace of the bench's own; needs nsd, adns-tools,
// nmap, and the massdns that the build makes from its source when that is present):
//
//   build/bench/peers/bench_peers [--short] [--jobs reverse,forward,probe] [--latency 0,20]
//       [--in-flight 25,1000,10000] [--tools tandril,massdns,adnslogres,adnsresfilter,nmap]
//       [--stock-rmem] [--direct] [--check] [--keep] [--settings-in-flight] [--repeat N]
//
//   --short       small sets (a few hundred items) for a smoke test, about a minute, most of
//                 it Tandril's fixed pauses; without it the full sets:
//                 0 ms: 65,536 distinct addresses from a 300,000-line access log (reverse),
//                 65,536 distinct names from a 300,000-line log (forward), a probe of 4,096
//                 addresses; 20 ms: 8,192 distinct addresses or names (from 37,500 lines) and
//                 a probe of a /16 (65,536 addresses).
//   --stock-rmem  also runs the 10,000-in-flight rows at 0 ms with net.core.rmem_max set to
//                 Debian's stock 212,992 (the machine-wide value, restored afterwards; leave
//                 it off on a machine that others are measuring on).
//   --direct      the 0 ms rows ask NSD itself, without the relay (and so without in-flight
//                 counts): what the relay's hop costs (about a tenth of massdns's best rate).
//   --check       exits 1 when a row that ran answered any item wrongly or failed.
//   --keep        keeps the working directory (every row's files) and prints where it is.
//   --settings-in-flight  runs the rows at other settings than 25 also when the program's
//                 --help names no --in-flight, with lookups_in_flight in its settings file
//                 alone (for a build whose command line does not take the option yet).
//   --repeat N    runs every row N times, in N passes over the whole plan (so that each
//                 program's runs of a row are spread over the same stretch of time as its
//                 peers'), and reports each row's median run by items/s, after the spread of
//                 all its runs: on a virtual machine whose speed swings two- or threefold
//                 within minutes, one run per row can put two programs' rows in different
//                 weather.
// The jobs, latencies, settings and programs narrow the run to a part of the table.
//
// The set-up: the bench moves itself into a network namespace of its own (children inherit
// it), so NSD takes 127.0.0.1:53 without meeting anyone (adns and nmap cannot be pointed at
// another port) and /proc/net/snmp counts only the bench's traffic. Without a namespace it
// falls back to 127.79.0.1 and .2 in the machine's, whose counters then include everyone's.
// NSD serves the zones of bench/peers/peer_zone.h (PTR and A records, some NXDOMAIN, some
// forward records that do not match, so verification changes answers). Every program asks
// our relay at 127.0.0.2:53, which passes queries to NSD and holds each answer for the row's
// added latency (0 or 20 ms); the relay is in the path at 0 ms too, so that it can count what
// is in flight in every row.
//
// The rows: for each added latency, each job (reverse batch, forward batch, probe), verified
// and not, each program at each in-flight setting it has:
//   tandril        the program's slash command line, --headless, with /inifile naming the
//                  relay (name_servers) and the row's verification; nothing else is set. With
//                  a setting other than 25 the row runs only when the program says it takes
//                  --in-flight (its --help); it then also gets lookups_in_flight=N in section
//                  [general]. Otherwise the row reads "n/a". Each run is in a fresh directory
//                  (no cache file: the cache on and empty).
//   massdns        -s N over the item list made beforehand (PTR names, or host names);
//                  verified: a second pass asks the opposite type for every answer of the
//                  first, and the bench compares them (the time and CPU of both passes;
//                  the bench's own work between them is not counted).
//   adnslogres     -c N over the same log (reverse and probe; it always verifies).
//   adnsresfilter  --wait over the same log, -u unverified; it has no concurrency setting
//                  ("own").
//   nmap           -sL --dns-servers over the probe's range; no setting ("own"), unverified.
// The probe's peers read the range's addresses, one per line (massdns its PTR names). A run
// that lasts ten minutes is stopped (the row says so): a peer that loses answers to full
// socket buffers can spend an hour waiting out its retries.
//
// The columns:
//   items/s    distinct items over wall s
//   wall s     from fork to exit (Tandril's includes its fixed start and end pauses;
//              massdns's is the sum of its passes)
//   run s      Tandril only: from its first "RUNNING" to "DONE - Checked:" on the console
//   CPU s      user + system time of the child (wait4's rusage; every thread, both passes)
//   us/item    CPU s per distinct item
//   RSS MiB    the child's peak resident memory
//   -index     Tandril only: RSS MiB less the cache index's bytes it reports (--report-memory)
//   queries    queries the relay passed to the server (retries and verification included)
//   drops      UDP datagrams the namespace dropped: InErrors/RcvbufErrors deltas of
//              /proc/net/snmp over the row (any socket: the client's, the relay's, NSD's)
//   server     of those, NSD's sockets' drops (the drops column of /proc/net/udp)
//   relay      and the relay's own sockets' drops (SO_RXQ_OVFL); the rest are the client's
//   peak, mean requests in flight as the server side sees them: the relay counts a query from
//              its arrival to its answer's departure; peak is the most at once, mean the
//              summed time in flight over the time from the first query to the last answer
//   rmem_max   net.core.rmem_max during the row
//   correct    the fraction of items whose answer in the output equals the truth (a lost
//              answer counts as "no answer")
//   lost       items with an answer in the truth and none in the output
//   load       the machine's 1-minute load average when the row started
//   steal      the share of the machine's CPU time (percent) that a virtual machine's host
//              gave to others during the row: high values mean the row's figures are noisy
// After the table come the goals, each a ratio of two rows of this run; a goal whose rows did
// not run says why. The memory goal takes the cache index's size from a line of Tandril's
// console that names the index and a number of bytes, once the program prints one.
#include "bench/peers/peer_report.h"
#include "bench/peers/peer_runs.h"
#include "bench/peers/peer_zone.h"
#include "bench/support/bench_util.h"
#include "bench/support/dns_relay.h"
#include "bench/support/nsd_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tandril::bench;
using namespace tandril::bench::peers;

namespace {

std::vector<std::string> splitList(const std::string& text, char separator = ',')
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, separator)) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

struct Options
{
    bool shortMode = false;
    bool keep = false;
    bool stockRmem = false;
    bool direct = false;
    bool check = false;
    bool settingsInFlight = false;
    int repeat = 1;
    std::vector<Job> jobs = {Job::Reverse, Job::Forward, Job::Probe};
    std::vector<int> latencies = {0, 20};
    std::vector<int> inFlight = {25, 1000, 10000};
    std::set<std::string> tools = {"tandril", "massdns", "adnslogres", "adnsresfilter", "nmap"};
};

bool parseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--short") {
            o.shortMode = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--stock-rmem") {
            o.stockRmem = true;
        } else if (a == "--direct") {
            o.direct = true;
        } else if (a == "--check") {
            o.check = true;
        } else if (a == "--settings-in-flight") {
            o.settingsInFlight = true;
        } else if (a == "--jobs" && hasValue) {
            o.jobs.clear();
            for (const std::string& j : splitList(argv[++i])) {
                if (j == "reverse") {
                    o.jobs.push_back(Job::Reverse);
                } else if (j == "forward") {
                    o.jobs.push_back(Job::Forward);
                } else if (j == "probe") {
                    o.jobs.push_back(Job::Probe);
                } else {
                    return false;
                }
            }
        } else if ((a == "--latency" || a == "--in-flight") && hasValue) {
            std::vector<int>& list = a == "--latency" ? o.latencies : o.inFlight;
            list.clear();
            for (const std::string& v : splitList(argv[++i])) {
                const int n = std::atoi(v.c_str());
                if (n < (a == "--latency" ? 0 : 1)) {
                    return false;
                }
                list.push_back(n);
            }
        } else if (a == "--repeat" && hasValue) {
            o.repeat = std::atoi(argv[++i]);
            if (o.repeat < 1) {
                return false;
            }
        } else if (a == "--tools" && hasValue) {
            o.tools.clear();
            for (const std::string& t : splitList(argv[++i])) {
                o.tools.insert(t);
            }
        } else {
            return false;
        }
    }
    return true;
}

bool onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    for (const std::string& dir : splitList(path ? path : "", ':')) {
        if (access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Runs the program with --help and tells whether it speaks of --in-flight.
bool tandrilTakesInFlight(const RunContext& c)
{
    ChildRun run;
    run.argv = {c.tandril, "--help"};
    run.dir = c.root.string();
    run.stdoutPath = "tandril-help.txt";
    run.stderrPath = "tandril-help.err";
    run.timeoutSeconds = 20;
    runMeasured(run);
    return readFile((c.root / "tandril-help.txt").string()).find("--in-flight")
           != std::string::npos;
}

// net.core.rmem_max for --stock-rmem: written through a descriptor opened before the bench
// left the machine's network namespace (inside its own the file is read-only), and put back
// at exit and on SIGINT/SIGTERM.
int gRmemFd = -1;
long long gMachineRmem = -1;

bool setRmemMax(long long value)
{
    const std::string text = std::to_string(value) + "\n";
    return gRmemFd >= 0
           && pwrite(gRmemFd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

void restoreRmem()
{
    if (gMachineRmem > 0) {
        setRmemMax(gMachineRmem);
    }
}

void onSignal(int signal)
{
    restoreRmem();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void reportRow(const Row& r, std::size_t done, int planned)
{
    std::fprintf(stderr, "[%zu/%d] %s %d ms %s %s %s: ", done, planned, jobName(r.job), r.latencyMs,
                 r.verified ? "verified" : "unverified", r.tool.c_str(),
                 settingText(r.setting).c_str());
    if (r.ran) {
        std::fprintf(stderr, "%.0f items/s, correct %.4f%s%s\n", r.rate(), r.correct,
                     r.note.empty() ? "" : ", ", r.note.c_str());
    } else {
        std::fprintf(stderr, "%s\n", r.note.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: bench_peers [--short] [--jobs reverse,forward,probe] "
                             "[--latency 0,20] [--in-flight 25,1000,10000] [--tools LIST] "
                             "[--stock-rmem] [--direct] [--check] [--keep] [--repeat N]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (!nsdAvailable()) {
        std::fprintf(stderr, "bench_peers: %s is not installed\n", kNsdPath);
        return kSkipExit;
    }
    gMachineRmem = readProcNumber("/proc/sys/net/core/rmem_max");
    if (options.stockRmem) {
        gRmemFd = open("/proc/sys/net/core/rmem_max", O_WRONLY | O_CLOEXEC);
        if (gRmemFd < 0) {
            std::fprintf(stderr, "bench_peers: net.core.rmem_max cannot be set here\n");
        }
        std::atexit(restoreRmem);
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }

    RunContext c;
    c.tandril = TANDRIL_BIN_PATH;
    c.massdns = TANDRIL_MASSDNS_PATH;
    c.server = "127.0.0.1";
    std::string relayAddress = "127.0.0.2";
    std::string why;
    const bool privateNetwork = enterPrivateNetwork(why);
    if (!startSpawner()) {
        std::fprintf(stderr, "bench_peers: no spawner: the RSS column counts the bench's own\n");
    }
    if (!privateNetwork) {
        if (geteuid() != 0) {
            std::fprintf(stderr, "bench_peers: needs root (port 53; %s)\n", why.c_str());
            return kSkipExit;
        }
        std::fprintf(stderr, "bench_peers: no network namespace (%s); using 127.79.0.1 and .2\n",
                     why.c_str());
        c.server = "127.79.0.1";
        relayAddress = "127.79.0.2";
    }
    const std::string rootDir = makeTempDir("tandril-peers");
    if (rootDir.empty()) {
        return 1;
    }
    c.root = rootDir;
    const auto benchStart = Clock::now();
    const CpuTimes cpuStart = readCpuTimes();

    for (const char* tool : {"adnslogres", "adnsresfilter", "nmap"}) {
        if (!onPath(tool)) {
            c.missing.insert(tool);
        }
    }
    if (c.massdns.empty() || access(c.massdns.c_str(), X_OK) != 0) {
        c.missing.insert("massdns");
    }
    if (access(c.tandril.c_str(), X_OK) != 0) {
        c.missing.insert("tandril");
    } else {
        c.tandrilInFlight = tandrilTakesInFlight(c);
        c.tandrilSettingsOnly = !c.tandrilInFlight && options.settingsInFlight;
    }

    NsdOptions nsdOptions;
    nsdOptions.domain = kDomain;
    nsdOptions.forwardZone = true;
    nsdOptions.listenAddress = c.server;
    nsdOptions.port = 53;
    nsdOptions.serverCount = 4;
    nsdOptions.writeRecords = writeZoneRecords;
    nsdOptions.readyName = readyReverseName();
    NsdServer nsd(nsdOptions);
    if (!nsd.running()) {
        std::fprintf(stderr, "bench_peers: nsd did not answer on %s:53:\n%s\n", c.server.c_str(),
                     nsd.log().c_str());
        return 1;
    }
    DnsRelay relay(relayAddress, 53, c.server, 53, 0);
    if (!relay.ok()) {
        std::fprintf(stderr, "bench_peers: the relay cannot listen on %s:53\n",
                     relayAddress.c_str());
        return 1;
    }
    c.relay = &relay;

    std::printf("bench_peers: %s mode; %ld cores, load %.2f at the start; network: %s; "
                "net.core.rmem_max %lld, rmem_default %lld\n",
                options.shortMode ? "short" : "full", sysconf(_SC_NPROCESSORS_ONLN), loadAverage(),
                privateNetwork ? "a namespace of its own" : "the machine's", gMachineRmem,
                readProcNumber("/proc/sys/net/core/rmem_default"));
    std::printf("tandril: %s; lookups in flight: %s\n", c.tandril.c_str(),
                c.tandrilInFlight       ? "--in-flight and lookups_in_flight"
                : c.tandrilSettingsOnly ? "lookups_in_flight in its settings file"
                                        : "fixed at 25 (rows at other settings are n/a)");
    if (options.direct) {
        std::printf("--direct: the 0 ms rows ask NSD itself (no in-flight counts)\n");
    }
    if (!c.missing.empty()) {
        std::string list;
        for (const std::string& m : c.missing) {
            list += " " + m;
        }
        std::printf("not here (their rows read n/a):%s\n", list.c_str());
    }
    std::fflush(stdout);

    int planned = 0;
    for (Job job : options.jobs) {
        for (const ToolPlan& p : plansFor(job)) {
            if (options.tools.count(p.tool)) {
                planned += (p.verified + p.unverified)
                           * (p.hasSettings ? static_cast<int>(options.inFlight.size()) : 1);
            }
        }
    }
    planned *= static_cast<int>(options.latencies.size());

    // The sets are made once; each pass runs the same rows in the same order.
    std::vector<JobSet> sets;
    for (int ms : options.latencies) {
        for (Job job : options.jobs) {
            sets.push_back(makeSet(c.root, job, ms, options.shortMode));
        }
    }
    planned *= options.repeat;
    // Each row's runs, in the order the rows first ran; a row is known by what it ran and
    // whether it ran at the stock receive-buffer ceiling.
    std::vector<std::vector<Row>> runs;
    std::map<std::string, std::size_t> places;
    std::size_t done = 0;
    for (int pass = 0; pass < options.repeat; ++pass) {
        const auto record = [&](Row row, bool stock) {
            const std::string key = std::string(jobName(row.job)) + " "
                                    + std::to_string(row.latencyMs) + (row.verified ? " v " : " u ")
                                    + row.tool + " " + std::to_string(row.setting)
                                    + (stock ? " stock" : "");
            const auto [at, added] = places.try_emplace(key, runs.size());
            if (added) {
                runs.emplace_back();
            }
            runs[at->second].push_back(std::move(row));
            reportRow(runs[at->second].back(), ++done, planned);
            return runs[at->second].back().ran;
        };
        for (const JobSet& set : sets) {
            const int ms = set.latencyMs;
            relay.setDelay(ms);
            c.asked = options.direct && ms == 0 ? c.server : relayAddress;
            for (bool verified : {true, false}) {
                for (const ToolPlan& p : plansFor(set.job)) {
                    if (!options.tools.count(p.tool) || !(verified ? p.verified : p.unverified)) {
                        continue;
                    }
                    const std::vector<int> settings =
                        p.hasSettings ? options.inFlight : std::vector<int>{kOwn};
                    for (int n : settings) {
                        const bool ran = record(runRow(c, set, p.tool, n, verified), false);
                        // The same row once more at Debian's stock receive-buffer ceiling.
                        if (ms == 0 && n == 10000 && ran && gRmemFd >= 0
                            && gMachineRmem != kStockRmemMax && setRmemMax(kStockRmemMax)) {
                            ++planned;
                            record(runRow(c, set, p.tool, n, verified), true);
                            restoreRmem();
                        }
                    }
                }
            }
        }
    }
    std::vector<Row> rows;
    for (const std::vector<Row>& all : runs) {
        rows.push_back(medianRun(all));
    }
    if (options.repeat > 1) {
        printSpread(runs);
    }

    std::printf("\n");
    printHeader();
    int failed = 0;
    for (const Row& r : rows) {
        printRow(r);
        failed += r.ran && (r.correct < 1.0 || r.status != 0 || r.timedOut);
    }
    printGoals(rows, gMachineRmem);
    std::printf("\nbench_peers: %zu rows in %.0f s; load %.2f at the end; CPU steal %.1f %%\n",
                rows.size(), secondsSince(benchStart), loadAverage(),
                stealPercent(cpuStart, readCpuTimes()));
    if (options.keep) {
        std::printf("kept: %s\n", c.root.string().c_str());
    } else {
        fs::remove_all(c.root);
    }
    if (options.check && failed > 0) {
        std::fprintf(stderr, "bench_peers: %d rows answered wrongly or failed\n", failed);
        return 1;
    }
    return 0;
}
