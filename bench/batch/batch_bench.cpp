// Whole reverse batches against an authoritative server on loopback, beside adnslogres -c 25
// and a grep | sort | uniq -c pipeline, and the scan pass alone. Prints `name value unit`.
//
// Set-up: NSD on 127.77.0.1:53 (response rate limiting off) serves PTR records for
// 10.0.0.0/16 and the matching A records; a relay of our own on 127.77.0.2:53 adds 20 ms to
// every answer. Port 53 because adns cannot be pointed at another port.
// Logs (sizes scale with BENCH_SCALE, default 1):
//   big      3,000,000 lines over 65,536 addresses  (0 ms: batches and adnslogres)
//   slow     32,768 lines, each address once         (20 ms: batches and adnslogres)
//   huge     1 GiB of lines like big's              (scan pass, grep pipeline)
// Every measured program runs as a child: wall time from fork to exit, peak memory from
// wait4. A batch runs through the tandril executable (--headless) in a fresh directory whose
// cache file is valid and empty; its items per second are taken from the run's "RUNNING" on
// the console to the program's exit, so they hold the fixed 1.2 s after "DONE - Checked:"
// and the shutdown but not the start-up. Without a working executable the run procedure is
// driven on the headless host in a child of the bench, timed from the start to ready = 1.
#include "batch/batch_runs.h"
#include "bench/support/dns_relay.h"
#include "bench/support/nsd_server.h"
#include "engine/lookup_engine.h"
#include "engine/task_table.h"
#include "nameservice/cares_name_service.h"
#include "output/output_options.h"
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/settings.h"
#include "ui/headless/headless_host.h"
#include "window/clock.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using tandril::bench::DnsRelay;
using tandril::bench::Measured;
using tandril::bench::printFigure;

