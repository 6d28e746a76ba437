/*
 * Prepares the inputs of a benchmark job, runs one program on them and scores its answers. makeSet
 * writes the logs and query lists, plansFor says which programs take part, and runRow does one
 * measured run. Inside it, runProgram builds the command line for the program, starts it and
 * parses its output into a vector with one answer per item, where an empty string means no answer.
 * runRow takes system and relay counters around that call, so the order of its steps matters, and
 * then compares the vector with the known truth.
 */
#include "bench/peers/peer_runs.h"

#include "bench/peers/peer_zone.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace tandril::bench::peers {

namespace fs = std::filesystem;

// The result also goes into file and directory names, so it must stay free of blanks and slashes.
// Probe leaves the switch and shares the final return, which gives every path a value.
const char* jobName(Job job)
{
    switch (job) {
    case Job::Reverse:
        return "reverse";
    case Job::Forward:
        return "forward";
    case Job::Probe:
        break;
    }
    return "probe";
}

std::string settingText(int setting) { return setting == kOwn ? "own" : std::to_string(setting); }

namespace {

// A mail-server log for the forward batch: each line holds one host name among numbers, so
// that no other word of it looks like a name.
void writeNameLog(const fs::path& path, long long lines, int distinct)
{
    // The fixed seed makes the sequence the same each time, so separate runs of the bench read
    // identical logs.
    std::mt19937 random(7);
    std::ofstream out(path, std::ios::binary);
    for (long long n = 0; n < lines; ++n) {
        // The first lines go through the items in order, so each one occurs at least once when
        // lines >= distinct; the rest repeat items at random.
        const int i = n < distinct ? static_cast<int>(n) : static_cast<int>(random() % distinct);
        // The division is a whole-number one, so fifty lines in a row share the same leading
        // number before it rises by one.
        out << 1766224800 + n / 50 << ' ' << itemName(i) << ' ' << 25 << ' '
            << 200 + random() % 90000 << '\n';
    }
}

// A probe resolves addresses as a reverse batch does, so it shares the reverse truth.
std::string truthOf(const JobSet& s, int i, bool verified)
{
    return s.job == Job::Forward ? forwardTruth(i, verified) : reverseTruth(i, verified);
}

// The first blank-separated word of a line.
std::string firstWord(const std::string& line)
{
    // A line without blanks gives npos, and substr then returns all of it. The carriage return
    // counts as an end so that CRLF lines compare equal to LF ones.
    const std::size_t end = line.find_first_of(" \t\r");
    return line.substr(0, end);
}

// Reads the answers of a program that copies its input lines and replaces their leading
// address with the name (adnslogres, adnsresfilter): the answer of an item is what its first
// line became, no answer when it stayed the address.
void readReplacedLines(const fs::path& input,
                       const fs::path& output,
                       std::vector<std::string>& answers)
{
    std::ifstream in(input), out(output);
    std::string a, b;
    std::vector<bool> seen(answers.size(), false);
    // Input and output are read in step, which relies on the program writing one line per input
    // line in the same order. Reading ends with the shorter file.
    while (std::getline(in, a) && std::getline(out, b)) {
        const int i = itemOfDotted(firstWord(a));
        // Skips lines whose first word is no item of this set, and repeats of an item already
        // taken, so that the first line decides.
        if (i < 0 || static_cast<std::size_t>(i) >= answers.size() || seen[i]) {
            continue;
        }
        seen[i] = true;
        const std::string word = firstWord(b);
        answers[i] = word == firstWord(a) ? std::string() : word;
    }
}

// Tandril's output: a header, then "hex,dotted,name,reversed,confirming name,status,count".
void readTandrilOutput(const fs::path& path, Job job, std::vector<std::string>& answers)
{
    std::ifstream in(path);
    std::string line;
    // Drops the header line, which would otherwise be parsed as a result.
    std::getline(in, line);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ',')) {
            f.push_back(field);
        }
        // The status is the sixth field, so a shorter line cannot be judged and is ignored.
        if (f.size() < 6) {
            continue;
        }
        // The item is found by what was asked, a name for the forward batch and an address
        // otherwise; the answer is then the opposite column. A status other than OK leaves the
        // answer empty.
        const int i = job == Job::Forward ? itemOfName(f[2]) : itemOfDotted(f[1]);
        if (i < 0 || static_cast<std::size_t>(i) >= answers.size()) {
            continue;
        }
        answers[i] = f[5] != "OK" ? std::string() : job == Job::Forward ? f[1] : f[2];
    }
}

