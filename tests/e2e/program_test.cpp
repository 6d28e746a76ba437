// The built tandril executable, run unattended without a display in a working directory
// of its own: against dnsmasq for the three operations, and against the fixture server with
// slow answers for an interrupted batch, and with a thousand lookups in flight. Also its
// start-up failures and exit statuses.
#include "tests/support/child_program.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tandril::test {
namespace {

namespace fs = std::filesystem;

// Chooses how runProgram confines the child. The restriction is applied through the launch
// options, so the test process itself can still write its input files into the directory.
enum class Confinement {
    None,
    ReadOnlyDirectory, // the working directory cannot be written
};

// What a finished run leaves for a test to check. Most expectations also print errors, so a wrong
// status comes with the program's own messages.
struct ProgramRun
{
    // The start value -1 lies outside both forms. By this mapping 130 can mean an exit with 130 or
    // death by SIGINT (128 + 2), so tests that care also look at the messages.
    int status = -1; // exit status, or 128 + signal when killed
    std::string errors;
};

// Runs the program in dir without a display. interrupt, when given, is polled while the
// program runs; the first time it returns true the program gets `signals` times the signal.
ProgramRun runProgram(const fs::path& dir,
                      std::vector<std::string> args,
                      Confinement confinement = Confinement::None,
                      const std::function<bool()>& interrupt = {},
                      int signo = SIGINT,
                      int signals = 1,
                      Launch launch = {})
{
    // The confinement argument decides: a readOnlyDirectory already set in the launch passed in is
    // overwritten here.
    launch.readOnlyDirectory = confinement == Confinement::ReadOnlyDirectory;
    ChildProgram program(dir, std::move(args), launch);
    bool interrupted = false;
    // With no interrupt the loop is skipped and the run goes straight to the wait. A program that
    // ends before the condition comes true is never signalled, and the test then sees its ordinary
    // exit status.
    while (interrupt && !interrupted && program.running()) {
        if (interrupt()) {
            for (int i = 0; i < signals; ++i) {
                program.signal(signo);
                // Two equal signals sent back to back can merge into one while the first is still
                // pending, so a pause separates them. There is none after the last.
                if (i + 1 < signals) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            interrupted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The wait comes before errors() is read, so that the messages are collected after the
    // program's end and not halfway through the run.
    const int status = program.wait(std::chrono::minutes(5));
    return {status, program.errors()};
}

// The lines of an output file; result lines come in completion order, so they are sorted
// behind the header.
std::vector<std::string> linesOf(const std::string& text)
{
    // Cuts at CR LF and drops the line ends: "h\r\nb\r\na\r\n" gives h, a, b. A final CR LF adds
    // no empty line, because start then equals the size and the loop ends.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        // A tail without its line end is marked, so it can't pass for a whole line in a
        // comparison: "a,b" becomes "a,b<no CR LF>".
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no CR LF>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    // Empty text gives no lines, and begin() + 1 would then lie past the end.
    if (lines.size() > 1) {
        std::sort(lines.begin() + 1, lines.end());
    }
    return lines;
}

// Names directly in dir that begin with "~td-", in whatever order the directory yields them.
// Callers only test for emptiness or print the list. The cache file ~cache2.ini doesn't match and
// so never counts as a work file.
std::vector<std::string> workFiles(const fs::path& dir)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 can match only at the very start of the name.
        if (name.rfind("~td-", 0) == 0) {
            found.push_back(name);
        }
    }
    return found;
}

// Seven column names and six commas; the tests of cut-short batches count the same six commas in
// each result line.
constexpr const char* kHeader =
    "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count";

// Base of the tests here: a directory of its own for each test, and the exact bytes of the
// settings file, kept to prove afterwards that a run left them alone. A test calls writeSettings
// before the run and expectSettingsUntouchedAndNoWorkFiles after it.
class ProgramTest : public ::testing::Test
{
protected:
    // A derived fixture that sets up more calls this first and then asks IsSkipped(), since a skip
    // here doesn't end the derived SetUp.
    void SetUp() override { TANDRIL_SKIP_WITHOUT_TANDRIL(); }

    // A settings file naming the server, with short timeouts so that misses end quickly.
    void writeSettings(const std::string& server)
    {
        // The text is kept as well as written; a second call replaces both, and later checks
        // compare with the newest text.
        m_settings = "[general]\r\nname_servers=" + server
                     + "\r\nlookup_timeout_ms=500\r\nlookup_tries=1\r\n";
        dir.write("tandril.ini", m_settings);
    }

    // Needs an earlier writeSettings: without one m_settings is empty and the comparison has
    // nothing real to hold the file against.
    void expectSettingsUntouchedAndNoWorkFiles()
    {
        EXPECT_EQ(dir.read("tandril.ini"), m_settings);
        EXPECT_TRUE(workFiles(dir.path()).empty())
            << ::testing::PrintToString(workFiles(dir.path()));
    }

    TempDir dir;

private:
    std::string m_settings;
};

class DnsmasqProgramTest : public ProgramTest
{
protected:
    void SetUp() override
    {
        ProgramTest::SetUp();
        // Skipping in the base only returns from the base's SetUp; without this check the server
        // would be started for a test that is already skipped.
        if (IsSkipped()) {
            return;
        }
        TANDRIL_SKIP_WITHOUT_DNSMASQ();
        m_dns = std::make_unique<DnsmasqServer>("10.1.2.3 alpha.test\n10.1.2.4 beta.test\n");
        // The settings are written only once the server has started; a failed start ends SetUp
        // here and fails the test.
        ASSERT_TRUE(m_dns->start());
        writeSettings(m_dns->address());
    }

    // A pointer because the server is built only after the skip checks; it stays null in a skipped
    // test.
    std::unique_ptr<DnsmasqServer> m_dns;
};

TEST_F(DnsmasqProgramTest, ReverseBatchWritesOneLinePerAddress)
{
    dir.write("access.log", "10.1.2.3 - - GET /a\n10.1.2.4 - - GET /b\n10.1.2.3 - - GET /c\n"
                            "10.1.2.9 - - GET /d\n");
    const ProgramRun run = runProgram(
        dir.path(), {"/revbatch", "/revbatchinfile=access.log", "/revbatchoutfile=Names.txt"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.errors.find("RUNNING"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("DONE - Checked:"), std::string::npos) << run.errors;
    const auto lines = linesOf(dir.read("Names.txt"));
    ASSERT_EQ(lines.size(), 4u) << run.errors;
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(lines[1], "0a010203,10.1.2.3,alpha.test,test.alpha,alpha.test,OK,2");
    EXPECT_EQ(lines[2], "0a010204,10.1.2.4,beta.test,test.beta,beta.test,OK,1");
    // Only the address fields are pinned for the address without a host entry. It is the last line
    // because linesOf sorts and 0a010209 comes after the other two.
    EXPECT_EQ(lines[3].rfind("0a010209,10.1.2.9,", 0), 0u) << lines[3];
    expectSettingsUntouchedAndNoWorkFiles();
}

// Three input lines with alpha.test repeated give two result lines; the repeat shows only as the
// count 2.
TEST_F(DnsmasqProgramTest, ForwardBatchWritesOneLinePerName)
{
    dir.write("hosts.txt", "alpha.test\nbeta.test\nalpha.test\n");
    const ProgramRun run = runProgram(
        dir.path(), {"/fwdbatch", "/fwdbatchinfile=hosts.txt", "/fwdbatchoutfile=addresses.txt"});
    EXPECT_EQ(run.status, 0) << run.errors;
    const auto lines = linesOf(dir.read("addresses.txt"));
    ASSERT_EQ(lines.size(), 3u) << run.errors;
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(lines[1], "0a010203,10.1.2.3,alpha.test,test.alpha,alpha.test,OK,2");
    EXPECT_EQ(lines[2], "0a010204,10.1.2.4,beta.test,test.beta,beta.test,OK,1");
    expectSettingsUntouchedAndNoWorkFiles();
}

TEST_F(DnsmasqProgramTest, ProbeLogsEveryAddressOfTheRange)
{
    // The end address itself is not probed.
    const ProgramRun run =
        runProgram(dir.path(), {"/probe", "/probestartaddr=10.1.2.2", "/probeendaddr=10.1.2.5",
                                "/probenetlog=net.log"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_NE(run.errors.find("DONE - Checked:"), std::string::npos) << run.errors;
    const auto lines = linesOf(dir.read("net.log"));
    ASSERT_EQ(lines.size(), 4u) << run.errors;
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(lines[1].rfind("0a010202,10.1.2.2,", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "0a010203,10.1.2.3,alpha.test,test.alpha,alpha.test,OK,1");
    EXPECT_EQ(lines[3], "0a010204,10.1.2.4,beta.test,test.beta,beta.test,OK,1");
    expectSettingsUntouchedAndNoWorkFiles();
}

// No DNS answer matters here: the run has to fail on opening its input, with exit status 1 and the
// file named in the message.
TEST_F(ProgramTest, AMissingInputFileShowsTheBoxAndFails)
{
    writeSettings("127.0.0.1:1");
    const ProgramRun run =
        runProgram(dir.path(), {"/revbatch", "/revbatchinfile=absent.log", "/revbatchoutfile=o"});
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("Can't open: Cannot open file: "), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("absent.log"), std::string::npos) << run.errors;
    expectSettingsUntouchedAndNoWorkFiles();
}

// A good tandril.ini lies in the directory while /inifile names a file that isn't there. The run
// must fail and not fall back to the good one, and must create no output.
TEST_F(ProgramTest, AnUnreadableSettingsFileStopsTheRun)
{
    writeSettings("127.0.0.1:1");
    dir.write("in.txt", "10.0.0.1\n");
    const ProgramRun run =
        runProgram(dir.path(), {"/inifile=nothing.ini", "/revbatch", "/revbatchinfile=in.txt",
                                "/revbatchoutfile=o.txt"});
    EXPECT_EQ(run.status, 1) << run.errors;
    EXPECT_NE(run.errors.find("Cannot open file: " + dir.file("nothing.ini")), std::string::npos)
        << run.errors;
    EXPECT_FALSE(fs::exists(dir.path() / "o.txt"));
    expectSettingsUntouchedAndNoWorkFiles();
}

// No settings are written, so the shared check doesn't fit; the test looks instead for the absence
// of tandril.ini and of work files. The status 255 sets this failure apart from the 1 and 2 of the
// others.
TEST_F(ProgramTest, AReadOnlyWorkingDirectoryCannotSetUpTheWorkFiles)
{
    ::chmod(dir.path().c_str(), 0755); // reachable for an unprivileged user too
    dir.write("in.txt", "10.0.0.1\n");
    const ProgramRun run = runProgram(dir.path(), {"/revbatch", "/revbatchinfile=in.txt"},
                                      Confinement::ReadOnlyDirectory);
    EXPECT_EQ(run.status, 255) << run.errors;
    EXPECT_NE(run.errors.find("Fatal Error: Cannot Set Up Temp Files"), std::string::npos)
        << run.errors;
    EXPECT_FALSE(fs::exists(dir.path() / "tandril.ini"));
    EXPECT_TRUE(workFiles(dir.path()).empty());
}

// Without arguments the program wants its window. The message must name the missing display and
// point to /revbatch, and the directory must stay empty, so no settings file is left behind
// either.
TEST_F(ProgramTest, TheWindowWithoutADisplayExitsWithStatusTwo)
{
    const ProgramRun run = runProgram(dir.path(), {});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.errors.find("display"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("/revbatch"), std::string::npos) << run.errors;
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Both only print and exit: the empty directory shows that neither creates a settings or cache
// file.
TEST_F(ProgramTest, VersionAndHelp)
{
    const ProgramRun version = runProgram(dir.path(), {"--version"});
    EXPECT_EQ(version.status, 0);
    const ProgramRun help = runProgram(dir.path(), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Every argument is checked before anything runs: a usage error exits 2 with its reason,
// creates no file and leaves the settings alone.
TEST_F(ProgramTest, UsageErrorsExitTwoBeforeAnythingRuns)
{
    // Each row pairs arguments with the first line expected on stderr. In the probe row the end
    // lies 20 below the start, and walking upward through the 32-bit wrap takes 4294967296 - 20 =
    // 4294967276 addresses.
    const struct
    {
        std::vector<std::string> args;
        std::string reason;
    } rows[] = {
        {{"/revbatchinfle=x"},
         "tandril: unknown option '/revbatchinfle=x' (did you mean /revbatchinfile?)"                                                     },
        {{"/revbatch", "/revbatchinfile", "in.txt", "/revbatchoutfle=o"},
         "tandril: unknown option '/revbatchoutfle=o' (did you mean /revbatchoutfile?)"                                                   },
        {{"--revbatch"},                                                  "tandril: unknown option '--revbatch' (did you mean /revbatch?)"},
        {{"-V"},                                                          "tandril: unknown option '-V' (did you mean --version?)"        },
        {{"--headless", "-V"},                                            "tandril: unknown option '-V' (did you mean --version?)"        },
        {{"reverse", "--servers=x"},                                      "tandril: --servers: 'x' is not an address[:port]"              },
        {{"probe", "127.0.0.20", "127.0.0.0"},
         "tandril: the probe from 127.0.0.20 to 127.0.0.0 would pass 255.255.255.255 and walk "
         "4294967276 addresses; the end (itself not probed) must lie above the start"                                                     },
    };
    // Written once for all rows: they share the directory, so a file created or changed by one row
    // also fails those after it.
    writeSettings("127.0.0.1:1");
    dir.write("in.txt", "10.0.0.1\n");
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ProgramRun run = runProgram(dir.path(), row.args);
        EXPECT_EQ(run.status, 2);
        // The whole of stderr is compared, so any further message, such as a sign that a run
        // began, fails the row.
        EXPECT_EQ(run.errors, row.reason + "\nTry 'tandril --help' for more information.\n");
        EXPECT_FALSE(fs::exists(dir.path() / "rev-out.txt"));
        EXPECT_FALSE(fs::exists(dir.path() / "~cache2.ini"));
        expectSettingsUntouchedAndNoWorkFiles();
    }
}

// Both messages must open stderr in this order, which is why rfind is tied to position 0; the
// complaint about the display may come anywhere after them.
TEST_F(ProgramTest, WordsThatAreNoOptionsAreNamedOnStderr)
{
    const ProgramRun run = runProgram(dir.path(), {"access.log"});
    EXPECT_EQ(run.status, 2); // no mode and no display: the window cannot open
    EXPECT_EQ(run.errors.rfind("tandril: 'access.log' is not an option and is ignored\n"
                               "tandril: no mode option (/revbatch, /fwdbatch or /probe): nothing "
                               "runs unattended\n",
                               0),
              0u)
        << run.errors;
    EXPECT_NE(run.errors.find("display"), std::string::npos) << run.errors;
}

// A batch of several hundred addresses answered slowly, stopped by a signal once the server
// has seen a few dozen queries.
class InterruptedProgramTest : public ProgramTest
{
protected:
    // A complete run would write 401 lines, header included; the tests tell a cut-short batch from
    // a full one by that number.
    static constexpr int kItems = 400;

    // Sets up the server, settings and log, then runs the batch and sends the signals once 60
    // queries have arrived. The 400 addresses all differ, so at that point most of the batch is
    // still to come.
    ProgramRun interruptedRun(int signo, int signals, const Launch& launch = {})
    {
        std::string log;
        for (int i = 0; i < kItems; ++i) {
            const std::string address =
                "10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
            const std::string name = "h" + std::to_string(i) + ".test";
            m_dns.addPtr(address, name);
            // The A record leads back to the same address, so a check of the found name by forward
            // lookup agrees.
            m_dns.addA(name, {address});
            log += "GET " + address + " 200\n";
        }
        m_dns.setDelay(std::chrono::milliseconds(300));
        writeSettings(m_dns.address());
        dir.write("big.log", log);
        return runProgram(
            dir.path(), {"/revbatch", "/revbatchinfile=big.log", "/revbatchoutfile=out.txt"},
            Confinement::None, [&] { return m_dns.queryCount() >= 60; }, signo, signals, launch);
    }

    // What an orderly cancel must leave: its messages in stderr, a summary with a count above
    // zero, whole output lines but fewer than a full run, untouched settings and no work files.
    void expectDrainedRun(const ProgramRun& run)
    {
        EXPECT_NE(run.errors.find("CANCELING"), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("DONE - Checked:"), std::string::npos) << run.errors;
        // The summary counts the items finished before the cancel, of all the run had.
        const std::size_t summary = run.errors.find("tandril: cancelled after ");
        // The substr below would throw if the summary were missing, so the helper stops here.
        ASSERT_NE(summary, std::string::npos) << run.errors;
        const std::string line =
            run.errors.substr(summary, run.errors.find('\n', summary) - summary);
        EXPECT_NE(line.find(" of " + std::to_string(kItems) + " items: "), std::string::npos)
            << line;
        EXPECT_EQ(line.find("tandril: cancelled after 0 of"), std::string::npos) << line;
        const std::string out = dir.read("out.txt");
        // With fewer than two bytes size() - 2 would wrap round and substr would throw.
        ASSERT_GE(out.size(), 2u);
        // Checked on the raw text, because linesOf sorts and a broken last line needn't stay last.
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
        const auto lines = linesOf(out);
        EXPECT_EQ(lines[0], kHeader);
        EXPECT_LT(lines.size(), static_cast<std::size_t>(kItems) + 1) << "not cut short";
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 6) << lines[i];
        }
        expectSettingsUntouchedAndNoWorkFiles();
    }

    FixtureDnsServer m_dns;
};

// 130 is 128 + 2, the number of SIGINT.
TEST_F(InterruptedProgramTest, SigintDrainsTheBatchKeepsWholeLinesAndExits130)
{
    const ProgramRun run = interruptedRun(SIGINT, 1);
    EXPECT_EQ(run.status, 130) << run.errors;
    expectDrainedRun(run);
}

// 143 is 128 + 15, the number of SIGTERM.
TEST_F(InterruptedProgramTest, SigtermDrainsTheBatchAndExits143)
{
    const ProgramRun run = interruptedRun(SIGTERM, 1);
    EXPECT_EQ(run.status, 143) << run.errors;
    expectDrainedRun(run);
}

// A closed terminal stops the run as SIGTERM does. A signal ignored when the program started
// stays ignored: SIGHUP under nohup, SIGINT in a script's background job.
TEST_F(InterruptedProgramTest, SighupDrainsTheBatchAsSigtermDoes)
{
    // SIGHUP is signal 1, so a program killed by it would show 129; 143 proves that it was caught
    // and handled like SIGTERM.
    const ProgramRun run = interruptedRun(SIGHUP, 1);
    EXPECT_EQ(run.status, 143) << run.errors;
    expectDrainedRun(run);
}

// An ignored signal stays ignored across exec, which is how nohup works. SIGINT is sent in
// mid-batch as in the other tests, yet the run must finish with status 0 and all 401 lines.
TEST_F(InterruptedProgramTest, ASignalIgnoredAtStartStaysIgnored)
{
    Launch background;
    background.ignoredSignals = {SIGHUP, SIGINT};
    const ProgramRun run = interruptedRun(SIGINT, 1, background);
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors.find("CANCELING"), std::string::npos) << run.errors;
    EXPECT_EQ(linesOf(dir.read("out.txt")).size(), static_cast<std::size_t>(kItems) + 1);
    expectSettingsUntouchedAndNoWorkFiles();
}

// The second signal follows 100 ms after the first, while answers take 300 ms, so the drain is
// still waiting. The status is 130 as with one signal; the missing DONE line is what shows that
// the drain was cut off.
TEST_F(InterruptedProgramTest, ASecondSignalEndsAtOnceWithoutWorkFiles)
{
    const ProgramRun run = interruptedRun(SIGINT, 2);
    EXPECT_EQ(run.status, 130) << run.errors;
    EXPECT_EQ(run.errors.find("DONE - Checked:"), std::string::npos) << run.errors;
    EXPECT_TRUE(workFiles(dir.path()).empty());
}

// More lookups in flight than the default, from the settings file: every item answered and
// confirmed, each line once; a cancel counts and drains every lookup still in flight.
class InFlightProgramTest : public ProgramTest
{
protected:
    std::string addressOf(int i) const
    {
        return "10.10." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    }
    // inFlight 0: no lookups_in_flight in the settings file.
    void serve(int items, std::chrono::milliseconds delay, int inFlight)
    {
        std::string log;
        for (int i = 0; i < items; ++i) {
            const std::string name = "f" + std::to_string(i) + ".test";
            m_dns.addPtr(addressOf(i), name);
            m_dns.addA(name, {addressOf(i)});
            log += "GET " + addressOf(i) + " 200\n";
        }
        // Delay, records and log must all be in place before the program starts, so serve comes
        // before runProgram.
        m_dns.setDelay(delay);
        dir.write("big.log", log);
        // More patient than writeSettings, with 2000 ms and three tries: the delays used here, up
        // to 1500 ms, stay below one timeout, so a slow answer still counts.
        m_settings = "[general]\r\nname_servers=" + m_dns.address()
                     + "\r\nlookup_timeout_ms=2000\r\nlookup_tries=3\r\n"
                     + (inFlight > 0 ? "lookups_in_flight=" + std::to_string(inFlight) + "\r\n"
                                     : std::string())
                     + "[OPTION01]\r\nverify_result_validity=1\r\n";
        dir.write("tandril.ini", m_settings);
    }

    FixtureDnsServer m_dns;
    // Separate from the private member of the same name in ProgramTest, which stays empty here.
    // These tests therefore compare the file themselves and don't use
    // expectSettingsUntouchedAndNoWorkFiles.
    std::string m_settings;
};

// 1500 items with 1000 allowed at once, so the limit can be filled and refilled. Expected and
// written lines are compared as sorted lists, since completion order is open.
TEST_F(InFlightProgramTest, EveryItemIsAnsweredWithAThousandInFlight)
{
    constexpr int kItems = 1500;
    serve(kItems, std::chrono::milliseconds(50), 1000);
    const ProgramRun run = runProgram(
        dir.path(), {"/revbatch", "/revbatchinfile=big.log", "/revbatchoutfile=out.txt"});
    EXPECT_EQ(run.status, 0) << run.errors;
    const auto lines = linesOf(dir.read("out.txt"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kItems) + 1) << run.errors;
    std::vector<std::string> expected;
    for (int i = 0; i < kItems; ++i) {
        const std::string name = "f" + std::to_string(i) + ".test";
        char hex[9];
        std::snprintf(hex, sizeof hex, "0a0a%02x%02x", i / 250, i % 250 + 1);
        expected.push_back(std::string(hex) + "," + addressOf(i) + "," + name + ",test.f"
                           + std::to_string(i) + "," + name + ",OK,1");
    }
    std::vector<std::string> got(lines.begin() + 1, lines.end());
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    std::vector<std::string> missing;
    // set_difference needs both ranges sorted, and it respects repeats: a line written twice
    // leaves one copy among the unexpected.
    std::set_difference(expected.begin(), expected.end(), got.begin(), got.end(),
                        std::back_inserter(missing));
    std::vector<std::string> unexpected;
    std::set_difference(got.begin(), got.end(), expected.begin(), expected.end(),
                        std::back_inserter(unexpected));
    // At most five lines are shown. The min also keeps resize from growing a shorter list with
    // empty strings, which would make an empty list look like a failure.
    missing.resize(std::min<std::size_t>(missing.size(), 5));
    unexpected.resize(std::min<std::size_t>(unexpected.size(), 5));
    EXPECT_TRUE(missing.empty() && unexpected.empty())
        << "missing " << ::testing::PrintToString(missing) << "\nunexpected "
        << ::testing::PrintToString(unexpected);
    EXPECT_EQ(dir.read("tandril.ini"), m_settings);
}

// Here the number comes from --in-flight, over the settings file that has none.
TEST_F(InFlightProgramTest, ACancelCountsAndDrainsEveryLookupInFlight)
{
    // The signal is sent at 300 queries, below the 400 allowed in flight. With answers held for
    // 1500 ms, most of those lookups are still open when the cancel arrives.
    constexpr int kItems = 600;
    serve(kItems, std::chrono::milliseconds(1500), 0);
    const ProgramRun run = runProgram(
        dir.path(), {"reverse", "--in-flight=400", "-o", "out.txt", "big.log"}, Confinement::None,
        [&] { return m_dns.queryCount() >= 300; }, SIGINT, 1);
    EXPECT_EQ(run.status, 130) << run.errors;
    // The count shown is of the lookups in flight when the cancel came: far more than 25.
    const std::size_t at = run.errors.find("CANCELING: ");
    ASSERT_NE(at, std::string::npos) << run.errors;
    // 11 is the length of "CANCELING: ", so atoi starts at the number and stops at the first
    // character that is no digit. Without a number it returns 0, which fails the check.
    EXPECT_GT(std::atoi(run.errors.c_str() + at + 11), 100) << run.errors;
    EXPECT_NE(run.errors.find("DONE - Checked:"), std::string::npos) << run.errors;
    const std::string out = dir.read("out.txt");
    const auto lines = linesOf(out);
    EXPECT_LT(lines.size(), static_cast<std::size_t>(kItems) + 1) << "not cut short";
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 6) << lines[i];
    }
    EXPECT_TRUE(workFiles(dir.path()).empty());
}

// Named servers that are no address: the box, then the entry that is wrong, whether the
// settings are the program's own or those of /inifile.
TEST_F(ProgramTest, ANameServiceThatCannotStartFailsTheRun)
{
    // The first entry is a proper address: one bad entry in the list is enough to fail the run.
    writeSettings("127.0.0.1:53, not-an-address");
    dir.write("in.txt", "10.0.0.1\n");
    const ProgramRun run =
        runProgram(dir.path(), {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=o.txt"});
    EXPECT_EQ(run.status, 1) << run.errors;
    // Shared by both runs; the file name in front of it shows which settings file is blamed.
    const std::string reason = ": name_servers: 'not-an-address' is not an address[:port]\n";
    EXPECT_NE(run.errors.find("Could not load Windows Sockets DLL.\ntandril: "), std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("tandril.ini" + reason), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(dir.path() / "o.txt"));
    expectSettingsUntouchedAndNoWorkFiles();

    // The bad settings move to other.ini and tandril.ini becomes good, so the second failure can
    // only come from the file named by /inifile.
    dir.write("other.ini", dir.read("tandril.ini"));
    writeSettings("127.0.0.1:53");
    const ProgramRun other =
        runProgram(dir.path(), {"/revbatch", "/inifile=other.ini", "/revbatchinfile=in.txt",
                                "/revbatchoutfile=o.txt"});
    EXPECT_EQ(other.status, 1) << other.errors;
    EXPECT_NE(other.errors.find("other.ini" + reason), std::string::npos) << other.errors;
    EXPECT_FALSE(fs::exists(dir.path() / "o.txt"));
}

} // namespace
} // namespace tandril::test
