/*
 * Turns finished benchmark rows into text on stdout: a fixed-width table, the spread of repeated
 * runs, and a list of goals marked met or not. When a row ran several times, medianRun picks the
 * run to show and printSpread lists the rates of them all. For the goals, the rows are indexed by
 * what was measured and under which conditions, then looked up in pairs and divided one by the
 * other. A row that did not run keeps its note, which is printed where its figures would be. The
 * rows are read and not changed.
 */
#include "bench/peers/peer_report.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace tandril::bench::peers {

// The widths here must stay equal to those in printRow, field by field, or the titles drift off
// their columns. A new column needs a change in both functions.
void printHeader()
{
    std::printf("%-7s %3s %-5s %-13s %6s %6s %9s %7s %7s %7s %7s %7s %7s %8s %13s %6s %6s %6s %8s "
                "%8s %7s %6s %5s %5s\n",
                "job", "ms", "check", "program", "flight", "items", "items/s", "wall s", "run s",
                "CPU s", "us/item", "RSS MiB", "-index", "queries", "drops", "server", "relay",
                "peak", "mean", "rmem_max", "correct", "lost", "load", "steal");
}

// Prints the identifying columns first, since these are known even for a row that did not run,
// then either the reason or the measurements.
void printRow(const Row& r)
{
    std::printf("%-7s %3d %-5s %-13s %6s ", jobName(r.job), r.latencyMs, r.verified ? "yes" : "no",
                r.tool.c_str(), settingText(r.setting).c_str());
    if (!r.ran) {
        std::printf("%6d %9s   (%s)\n", r.items, "n/a", r.note.c_str());
        return;
    }
    char drops[32], run[16], beyond[16];
    // A negative size means that none was reported, as opposed to an index of zero bytes. With a
    // peak of 204800 KiB and an index of 104857600 bytes the column shows 200.0 - 100.0 = 100.0.
    if (r.indexBytes >= 0) {
        // Tandril's peak less its cache index, as it reports it: what the memory goal measures.
        std::snprintf(beyond, sizeof beyond, "%.1f",
                      r.peakKiB / 1024.0 - static_cast<double>(r.indexBytes) / (1 << 20));
    } else {
        std::snprintf(beyond, sizeof beyond, "-");
    }
    // Both counts share one column as "inErrors/rcvbufErrors", so they are joined first and then
    // padded as one string.
    std::snprintf(drops, sizeof drops, "%lld/%lld", r.inErrors, r.rcvbufErrors);
    if (r.span > 0) {
        std::snprintf(run, sizeof run, "%.2f", r.span);
    } else {
        std::snprintf(run, sizeof run, "-");
    }
    std::printf("%6d %9.0f %7.2f %7s %7.2f %7.1f %7.1f %7s %8lld %13s %6lld %6lld %6d %8.1f %8lld "
                "%7.4f %6d %5.1f %5.1f",
                r.items, r.rate(), r.wall, run, r.cpu, r.cpuPerItemUs(), r.peakKiB / 1024.0, beyond,
                r.relay.queries, drops, r.serverDrops, r.relay.relayDrops, r.relay.peakInFlight,
                r.relay.meanInFlight, r.rmemMax, r.correct, r.lost, r.load, r.steal);
    // A row that ran can still carry a note, such as "exit 1" or "killed: timed out" from runRow.
    // It follows the last column so that the columns stay aligned.
    if (!r.note.empty()) {
        std::printf("  %s", r.note.c_str());
    }
    std::printf("\n");
}

Row medianRun(const std::vector<Row>& runs)
{
    // Pointers are sorted instead of rows, so the caller's order stays as it was and one Row is
    // copied, on return.
    std::vector<const Row*> ran;
    for (const Row& r : runs) {
        if (r.ran) {
            ran.push_back(&r);
        }
    }
    // With no successful run the first row is returned for its note; with no runs at all, a
    // default Row. This also keeps size() - 1 below from wrapping around at zero.
    if (ran.empty()) {
        return runs.empty() ? Row{} : runs.front();
    }
    std::sort(ran.begin(), ran.end(),
              [](const Row* a, const Row* b) { return a->rate() < b->rate(); });
    // Five runs give index 2, the middle one; four give index 1, the slower of the middle two. The
    // result is thus a run that took place, not an average.
    return *ran[(ran.size() - 1) / 2];
}

void printSpread(const std::vector<std::vector<Row>>& runs)
{
    std::printf("\nEvery run of each row, items/s, slowest to fastest (the table shows the "
                "median):\n");
    for (const std::vector<Row>& all : runs) {
        if (all.empty()) {
            continue;
        }
        // The identifying columns come from the first run alone, so each inner vector must hold
        // runs of one and the same row.
        const Row& r = all.front();
        std::vector<double> rates;
        for (const Row& run : all) {
            if (run.ran) {
                rates.push_back(run.rate());
            }
        }
        std::sort(rates.begin(), rates.end());
        // The "stock" mark compares with the constant and not with the machine's own value, so on
        // a machine already set to that value the ordinary rows carry it too.
        std::printf("  %-7s %3d %-3s %-13s %6s%s ", jobName(r.job), r.latencyMs,
                    r.verified ? "yes" : "no", r.tool.c_str(), settingText(r.setting).c_str(),
                    r.rmemMax == kStockRmemMax ? " stock" : "");
        for (double rate : rates) {
            std::printf(" %9.0f", rate);
        }
        // A spread needs two rates and a slowest above zero to divide by. Rates of 100 and 125
        // print 1.25.
        if (rates.size() > 1 && rates.front() > 0) {
            std::printf("   spread %.2f", rates.back() / rates.front());
        }
        std::printf("\n");
    }
}