// massdns -o S: "question. TYPE data" per answer record.
std::multimap<std::string, std::string> readMassdns(const fs::path& path, const char* type)
{
    // A question may have several records, and a multimap keeps them all for the check of the
    // second pass.
    std::multimap<std::string, std::string> records;
    std::ifstream in(path);
    std::string name, t, data;
    while (in >> name >> t >> data) {
        if (t != type) {
            continue;
        }
        // Brings names to the form the item functions use: "H-0-0-1.Bench.Test." becomes
        // "h-0-0-1.bench.test". Without it a correct answer would fail the exact string
        // comparison.
        auto strip = [](std::string& s) {
            if (!s.empty() && s.back() == '.') {
                s.pop_back();
            }
            std::transform(s.begin(), s.end(), s.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        };
        strip(name);
        strip(data);
        records.emplace(name, data);
    }
    return records;
}

// The cache index's bytes from a line of Tandril's console that names the index and a number
// of bytes ("... index ... 123456 bytes"); -1 when no line does.
long long reportedIndexBytes(const fs::path& stderrLog)
{
    std::ifstream in(stderrLog);
    std::string line;
    while (std::getline(in, line)) {
        std::string lower = line;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        const std::size_t index = lower.find("index");
        // The search for the unit starts at the word "index", so a byte count earlier in the line
        // is not taken for the index size.
        const std::size_t bytes = lower.find(" bytes", index == std::string::npos ? 0 : index);
        if (index == std::string::npos || bytes == std::string::npos) {
            continue;
        }
        // Walks back from the unit over digits and grouping commas: "index 1,234,567 bytes" yields
        // 1234567. If something else stands before the unit, the next line is tried.
        std::size_t begin = bytes;
        while (begin > 0
               && (std::isdigit(static_cast<unsigned char>(lower[begin - 1]))
                   || lower[begin - 1] == ',')) {
            --begin;
        }
        std::string digits;
        for (std::size_t k = begin; k < bytes; ++k) {
            if (lower[k] != ',') {
                digits += lower[k];
            }
        }
        if (!digits.empty()) {
            return std::atoll(digits.c_str());
        }
    }
    return -1;
}

// Adds one process to the row, and is called twice for a two-pass run. Times add up, but the peak
// is the larger one because the passes run one after the other: 50000 and 40000 KiB stay 50000.
// The first non-zero exit status is kept.
void addMeasured(Row& row, const Measured& m)
{
    row.wall += m.seconds;
    row.cpu += m.userSeconds + m.systemSeconds;
    row.peakKiB = std::max(row.peakKiB, m.peakKiB);
    row.span += m.spanSeconds;
    if (m.status != 0 && row.status == 0) {
        row.status = m.status;
    }
    row.timedOut = row.timedOut || m.timedOut;
}

// A run is stopped after kRunTimeout: the slowest rows that work (25 in flight over a /16 at
// 20 ms, verified) take about three minutes; a program that loses answers and waits out its
// retries can take an hour.
constexpr double kRunTimeout = 600;

// Sets what all the runs share. Command lines here use bare file names such as resolvers.txt,
// which are written to and read back from this same directory.
ChildRun child(const fs::path& dir, std::vector<std::string> argv)
{
    ChildRun run;
    run.argv = std::move(argv);
    run.dir = dir.string();
    run.timeoutSeconds = kRunTimeout;
    return run;
}

// Runs the row's program(s) in dir; fills the answers and the measurements. False when the
// row cannot run here (row.note says why).
bool runProgram(RunContext& c,
                const JobSet& s,
                Row& row,
                const fs::path& dir,
                std::vector<std::string>& answers)
{
    const std::string n = std::to_string(row.setting);
    if (row.tool == "tandril") {
        // Either way of passing the setting will do. With neither, a row at 25 still runs without
        // one, and other settings are refused because they could not be passed on.
        const bool settingGiven = c.tandrilInFlight || c.tandrilSettingsOnly;
        if (row.setting != 25 && !settingGiven) {
            row.note = "the program takes no --in-flight";
            return false;
        }
        const char* section = s.job == Job::Probe     ? "OPTION00"
                              : s.job == Job::Reverse ? "OPTION01"
                                                      : "OPTION02";
        {
            // The inner block closes the stream, so the settings are on disk before the program
            // starts and reads them.
            std::ofstream ini(dir / "bench.ini", std::ios::binary);
            ini << "[general]\r\nname_servers=" << c.asked << "\r\n";
            if (settingGiven) {
                ini << "lookups_in_flight=" << n << "\r\n";
            }
            ini << "[" << section << "]\r\nverify_result_validity=" << (row.verified ? 1 : 0)
                << "\r\n";
        }
        // The slash form takes the setting from its settings file (--in-flight belongs to
        // the conventional form); --report-memory ends stderr with the cache index's bytes,
        // which the peak-memory goal subtracts.
        std::vector<std::string> argv = {c.tandril, "--headless", "--report-memory"};
        argv.push_back("/inifile=" + (dir / "bench.ini").string());
        const std::string out = (dir / "out.txt").string();
        // The batches take an input and an output file; the probe takes the two ends of an address
        // range in place of the log.
        switch (s.job) {
        case Job::Reverse:
            argv.insert(argv.end(), {"/revbatch", "/revbatchinfile=" + s.log.string(),
                                     "/revbatchoutfile=" + out});
            break;
        case Job::Forward:
            argv.insert(argv.end(), {"/fwdbatch", "/fwdbatchinfile=" + s.log.string(),
                                     "/fwdbatchoutfile=" + out});
            break;
        case Job::Probe:
            argv.insert(argv.end(), {"/probe", "/probestartaddr=" + s.rangeStart,
                                     "/probeendaddr=" + s.rangeEnd, "/probenetlog=" + out});
            break;
        }
        ChildRun run = child(dir, argv);
        run.startLine = "RUNNING";
        run.endLine = "DONE - Checked:";
        addMeasured(row, runMeasured(run));
        readTandrilOutput(dir / "out.txt", s.job, answers);
        row.indexBytes = reportedIndexBytes(dir / "stderr.log");
    } else if (row.tool == "massdns") {
        // The unnamed stream is destroyed at the end of this statement, which flushes the file
        // before massdns opens it.
        std::ofstream(dir / "resolvers.txt") << c.asked << "\n";
        const bool forward = s.job == Job::Forward;
        const char* first = forward ? "A" : "PTR";
        const char* second = forward ? "PTR" : "A";
        // One massdns process: it adds its cost to the row and returns its records of the given
        // type. A verified row calls it twice, the second time with the opposite type.
        auto pass = [&](const fs::path& input, const char* type, const char* output) {
            ChildRun run = child(dir, {c.massdns, "--root", "-q", "-r", "resolvers.txt", "-t", type,
                                       "-o", "S", "-s", n, "-w", output, input.string()});
            addMeasured(row, runMeasured(run));
            return readMassdns(dir / output, type);
        };
        const auto one = pass(s.queries, first, "pass1.txt");
        std::multimap<std::string, std::string> two;
        if (row.verified) {
            // Builds the second pass from the answers of the first, asking each question once
            // however many items led to it. In the forward job, answers that are not item
            // addresses are left out.
            std::set<std::string> asked;
            std::ofstream next(dir / "pass2.queries");
            for (const auto& [question, answer] : one) {
                const std::string q = forward ? itemReverseName(itemOfDotted(answer)) : answer;
                if ((!forward || itemOfDotted(answer) >= 0) && asked.insert(q).second) {
                    next << q << '\n';
                }
            }
            // The stream must be closed here, or lines still in its buffer would be missing from
            // the file that the next pass reads.
            next.close();
            two = pass(dir / "pass2.queries", second, "pass2.txt");
        }
        // Goes by item and not by record, so a question without a record simply leaves its answer
        // empty.
        for (int i = 0; i < s.count; ++i) {
            const std::string question = forward ? itemName(i) : itemReverseName(i);
            const auto found = one.find(question);
            if (found == one.end()) {
                continue;
            }
            const std::string& answer = found->second;
            if (!row.verified) {
                answers[i] = answer;
                continue;
            }
            // Verified: some record of the opposite lookup leads back to the item.
            const std::string back = forward ? itemReverseName(itemOfDotted(answer)) : answer;
            const std::string expected = forward ? itemName(i) : itemDotted(i);
            const auto range = two.equal_range(back);
            for (auto r = range.first; r != range.second; ++r) {
                if (r->second == expected) {
                    answers[i] = answer;
                }
            }
        }
    } else if (row.tool == "adnslogres") {
        ChildRun run =
            child(dir, {"adnslogres", "-c", n, "-C", "nameserver " + c.asked, s.log.string()});
        run.stdoutPath = "out.txt";
        addMeasured(row, runMeasured(run));
        readReplacedLines(s.log, dir / "out.txt", answers);
    } else if (row.tool == "adnsresfilter") {
        std::vector<std::string> argv = {"adnsresfilter", "--wait", "--config",
                                         "nameserver " + c.asked};
        // This program is told when not to check, so the flag goes with the unverified rows.
        if (!row.verified) {
            argv.push_back("--unchecked");
        }
        ChildRun run = child(dir, argv);
        // The log is fed through standard input here, where adnslogres gets it as an argument;
        // both outputs are parsed the same way.
        run.stdinPath = s.log.string();
        run.stdoutPath = "out.txt";
        addMeasured(row, runMeasured(run));
        readReplacedLines(s.log, dir / "out.txt", answers);
    } else if (row.tool == "nmap") {
        ChildRun run =
            child(dir, {"nmap", "-sL", "--dns-servers", c.asked, "-oG", "out.txt", s.cidr});
        addMeasured(row, runMeasured(run));
        // "Host: 10.0.0.1 (h-0-0-1.bench.test)\tStatus: Unknown"
        std::ifstream in(dir / "out.txt");
        std::string line;
        while (std::getline(in, line)) {
            char address[32], name[300];
            // The widths leave room for the terminating zero in each buffer. The bracket pattern
            // needs at least one character, so a host with empty parentheses converts one field,
            // fails the test and stays unanswered.
            if (std::sscanf(line.c_str(), "Host: %31s (%299[^)])", address, name) == 2) {
                const int i = itemOfDotted(address);
                if (i >= 0 && i < s.count) {
                    answers[i] = name;
                }
            }
        }
    }
    // True means that the row was attempted. A bad exit status or a timeout is held in the row and
    // turned into a note by runRow.
    return true;
}

} // namespace

