// bench_shards: what splitting a sweep into four shards run at once on one machine gains over
// one run of the whole sweep, against NSD on loopback (no added latency, no cache).
//
// Jobs: a probe of 10.0.0.0/16 (65,536 addresses, 64,000 with a PTR record) and a reverse
// batch over a 300,000-line access log of 64,000 distinct addresses; --short: a /20 and a
// log of 16,000 lines with 4,000 distinct addresses. Each job runs at each --in-flight value
// (default 25,1000): once whole, then as --shard=0/4 to 3/4 started together in one working
// directory, as a user would on one machine. Verification is off (one query per item), so
// the figures are lookups.
//
// Whole and four shards run in turn --runs times (default 3); the figures are those of the
// median run of each.
// Prints `name value unit` lines: for each job and in-flight value, items/s of the whole run
// and of the four shards together (all items over the time from the first start to the last
// exit), the ratio of the two, the CPU seconds of each, and whether the four outputs' lines
// after their headers are, sorted, the whole run's (1) or not (0).
#include "bench/support/bench_util.h"
#include "bench/support/nsd_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tandril::bench;

namespace {

// Starts argv in dir with stdin /dev/null, stdout and stderr to the named files in dir.
pid_t start(const std::vector<std::string>& args, const std::string& dir, const std::string& err)
{
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) {
            ::_exit(121);
        }
        const int devNull = ::open("/dev/null", O_RDWR);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(errFd, STDERR_FILENO);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execv(argv[0], argv.data());
        ::_exit(122);
    }
    return pid;
}

struct Group
{
    double seconds = 0;    // first start to last exit
    double cpuSeconds = 0; // user + system of every child
    bool ok = true;        // every child exited 0
};

Group runTogether(const std::vector<std::vector<std::string>>& commands, const std::string& dir)
{
    Group g;
    const auto begin = Clock::now();
    std::vector<pid_t> pids;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        pids.push_back(start(commands[i], dir, "stderr." + std::to_string(i) + ".log"));
    }
    for (const pid_t pid : pids) {
        int status = 0;
        rusage usage{};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        g.ok = g.ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        g.cpuSeconds +=
            static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    g.seconds = secondsSince(begin);
    return g;
}