namespace {

// Identifies one row of the run. The defaulted comparison goes through the fields in the order
// declared and is what lets std::map use this as its key.
struct Key
{
    Job job;
    int latencyMs;
    bool verified;
    std::string tool;
    int setting;
    long long rmem; // -1: the machine's own value
    auto operator<=>(const Key&) const = default;
};

// Why a row gives no figure: not in this run, or its own note.
std::string whyNot(const Row* r)
{
    // The null test has to come first, because the other branches read the note through the
    // pointer.
    return !r                ? std::string("not in this run")
           : r->note.empty() ? std::string("did not run")
                             : r->note;
}

// Looks rows up by their conditions and judges one against another. It stores pointers into the
// vector given to the constructor, so that vector must outlive the object and must not be resized
// meanwhile.
class Goals
{
public:
    Goals(const std::vector<Row>& rows, long long machineRmem)
    {
        for (const Row& r : rows) {
            // The machine's own limit is stored as -1 so that lookups need not know its value. If
            // that limit equals kStockRmemMax, no row is filed under the stock value. Of two rows
            // with equal keys the later one replaces the earlier.
            m_rows[{r.job, r.latencyMs, r.verified, r.tool, r.setting,
                    r.rmemMax == machineRmem ? -1 : r.rmemMax}] = &r;
        }
    }

    // The row, whether it ran or not; nullptr when it is not in this run.
    const Row* find(Job job,
                    int ms,
                    bool verified,
                    const std::string& tool,
                    int setting,
                    long long rmem = -1) const
    {
        const auto f = m_rows.find({job, ms, verified, tool, setting, rmem});
        return f != m_rows.end() ? f->second : nullptr;
    }

    // "label  a / b = ratio (goal >= want) met", of items/s, or of CPU per item when !rate.
    static void
    ratio(const std::string& label, const Row* a, const Row* b, double want, bool rate = true)
    {
        std::printf("  %-66s ", label.c_str());
        // The first row is Tandril's and the second the one it is held against. When both are
        // missing, Tandril's reason is the one printed.
        const bool tandrilMissing = !a || !a->ran;
        if (tandrilMissing || !b || !b->ran) {
            std::printf("n/a (%s: %s)\n", tandrilMissing ? "Tandril" : "peer",
                        whyNot(tandrilMissing ? a : b).c_str());
            return;
        }
        const double x = rate ? a->rate() : a->cpuPerItemUs();
        const double y = rate ? b->rate() : b->cpuPerItemUs();
        const double q = y > 0 ? x / y : 0;
        // More items per second is better but less CPU per item is better, so the comparison turns
        // round. It uses the unrounded quotient: 0.896 against a goal of 0.9 prints as 0.90 and is
        // still NOT met.
        const bool met = rate ? q >= want : q <= want;
        std::printf("%.0f / %.0f %s = %.2f (goal %s %.2f) %s\n", x, y, rate ? "items/s" : "us", q,
                    rate ? ">=" : "<=", want, met ? "met" : "NOT met");
    }

private:
    std::map<Key, const Row*> m_rows;
};

} // namespace