// Writes the files for one job at one latency and describes them in the returned set. The file
// names hold job and latency, so sets with different ones can share a root, while a repeat
// overwrites its files.
JobSet makeSet(const fs::path& root, Job job, int latencyMs, bool shortMode)
{
    JobSet s;
    s.job = job;
    s.latencyMs = latencyMs;
    const bool slow = latencyMs > 0;
    if (job == Job::Probe) {
        s.count = shortMode ? 256 : slow ? 65536 : 4096;
    } else {
        // A delayed set is smaller than an undelayed one. In every case there are more lines than
        // items, such as 37500 for 8192, so writeNameLog can fit each item in.
        s.count = shortMode ? (slow ? 256 : 512) : slow ? 8192 : 65536;
        s.lines = shortMode ? s.count * 4LL : slow ? 37500 : 300000;
    }
    const std::string stem = std::string(jobName(job)) + "-" + std::to_string(latencyMs) + "ms";
    s.log = root / (stem + ".log");
    s.queries = root / (stem + ".queries");
    std::ofstream queries(s.queries);
    for (int i = 0; i < s.count; ++i) {
        queries << (job == Job::Forward ? itemName(i) : itemReverseName(i)) << '\n';
    }
    switch (job) {
    case Job::Reverse:
        writeAccessLog(s.log.string(), s.lines, s.count, itemAddress);
        break;
    case Job::Forward:
        writeNameLog(s.log, s.lines, s.count);
        break;
    case Job::Probe: {
        // A probe has no log of its own, so the file lists each address once for the programs that
        // read lines.
        std::ofstream list(s.log);
        for (int i = 0; i < s.count; ++i) {
            list << itemDotted(i) << '\n';
        }
        int bits = 0;
        // Finds the smallest power of two that holds the items: 256 gives 8 bits and a /24, 4096
        // gives a /20, 65536 a /16. These counts are exact powers, so the block covers the items
        // and nothing more.
        while ((1 << bits) < s.count) {
            ++bits;
        }
        s.rangeStart = itemDotted(0);
        // The end is the address just after the last item, as items count from 0. A set that fills
        // the item space has no such item, so the address is written out.
        s.rangeEnd = s.count >= kItemSpace ? std::string("10.1.0.0") : itemDotted(s.count);
        s.cidr = "10.0.0.0/" + std::to_string(32 - bits);
        break;
    }
    }
    return s;
}