// The lines after a file's header line, sorted.
std::vector<std::string> bodyLines(const std::string& path)
{
    std::istringstream in(readFile(path));
    std::vector<std::string> lines;
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        if (!header) {
            lines.push_back(line);
        }
        header = false;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

Group median(std::vector<Group> groups)
{
    std::sort(groups.begin(), groups.end(),
              [](const Group& a, const Group& b) { return a.seconds < b.seconds; });
    Group m = groups[groups.size() / 2];
    for (const Group& g : groups) {
        m.ok = m.ok && g.ok;
    }
    return m;
}

std::vector<int> intList(const char* text, std::vector<int> fallback)
{
    if (text == nullptr) {
        return fallback;
    }
    std::vector<int> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');) {
        out.push_back(std::max(1, std::atoi(item.c_str())));
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    bool isShort = false;
    for (int i = 1; i < argc; ++i) {
        isShort = isShort || std::strcmp(argv[i], "--short") == 0;
    }
    if (!nsdAvailable()) {
        std::fprintf(stderr, "bench_shards: %s is missing (apt-get install nsd)\n", kNsdPath);
        return 1;
    }
    const std::vector<int> inFlight = intList(optionValue(argc, argv, "--in-flight"), {25, 1000});
    const int runs = intOption(argc, argv, "--runs", 3);
    const int records = isShort ? 4000 : 64000;
    const std::string cidr = isShort ? "10.0.0.0/20" : "10.0.0.0/16";
    const long long probeItems = isShort ? 4096 : 65536;
    const long long logLines = isShort ? 16000 : 300000;

    NsdOptions options;
    options.records = records;
    NsdServer nsd(options);
    if (!nsd.running()) {
        std::fprintf(stderr, "bench_shards: NSD did not start:\n%s\n", nsd.log().c_str());
        return 1;
    }
    const std::string dir = makeTempDir("tandril-shards-bench");
    std::ofstream(dir + "/tandril.ini", std::ios::binary)
        << "[general]\r\nname_servers=" << nsd.endpoint()
        << "\r\nlookup_timeout_ms=2000\r\nlookup_tries=2\r\n";
    writeAccessLog(dir + "/access.log", logLines, records, addressOf);

    struct Job
    {
        const char* name;
        std::vector<std::string> operands;
        long long items;
    };
    const Job jobs[] = {
        {"probe",   {cidr},         probeItems},
        {"reverse", {"access.log"}, records   },
    };
    int failures = 0;
    for (const Job& job : jobs) {
        const std::string mode = std::string(job.name) == "probe" ? "probe" : "reverse";
        for (const int n : inFlight) {
            auto command = [&](const std::string& output, const std::string& shard) {
                std::vector<std::string> c = {TANDRIL_BIN_PATH,
                                              mode,
                                              "--no-cache",
                                              "--no-verify",
                                              "-q",
                                              "--in-flight=" + std::to_string(n),
                                              "-o",
                                              output};
                if (!shard.empty()) {
                    c.push_back("--shard=" + shard);
                }
                c.insert(c.end(), job.operands.begin(), job.operands.end());
                return c;
            };
            std::vector<std::vector<std::string>> parts;
            for (int k = 0; k < 4; ++k) {
                parts.push_back(command("part." + std::to_string(k), std::to_string(k) + "/4"));
            }
            // Whole and four shards in turn, runs times; the median of each (by its time).
            std::vector<Group> wholes;
            std::vector<Group> fours;
            for (int r = 0; r < runs; ++r) {
                wholes.push_back(runTogether({command("whole.txt", "")}, dir));
                fours.push_back(runTogether(parts, dir));
            }
            const Group whole = median(wholes);
            const Group four = median(fours);
            std::vector<std::string> merged;
            for (int k = 0; k < 4; ++k) {
                const std::vector<std::string> part = bodyLines(dir + "/part." + std::to_string(k));
                merged.insert(merged.end(), part.begin(), part.end());
            }
            std::sort(merged.begin(), merged.end());
            const std::vector<std::string> expected = bodyLines(dir + "/whole.txt");
            // The log also holds a few dotted words that are no address (a file name's
            // version): the items are the whole run's lines.
            const bool same = whole.ok && four.ok && merged == expected
                              && static_cast<long long>(expected.size()) >= job.items;
            if (!same) {
                ++failures;
                std::fprintf(
                    stderr, "bench_shards: %s at %d: whole ok %d, shards ok %d, %zu vs %zu lines\n",
                    job.name, n, whole.ok, four.ok, merged.size(), expected.size());
            }
            const std::string prefix =
                std::string("shards_") + job.name + "_in_flight_" + std::to_string(n);
            const auto items = static_cast<double>(expected.size());
            printFigure(prefix + "_whole_items_per_s", items / whole.seconds, "items/s", 0);
            printFigure(prefix + "_four_shards_items_per_s", items / four.seconds, "items/s", 0);
            printFigure(prefix + "_four_shards_over_whole", whole.seconds / four.seconds, "x", 2);
            printFigure(prefix + "_whole_cpu", whole.cpuSeconds, "s", 2);
            printFigure(prefix + "_four_shards_cpu", four.cpuSeconds, "s", 2);
            printFigure(prefix + "_union_equals_whole", same ? 1 : 0, "", 0);
            printFigure(prefix + "_load_average", loadAverage(), "", 2);
        }
    }
    if (failures != 0) {
        std::fprintf(stderr, "bench_shards: the runs' files are kept in %s\n", dir.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return failures == 0 ? 0 : 1;
}