namespace {

constexpr const char* kServer = "127.77.0.1";
constexpr const char* kRelay = "127.77.0.2";

double scale()
{
    const char* s = std::getenv("BENCH_SCALE");
    return s ? std::atof(s) : 1.0;
}

// Runs argv in dir with stdout to outPath ("" keeps it), measured. Its stderr goes to
// stderr.log in dir; with startLine given, runSeconds is the time from the first line equal
// to startLine to the child's exit.
Measured runChild(const std::vector<std::string>& argv,
                  const fs::path& dir,
                  const std::string& outPath = "/dev/null",
                  const char* startLine = nullptr)
{
    tandril::bench::ChildRun run;
    run.argv = argv;
    run.dir = dir.string();
    run.stdoutPath = outPath;
    run.startLine = startLine;
    return tandril::bench::runMeasured(run);
}

void report(const std::string& name, const Measured& m, double items)
{
    printFigure(name + "_wall", m.seconds, "s");
    const double timed = m.runSeconds > 0 ? m.runSeconds : m.seconds;
    if (m.runSeconds > 0) {
        printFigure(name + "_run", m.runSeconds, "s");
    }
    if (items > 0) {
        printFigure(name + "_items_per_second", items / timed, "items/s");
    }
    printFigure(name + "_peak_memory", static_cast<double>(m.peakKiB) / 1024.0, "MiB");
    if (m.status != 0) {
        printFigure(name + "_exit_status", m.status, "code");
    }
}

// The logs' addresses: 10.0.b.c for i = b * 256 + c, named h-0-b-c.bench.test.
std::uint32_t logAddress(int i) { return htonl(10u << 24 | (static_cast<unsigned>(i) & 0xffff)); }

std::string logHostLabel(int i)
{
    return "h-0-" + std::to_string(i >> 8) + "-" + std::to_string(i & 255);
}

// lines lines over distinct addresses: each address once first, then at random.
long long writeLog(const fs::path& path, long long lines, int distinct, long long minBytes = 0)
{
    return tandril::bench::writeAccessLog(path.string(), lines, distinct, logAddress, minBytes);
}

// A directory for one batch run: settings naming the server, a valid empty cache file.
fs::path batchDir(const fs::path& root,
                  const std::string& name,
                  const char* server,
                  bool verify,
                  const fs::path& emptyCache)
{
    fs::path dir = root / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream ini(dir / "bench.ini");
    ini << "[general]\r\nname_servers=" << server << "\r\ncache_duration_minutes=60\r\n"
        << "[OPTION01]\r\nverify_result_validity=" << (verify ? 1 : 0) << "\r\n";
    ini.close();
    if (!emptyCache.empty()) {
        fs::copy_file(emptyCache, dir / "~cache2.ini");
    }
    return dir;
}

bool gUseExecutable = false;
std::string gSelf;

// Through the tandril executable's command line when it runs unattended, else through the
// run procedure on the headless host in a child of our own; there the time is taken from the
// start protocol to ready = 1.
Measured runBatch(const fs::path& dir, const fs::path& log, const char* server, bool verify)
{
    if (gUseExecutable) {
        return runChild({TANDRIL_BIN_PATH, "--headless", "/revbatch",
                         "/inifile=" + (dir / "bench.ini").string(),
                         "/revbatchinfile=" + log.string(),
                         "/revbatchoutfile=" + (dir / "out.txt").string()},
                        dir, "/dev/null", "RUNNING");
    }
    const fs::path timing = dir / "timing.txt";
    Measured m =
        runChild({gSelf, "--run-batch", dir.string(), log.string(), server, verify ? "1" : "0"},
                 dir, timing.string());
    std::ifstream in(timing);
    double seconds = 0;
    if (in >> seconds) {
        m.seconds = seconds;
    }
    return m;
}

long countLines(const fs::path& path, const char* needle)
{
    std::ifstream in(path);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) {
        if (!needle || line.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

// The verified and the unverified batch over log through server, reported as
// tandril_rev_{verified,unverified}<suffix>.
void runBatchPair(const fs::path& root,
                  const fs::path& log,
                  const char* server,
                  const char* suffix,
                  int distinct,
                  const fs::path& emptyCache)
{
    for (bool verify : {true, false}) {
        const std::string name =
            std::string("tandril_rev_") + (verify ? "verified" : "unverified") + suffix;
        const fs::path dir = batchDir(root, name, server, verify, emptyCache);
        report(name, runBatch(dir, log, server, verify), distinct);
        printFigure(name + "_ok_lines", static_cast<double>(countLines(dir / "out.txt", ",OK,")),
                    "lines");
    }
}

// What a batch in this process works on, with the files of the working directory (made after
// the change into it).
struct BatchParts
{
    explicit BatchParts(tandril::NameService* names = nullptr)
        : status(run, clock, &system), cache(clock), engine(cache, names, run, &system),
          runs(engine, occurrences, cache, settings, run, status, clock)
    {
    }

    tandril::SystemClock clock;
    tandril::HeadlessWindowSystem system;
    tandril::RunControl run;
    tandril::StatusDisplay status;
    tandril::SettingsFile settings{tandril::makeFullPath(tandril::kSettingsFileName)};
    tandril::LookupCache cache;
    tandril::OccurrenceStore occurrences;
    tandril::LookupEngine engine;
    tandril::BatchRuns runs;
    tandril::WorkerThread worker;
};

int scanOnly(const char* log, const char* dir)
{
    if (chdir(dir) != 0) {
        return 2;
    }
    BatchParts parts;
    if (!parts.occurrences.createWorkFiles()) {
        return 2;
    }
    const auto start = tandril::bench::Clock::now();
    const long long unique = parts.runs.scanPassOnly(log, false);
    const double s = tandril::bench::secondsSince(start);
    parts.occurrences.deleteWorkFiles();
    std::fprintf(stderr, "scan: %lld distinct in %.3f s\n", unique, s);
    return unique < 0 ? 1 : 0;
}

// The main window's part for a batch in this process: completion messages routed to the
// reverse completion on the headless host's UI thread.
class Router final : public tandril::DialogProcedure
{
public:
    explicit Router(tandril::LookupEngine& engine) : m_engine(engine) {}
    bool handle(tandril::DialogHost&, unsigned message, std::uintptr_t wParam, long lParam) override
    {
        using namespace tandril;
        if (message >= kCompletionMessageBase
            && message < kCompletionMessageBase + kTaskSlotCount) {
            m_engine.handleReverseRunCompletion(static_cast<int>(message - kCompletionMessageBase),
                                                wParam, lParam);
            return true;
        }
        return false;
    }

private:
    tandril::LookupEngine& m_engine;
};

// --run-batch DIR LOG SERVER VERIFY: one reverse batch on the headless host, timed from the
// start protocol to ready = 1 (printed on stderr as "batch SECONDS").
int runBatchInProcess(const char* dir, const char* log, const char* server, bool verify)
{
    using namespace tandril;
    if (chdir(dir) != 0) {
        return 2;
    }
    ResolverConfig config;
    config.servers = {server};
    auto service = makeCaresNameService(config);
    SocketsInfo info;
    if (service->startup(info) != 0) {
        return 3;
    }
    BatchParts parts(service.get());
    if (!parts.occurrences.createWorkFiles()) {
        return 2;
    }
    parts.cache.ensureCacheFile();
    BatchInputs inputs;
    std::snprintf(inputs.inputPath, sizeof inputs.inputPath, "%s", log);
    std::snprintf(inputs.outputPath, sizeof inputs.outputPath, "%s/out.txt", dir);
    inputs.options = OutputOptionSets{}[RunKind::RunReverseBatch];
    inputs.options.verifyResultValidity = verify ? 1 : 0;

    DialogTemplate t{"BENCH_DIALOG", "bench", 300, 200, true, {}};
    for (int id : {121, 122, 151, 152, 153, 154, 155, 156, 157}) {
        t.controls.push_back({id, ControlKind::ReadOnlyEdit, "", 0, 0, 50, 10});
    }
    t.controls.push_back({158, ControlKind::ProgressBar, "", 0, 0, 50, 10});
    HeadlessWindowSystem& system = parts.system;
    Router router(parts.engine);
    std::thread ui([&] { system.runModal(t, router); });
    HeadlessDialog* window = system.waitForDialog("BENCH_DIALOG");
    if (!window) {
        return 4;
    }
    RunControl& rc = parts.run;
    rc.mainWindow = window;

    const auto start = bench::Clock::now();
    rc.ready = 0;
    rc.cancelRequested = 0;
    rc.running = 1;
    rc.forwardMode = 0;
    parts.status.ResetStatus(window);
    parts.status.ShowState(window, "RUNNING");
    rc.spinnerActive = 1;
    BatchRuns& runs = parts.runs;
    parts.worker.start([&runs, window, inputs] { runs.runReverseBatch(window, inputs); });
    while (rc.ready.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = bench::secondsSince(start);
    parts.worker.join();
    window->send([window] { window->endDialog(0); });
    ui.join();
    rc.mainWindow = nullptr;
    service->cleanup();
    parts.occurrences.deleteWorkFiles();
    std::fprintf(stderr, "batch %.3f\n", seconds);
    std::printf("%.6f\n", seconds);
    return runs.lastRunOutcome() == RunOutcome::Done ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--scan-only") == 0) {
        return scanOnly(argv[2], argv[3]);
    }
    if (argc == 6 && std::strcmp(argv[1], "--run-batch") == 0) {
        return runBatchInProcess(argv[2], argv[3], argv[4], std::strcmp(argv[5], "1") == 0);
    }
    signal(SIGPIPE, SIG_IGN);
    // Before the logs are made: the children's peak memory is then their own.
    tandril::bench::startSpawner();
    gSelf = fs::canonical("/proc/self/exe").string();
    const double k = scale();
    const std::string rootDir = tandril::bench::makeTempDir("tandril-bench");
    if (rootDir.empty()) {
        return 1;
    }
    const fs::path root = rootDir;
    const int bigDistinct = 65536;
    const int slowDistinct = std::max(256, static_cast<int>(32768 * k));
    const long long bigLines = std::max<long long>(bigDistinct, static_cast<long long>(3e6 * k));
    const long long hugeBytes = static_cast<long long>((1LL << 30) * k);
    // BENCH_PARTS: any of "fast", "slow", "scan" (default all three).
    const char* partsEnv = std::getenv("BENCH_PARTS");
    const std::string parts = partsEnv ? partsEnv : "fast,slow,scan";
    const bool doFast = parts.find("fast") != std::string::npos;
    const bool skipSlow = parts.find("slow") == std::string::npos;
    const bool doScan = parts.find("scan") != std::string::npos;

    tandril::bench::NsdOptions options;
    options.records = bigDistinct;
    options.address = logAddress;
    options.label = logHostLabel;
    options.domain = "bench.test";
    options.forwardZone = true;
    options.serverCount = 2;
    options.listenAddress = kServer;
    options.port = 53;
    tandril::bench::NsdServer nsd(options);
    if (!nsd.running()) {
        std::fprintf(stderr, "nsd did not answer on %s:53:\n%s\n", kServer, nsd.log().c_str());
        return 1;
    }
    DnsRelay relay(kRelay, 53, kServer, 53, 20);
    if (!relay.ok()) {
        std::fprintf(stderr, "relay could not bind %s:53\n", kRelay);
    }

    const fs::path big = root / "big.log", slow = root / "slow.log", huge = root / "huge.log";
    writeLog(big, bigLines, bigDistinct);
    writeLog(slow, slowDistinct, slowDistinct);

    // A valid, empty cache file: what a run in a directory without one leaves behind when its
    // input holds no address.
    const fs::path seed = root / "seed";
    fs::create_directories(seed);
    std::ofstream(seed / "none.log") << "no addresses here\n";
    std::ofstream(seed / "bench.ini") << "[general]\r\nname_servers=" << kServer << "\r\n";
    runChild({TANDRIL_BIN_PATH, "--headless", "/revbatch",
              "/inifile=" + (seed / "bench.ini").string(),
              "/revbatchinfile=" + (seed / "none.log").string(),
              "/revbatchoutfile=" + (seed / "none.out").string()},
             seed);
    gUseExecutable = fs::exists(seed / "none.out") && !std::getenv("BENCH_IN_PROCESS");
    const fs::path emptyCache =
        gUseExecutable && fs::exists(seed / "~cache2.ini") ? seed / "~cache2.ini" : "";
    printFigure("bench_through_executable", gUseExecutable ? 1 : 0, "flag");

    if (doFast) {
        printFigure("bench_log_lines", static_cast<double>(bigLines), "lines");
        printFigure("bench_log_distinct", bigDistinct, "addresses");
        runBatchPair(root, big, kServer, "_0ms", bigDistinct, emptyCache);
    }
    if (doFast) {
        Measured m = runChild(
            {"adnslogres", "-c", "25", "-C", std::string("nameserver ") + kServer, big.string()},
            root);
        report("adnslogres_c25_0ms", m, static_cast<double>(bigLines));
    }

    if (!skipSlow && relay.ok()) {
        printFigure("bench_slow_distinct", slowDistinct, "addresses");
        runBatchPair(root, slow, kRelay, "_20ms", slowDistinct, emptyCache);
        Measured m = runChild(
            {"adnslogres", "-c", "25", "-C", std::string("nameserver ") + kRelay, slow.string()},
            root);
        report("adnslogres_c25_20ms", m, slowDistinct);
    }

    double mb = 0;
    if (doScan) {
        writeLog(huge, 0, bigDistinct, hugeBytes);
        // Written back before it is timed, so the scan does not race the log's own writeback.
        sync();
        mb = static_cast<double>(fs::file_size(huge)) / 1e6;
        printFigure("bench_huge_log_size", mb, "MB");
        fs::path dir = root / "scan";
        fs::create_directories(dir);
        Measured m = runChild({gSelf, "--scan-only", huge.string(), dir.string()}, root);
        report("scan_pass", m, 0);
        printFigure("scan_pass_rate", mb / m.seconds, "MB/s");
    }
    if (doScan) {
        const std::string pipeline = "LC_ALL=C grep -oE '[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+' "
                                     + huge.string() + " | LC_ALL=C sort | uniq -c";
        Measured m = runChild({"sh", "-c", pipeline}, root);
        report("grep_sort_uniq", m, 0);
        printFigure("grep_sort_uniq_rate", mb / m.seconds, "MB/s");
    }

    if (!std::getenv("BENCH_KEEP")) {
        fs::remove_all(root);
    }
    return 0;
}