// The two adns programs replace addresses in lines, so they are left out of the forward job; nmap
// takes part just in the probe.
std::vector<ToolPlan> plansFor(Job job)
{
    std::vector<ToolPlan> plans = {
        {"tandril", true, true, true},
        {"massdns", true, true, true},
    };
    if (job != Job::Forward) {
        plans.push_back({"adnslogres", true, true, false});
        plans.push_back({"adnsresfilter", false, true, true});
    }
    if (job == Job::Probe) {
        plans.push_back({"nmap", false, false, true});
    }
    return plans;
}

// Does one run in a directory of its own and returns the row, whether it ran or not. The counters
// are machine-wide or belong to the shared relay and server, so rows must not run at the same
// time.
Row runRow(RunContext& c, const JobSet& s, const std::string& tool, int setting, bool verified)
{
    Row row;
    row.job = s.job;
    row.latencyMs = s.latencyMs;
    row.verified = verified;
    row.tool = tool;
    row.setting = setting;
    row.items = s.count;
    row.rmemMax = readProcNumber("/proc/sys/net/core/rmem_max");
    // Leaves before the row number, the relay or the disk is touched, so an absent program costs
    // nothing but its note.
    if (c.missing.count(tool)) {
        row.note = "not installed";
        return row;
    }
    // The rising number keeps repeated passes of a row apart, as in
    // "3-reverse-20ms-v-massdns-1000", so each keeps its output files.
    const fs::path dir = c.root / "rows"
                         / (std::to_string(++c.rowNumber) + "-" + jobName(s.job) + "-"
                            + std::to_string(s.latencyMs) + "ms-" + (verified ? "v-" : "u-") + tool
                            + "-" + (setting == kOwn ? "own" : std::to_string(setting)));
    fs::create_directories(dir);
    std::vector<std::string> answers(static_cast<std::size_t>(s.count));
    // Taken before the start, so that it shows how busy the machine was already and not the load
    // of the run itself.
    row.load = loadAverage();
    const CpuTimes cpuBefore = readCpuTimes();
    // The relay's figures start again from zero here, while the UDP and server counters keep
    // running and are therefore read before and after and subtracted.
    c.relay->resetStats();
    const UdpCounters before = readUdpCounters();
    const long long serverBefore = udpSocketDrops(c.server, 53);
    row.ran = runProgram(c, s, row, dir, answers);
    const UdpCounters after = readUdpCounters();
    row.serverDrops = udpSocketDrops(c.server, 53) - serverBefore;
    row.relay = c.relay->stats();
    row.steal = stealPercent(cpuBefore, readCpuTimes());
    row.inErrors = after.inErrors - before.inErrors;
    row.rcvbufErrors = after.rcvbufErrors - before.rcvbufErrors;
    if (!row.ran) {
        return row;
    }
    int right = 0;
    for (int i = 0; i < s.count; ++i) {
        const std::string truth = truthOf(s, i, verified);
        // An empty answer is right when the truth is empty too. A wrong name lowers the correct
        // share but is not lost: of four items, two right, one wrong and one unanswered give 0.5
        // correct and 1 lost.
        right += answers[static_cast<std::size_t>(i)] == truth;
        row.lost += !truth.empty() && answers[static_cast<std::size_t>(i)].empty();
    }
    row.correct = static_cast<double>(right) / s.count;
    // A timeout is named ahead of the exit status. The row still counts as run and keeps its
    // figures, with the note beside them.
    if (row.status != 0 || row.timedOut) {
        row.note = row.timedOut ? "killed: timed out" : "exit " + std::to_string(row.status);
    }
    return row;
}
} // namespace tandril::bench::peers