// Each goal names its two rows by exact conditions, so a row left out of the run yields an n/a
// line and the other goals are still judged.
void printGoals(const std::vector<Row>& rows, long long machineRmem)
{
    const Goals g(rows, machineRmem);
    // Shorthand for a Tandril row; without the last argument it means the row at the machine's own
    // buffer limit.
    const auto T = [&](Job job, int ms, bool v, int n, long long rmem = -1) {
        return g.find(job, ms, v, "tandril", n, rmem);
    };
    const auto M = [&](Job job, int ms, bool v, int n) { return g.find(job, ms, v, "massdns", n); };
    std::printf("\nGoals (ratios of this run's rows):\n");
    std::printf(" At 25 in flight, 0 ms:\n");
    Goals::ratio("verified reverse / massdns -s 25, two passes", T(Job::Reverse, 0, true, 25),
                 M(Job::Reverse, 0, true, 25), 1.0);
    Goals::ratio("unverified reverse / massdns -s 25", T(Job::Reverse, 0, false, 25),
                 M(Job::Reverse, 0, false, 25), 0.8);
    Goals::ratio("unverified forward / massdns -s 25", T(Job::Forward, 0, false, 25),
                 M(Job::Forward, 0, false, 25), 0.8);
    std::printf(" At 1,000 in flight, 20 ms:\n");
    // The two sides differ on purpose, as the label says: Tandril checks its answers at 1000 in
    // flight while massdns runs unchecked at 10000.
    Goals::ratio("verified reverse / massdns -s 10000 unverified", T(Job::Reverse, 20, true, 1000),
                 M(Job::Reverse, 20, false, 10000), 1.0);
    Goals::ratio("unverified reverse / massdns -s 1000", T(Job::Reverse, 20, false, 1000),
                 M(Job::Reverse, 20, false, 1000), 0.9);
    Goals::ratio("unverified forward / massdns -s 1000", T(Job::Forward, 20, false, 1000),
                 M(Job::Forward, 20, false, 1000), 0.9);
    std::printf(" At a setting of 10,000, 0 ms: no item lost, UDP drops under 1 %% of queries, "
                "and 0.9x its own best at 25 or 1,000:\n");
    for (Job job : {Job::Reverse, Job::Forward, Job::Probe}) {
        for (bool v : {true, false}) {
            const std::string what = std::string(v ? "verified " : "unverified ") + jobName(job);
            for (long long rmem : {-1LL, kStockRmemMax}) {
                const Row* big = T(job, 0, v, 10000, rmem);
                // The stock-buffer repeat is optional and is passed over silently when absent,
                // whereas the main row gets an n/a line.
                if (rmem != -1 && !big) {
                    continue;
                }
                const std::string label =
                    what + (rmem == -1 ? "" : " at rmem_max 212992") + ": lost, drops/queries";
                std::printf("  %-66s ", label.c_str());
                if (!big || !big->ran) {
                    std::printf("n/a (Tandril: %s)\n", whyNot(big).c_str());
                    continue;
                }
                // Drops are set against the queries the relay counted: 50 errors in 10000 queries
                // are 0.50 %, within the goal as long as no item was lost.
                const double share =
                    big->relay.queries > 0
                        ? 100.0 * static_cast<double>(big->rcvbufErrors) / big->relay.queries
                        : 0;
                std::printf("%d lost, %.2f %% (goal 0, < 1 %%) %s\n", big->lost, share,
                            big->lost == 0 && share < 1.0 ? "met" : "NOT met");
            }
            // Stays null when neither smaller setting ran, which ratio reports as n/a. The later
            // run must be strictly faster to replace the first.
            const Row* best = nullptr;
            for (int n : {25, 1000}) {
                const Row* r = T(job, 0, v, n);
                if (r && r->ran && (!best || r->rate() > best->rate())) {
                    best = r;
                }
            }
            Goals::ratio(what + " at 10000 / its best at 25 or 1000", T(job, 0, v, 10000), best,
                         0.9);
        }
    }
    std::printf(" Probe of a /16 at 1,000 in flight, 20 ms:\n");
    // The nmap row is filed under kOwn because it has no in-flight setting to match; another
    // number here would find nothing.
    Goals::ratio("unverified probe / nmap -sL (adaptive)", T(Job::Probe, 20, false, 1000),
                 g.find(Job::Probe, 20, false, "nmap", kOwn), 3.0);
    std::printf(" Memory at 10,000 in flight: peak RSS minus the cache index under 100 MB:\n");
    for (Job job : {Job::Reverse, Job::Forward, Job::Probe}) {
        for (int ms : {0, 20}) {
            const Row* r = T(job, ms, true, 10000);
            std::printf("  %-66s ", (std::string("verified ") + jobName(job) + ", "
                                     + std::to_string(ms) + " ms")
                                        .c_str());
            if (!r || !r->ran) {
                std::printf("n/a (Tandril: %s)\n", whyNot(r).c_str());
                continue;
            }
            const double rss = r->peakKiB / 1024.0;
            // Without an index size the goal cannot be judged, so the peak is printed with no
            // verdict.
            if (r->indexBytes < 0) {
                std::printf("peak RSS %.1f MiB; the program reports no index size\n", rss);
                continue;
            }
            const double beyond = rss - static_cast<double>(r->indexBytes) / (1 << 20);
            // The goal is 100 MB in decimal bytes, while the figures are in MiB: 1e8 / 1048576 is
            // about 95.37, shown rounded as 95.4. The comparison uses the exact quotient.
            std::printf("%.1f MiB - index %.1f MiB = %.1f MiB (goal < 95.4 MiB) %s\n", rss,
                        static_cast<double>(r->indexBytes) / (1 << 20), beyond,
                        beyond < 1e8 / (1 << 20) ? "met" : "NOT met");
        }
    }
    std::printf(" CPU per verified item at most massdns's (two passes):\n");
    // Passing false makes ratio compare CPU time and treat the goal as an upper limit. The massdns
    // figure covers both of its passes, since addMeasured sums them.
    for (int ms : {0, 20}) {
        for (int n : {25, 1000, 10000}) {
            Goals::ratio("verified reverse, " + std::to_string(ms) + " ms, " + std::to_string(n)
                             + " in flight: us/item / massdns's",
                         T(Job::Reverse, ms, true, n), M(Job::Reverse, ms, true, n), 1.0, false);
        }
    }
}

} // namespace tandril::bench::peers
