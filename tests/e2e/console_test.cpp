// The command line as a user at a terminal meets it, on the built program against the fixture
// DNS server on loopback: the summary line and the exit statuses of honest outcomes, errors
// with their reasons, the conventional form against the slash form's output, pipes and line
// ends, quiet runs, and wrapping probe ranges.
#include "tests/e2e/console_run.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tandril::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader =
    "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count";
// Stands as the second and last line of stderr when a command line is refused with exit status 2.
constexpr const char* kTryHelp = "Try 'tandril --help' for more information.";

// Builds the settings text of a run. An empty server leaves name_servers out, for runs that must
// get it from the command line. The short timeout and the single try keep a dropped query from
// holding up the test. The extra text comes last, so a bare key such as line_end_lf=1 still
// belongs to [general], while text that opens with [OPTION01] starts a section of its own.
std::string generalSection(const std::string& server, const std::string& extra = {})
{
    std::string text = "[general]\r\n";
    if (!server.empty()) {
        text += "name_servers=" + server + "\r\n";
    }
    return text + "lookup_timeout_ms=200\r\nlookup_tries=1\r\n" + extra;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// One address of each outcome: OK, confirmed to another address, no such name, no answer,
// refused, and an address no lookup can be made for.
class ConsoleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        dns.addPtr("10.3.0.1", "ok.test");
        dns.addA("ok.test", {"10.3.0.1"});
        dns.addPtr("10.3.0.2", "other.test");
        dns.addA("other.test", {"10.3.0.9"});
        // Behaviours are set by the name that is asked for, here the reverse name of the address.
        // Drop makes the query run into its timeout, while Refused sends back an answer at once;
        // the summary counts the two apart.
        dns.setBehaviour(FixtureDnsServer::reverseName("10.3.0.4"),
                         FixtureDnsServer::Behaviour::Drop);
        dns.setBehaviour(FixtureDnsServer::reverseName("10.3.0.5"),
                         FixtureDnsServer::Behaviour::Refused);
        // Has no reverse record of its own; it serves the forward lookups.
        dns.addA("fwd.test", {"10.3.0.1"});
    }

    // Writes tandril.ini, pointing at the fixture server, into the given directory, or into the
    // test's own when none is given. A test must call this before a run that relies on the default
    // settings file.
    void settings(const std::string& extra = {}, const TempDir* where = nullptr)
    {
        (where != nullptr ? *where : dir)
            .write("tandril.ini", generalSection(dns.address(), extra));
    }

    static constexpr const char* kMixed = "GET 10.3.0.1 a\n10.3.0.2 b\n10.3.0.3 c\n10.3.0.4 d\n"
                                          "10.3.0.5 e\n255.255.255.255 f\n10.3.0.1 g\n";

    // The test framework builds a new fixture object for each test, so the server's records and
    // query count, the directory and any cache file in it start fresh.
    FixtureDnsServer dns;
    TempDir dir;
};

// ---- honest outcomes ---------------------------------------------------------------------

TEST_F(ConsoleTest, AMixedRunCountsEachItemOnceByItsOutcome)
{
    settings();
    dir.write("in.txt", kMixed);
    const ConsoleRun run =
        runTandril(dir.path(), {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=o.txt"});
    // An item without an answer does not fail the run as long as the server answered others, so
    // the status is 0 and not 3.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lastLines(run.err, 1),
              std::vector<std::string>{"tandril: 6 items: 1 OK, 1 not confirmed, 1 not found, 1 "
                                       "no answer, 1 refused, 1 bad format; 0 from cache"})
        << run.err;
    EXPECT_FALSE(contains(run.err, "no name server answered")) << run.err;
    // The results went to the named file, so nothing may appear on standard output.
    EXPECT_TRUE(run.out.empty()) << run.out;
}

TEST_F(ConsoleTest, AnswersFromTheCacheAreCountedOnTheSecondRun)
{
    // Turns verification off, the same setting that --no-verify is compared with further down.
    settings("[OPTION01]\r\nverify_result_validity=0\r\n");
    dir.write("in.txt", "10.3.0.1\n10.3.0.3\n");
    // Both runs use the same arguments and the same directory, so the second finds the cache the
    // first left behind.
    const std::vector<std::string> args = {"/revbatch", "/revbatchinfile=in.txt",
                                           "/revbatchoutfile=o.txt"};
    const ConsoleRun first = runTandril(dir.path(), args);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(lastLines(first.err, 1),
              std::vector<std::string>{"tandril: 2 items: 1 OK, 0 not confirmed, 1 not found, 0 "
                                       "no answer, 0 refused, 0 bad format; 0 from cache"})
        << first.err;
    const ConsoleRun second = runTandril(dir.path(), args);
    EXPECT_EQ(second.status, 0) << second.err;
    // The outcome counts must match the first run's; only the last figure moves, from 0 to 1,
    // since one of the two items no longer needs the server.
    EXPECT_EQ(lastLines(second.err, 1),
              std::vector<std::string>{"tandril: 2 items: 1 OK, 0 not confirmed, 1 not found, 0 "
                                       "no answer, 0 refused, 0 bad format; 1 from cache"})
        << second.err;
}

// A server that never answers and a port where nothing listens (refused at once) end alike:
// every query without an answer, the servers named, exit 3.
TEST_F(ConsoleTest, NoServerAnsweringExitsThreeNamingTheServers)
{
    // A second server is needed here, because the fixture's own one answers some of the addresses.
    FixtureDnsServer silent;
    silent.setDefaultBehaviour(FixtureDnsServer::Behaviour::Drop);
    // SOCK_DGRAM asks for a free UDP port, the transport the queries use.
    const std::string closedPort = "127.0.0.1:" + std::to_string(pickFreeLoopbackPort(SOCK_DGRAM));
    for (const std::string& server : {silent.address(), closedPort}) {
        SCOPED_TRACE(server);
        // Each server gets a new directory, so its settings, input and output have nothing to do
        // with those of the other.
        TempDir here;
        here.write("tandril.ini", generalSection(server));
        here.write("in.txt", "10.3.0.1\n10.3.0.2\n");
        // The plain run uses the slash form and the quiet one the conventional form, so the exit
        // status and the message are checked in both.
        for (const bool quiet : {false, true}) {
            std::vector<std::string> args = {"/revbatch", "/revbatchinfile=in.txt",
                                             "/revbatchoutfile=o.txt"};
            if (quiet) {
                args = {"reverse", "-q", "-o", "o.txt", "in.txt"};
            }
            const ConsoleRun run = runTandril(here.path(), args);
            // Status 3 is kept apart from 1, a file that failed, and 2, a command line that was
            // refused.
            EXPECT_EQ(run.status, 3) << run.err;
            const std::string noAnswer = "tandril: no name server answered (" + server + ")";
            if (quiet) {
                // The whole of stderr is compared: quiet drops the progress and the summary but
                // not the reason for the failing status.
                EXPECT_EQ(run.err, noAnswer + "\n");
            } else {
                EXPECT_EQ(lastLines(run.err, 2),
                          (std::vector<std::string>{"tandril: 2 items: 0 OK, 0 not confirmed, 0 "
                                                    "not found, 2 no answer, 0 refused, 0 bad "
                                                    "format; 0 from cache",
                                                    noAnswer}))
                    << run.err;
            }
        }
    }
}

// The README's quick start: the hosts file answers one address, the named server refuses at
// once. Answers from the hosts file are no server's, so the run still says none answered.
TEST_F(ConsoleTest, TheQuickStartSaysThatNoServerAnswered)
{
    // The samples are read from the source tree by full path, while the run works in the temporary
    // directory, so its output and work files do not end up among the samples.
    const fs::path samples = fs::path(TANDRIL_SOURCE_DIR) / "docs" / "samples";
    const ConsoleRun run =
        runTandril(dir.path(), {"/revbatch", "/inifile=" + (samples / "quickstart.ini").string(),
                                "/revbatchinfile=" + (samples / "access.log").string(),
                                "/revbatchoutfile=rev-out.txt", "--headless"});
    // One item is OK and the status is still 3: the answer from the hosts file does not count as a
    // server's answer, and the other four got none.
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(lastLines(run.err, 2),
              (std::vector<std::string>{"tandril: 5 items: 1 OK, 0 not confirmed, 0 not found, 4 "
                                        "no answer, 0 refused, 0 bad format; 0 from cache",
                                        "tandril: no name server answered (127.0.0.1:1)"}));
}

TEST_F(ConsoleTest, QuietLeavesOnlyErrors)
{
    settings();
    dir.write("in.txt", kMixed);
    const ConsoleRun run = runTandril(dir.path(), {"reverse", "-q", "-o", "o.txt", "in.txt"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Quiet concerns stderr only. The output still has its seven lines, the header and six more
    // for the six different addresses.
    EXPECT_EQ(splitLines(dir.read("o.txt"), "\r\n").size(), 7u);

    const ConsoleRun missing = runTandril(dir.path(), {"reverse", "--quiet", "absent.txt"});
    EXPECT_EQ(missing.status, 1);
    // The full text is compared: with --quiet a missing input still brings both the general
    // message and the line with the system's reason.
    EXPECT_EQ(missing.err, "Can't open: Cannot open file: absent.txt\ntandril: absent.txt: No "
                           "such file or directory\n");
}

// --report-memory ends a terminal run, in either form, with the bytes the cache index holds
// (a cache that took answers holds some); -q keeps stderr to errors; the output keeps its
// lines.
TEST_F(ConsoleTest, ReportMemoryEndsTheRunWithTheCacheIndexBytes)
{
    settings();
    dir.write("in.txt", kMixed);
    // The run without the option serves twice: it shows that nothing is reported unasked, and its
    // file is the reference for the outputs below.
    const ConsoleRun plain = runTandril(dir.path(), {"reverse", "-o", "plain.txt", "in.txt"});
    EXPECT_FALSE(contains(plain.err, "cache index")) << plain.err;
    const struct
    {
        std::vector<std::string> args;
        // False for the quiet row, where the report is dropped although it was asked for.
        bool reported;
    } rows[] = {
        {{"reverse", "--report-memory", "-o", "o.txt", "in.txt"},       true },
        {{"--headless", "--report-memory", "/revbatch", "/revbatchinfile=in.txt",
          "/revbatchoutfile=o.txt"},
         true                                                                },
        {{"reverse", "-q", "--report-memory", "-o", "o.txt", "in.txt"}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ConsoleRun run = runTandril(dir.path(), row.args);
        EXPECT_EQ(run.status, 0) << run.err;
        // The same lines after the header; their order follows the answers'.
        EXPECT_EQ(splitLines(dir.read("o.txt"), "\r\n", 1),
                  splitLines(dir.read("plain.txt"), "\r\n", 1));
        const std::string lead = "tandril: cache index ";
        const std::size_t at = run.err.find(lead);
        // In the quiet row stderr must be empty, so there is no figure to take apart and the rest
        // of the loop is skipped.
        if (!row.reported) {
            EXPECT_EQ(run.err, "");
            continue;
        }
        // These two are ASSERTs because the positions are used in the substr below, which would
        // make no sense with npos.
        ASSERT_NE(at, std::string::npos) << run.err;
        const std::size_t end = run.err.find(" bytes\n", at);
        ASSERT_NE(end, std::string::npos) << run.err;
        // Cuts out what lies between the lead and " bytes". The next checks make sure it is digits
        // only before stoll reads it, since stoll would also take a sign or stop quietly at
        // trailing text.
        const std::string digits = run.err.substr(at + lead.size(), end - at - lead.size());
        ASSERT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
        EXPECT_GT(std::stoll(digits), 0);
        // The last line, after the summary.
        EXPECT_EQ(end + 7, run.err.size()) << run.err;
    }
}

// ---- errors say why ------------------------------------------------------------------------

TEST_F(ConsoleTest, FilesThatCannotBeUsedAreRefusedWithTheirReason)
{
    settings();
    dir.write("in.txt", "10.3.0.1\n");
    fs::create_directory(dir.path() / "folder");
    // The path is the one the message must show, in the form it was typed. Besides absent files
    // and folders, the rows try two outputs that exist and could be opened: the input file itself
    // and the settings file. Writing to either would destroy it, so they are refused by what they
    // are.
    const struct
    {
        std::vector<std::string> args;
        std::string path;
        std::string reason;
    } rows[] = {
        {{"/revbatch", "/revbatchinfile=absent.log", "/revbatchoutfile=o.txt"},
         "absent.log",                                                                           "No such file or directory"},
        {{"/revbatch", "/revbatchinfile=folder", "/revbatchoutfile=o.txt"},
         "folder",                                                                               "Is a directory"           },
        {{"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=in.txt"},
         "in.txt",                                                                               "is the input file"        },
        {{"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=nodir/o.txt"},
         "nodir/o.txt",                                                                          "No such file or directory"},
        {{"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=folder"},
         "folder",                                                                               "Is a directory"           },
        {{"/fwdbatch", "/fwdbatchinfile=in.txt", "/fwdbatchoutfile=tandril.ini"},
         "tandril.ini",                                                                          "is the program's own file"},
        {{"reverse", "-o", "nodir/o.txt", "in.txt"},                              "nodir/o.txt", "No such file or directory"},
        {{"probe", "-o", "nodir/n.log", "10.3.0.1", "10.3.0.3"},
         "nodir/n.log",                                                                          "No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ConsoleRun run = runTandril(dir.path(), row.args);
        EXPECT_EQ(run.status, 1);
        // The two lines are matched together, so the reason must directly follow the message about
        // the same file.
        EXPECT_TRUE(contains(run.err, "Can't open: Cannot open file: " + row.path
                                          + "\ntandril: " + row.path + ": " + row.reason + "\n"))
            << run.err;
        // The output is refused before the scan starts.
        EXPECT_FALSE(contains(run.err, "SCANNING")) << run.err;
        // Matters most in the row that names in.txt as its own output: opening it for writing
        // would have emptied it before it was read.
        EXPECT_EQ(dir.read("in.txt"), "10.3.0.1\n");
    }
    // Several rows name a usable o.txt next to an unusable input. None of them may leave an empty
    // output behind.
    EXPECT_FALSE(fs::exists(dir.path() / "o.txt"));
}

TEST_F(ConsoleTest, AnUnreadableInputSaysPermissionDenied)
{
    settings();
    // The directory is then opened to everyone, so that another user can enter it and create files
    // there; the mode 0 of this one file is what must stop the run.
    dir.write("secret.log", "10.3.0.1\n");
    ::chmod(dir.path().c_str(), 0777);
    ::chmod(dir.file("secret.log").c_str(), 0);
    ConsoleOptions asNobody;
    asNobody.user = 65534;
    // As root, access() succeeds whatever the mode, so the check is made only for other users; a
    // root run relies on the child's change of user instead. If an ordinary user can still read a
    // file of mode 0, the failure under test cannot be produced here.
    if (::geteuid() != 0 && ::access(dir.file("secret.log").c_str(), R_OK) == 0) {
        GTEST_SKIP() << "the file stays readable";
    }
    const ConsoleRun run =
        runTandril(dir.path(),
                   {"/revbatch", "/revbatchinfile=secret.log", "/revbatchoutfile=o.txt"}, asNobody);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "tandril: secret.log: Permission denied\n")) << run.err;
}

// A write that fails names its reason, for the batches and the probe alike.
TEST_F(ConsoleTest, AWriteToAFullDiskSaysNoSpaceLeft)
{
    settings();
    dir.write("in.txt", "10.3.0.1\n");
    // /dev/full can be opened, but writing to it fails with ENOSPC. So the check made on opening
    // passes, and the failure has to come back from the write, which is why the message says
    // "Can't write" and not "Can't open".
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"reverse", "-o",        "/dev/full", "in.txt"  },
             { "probe",     "-o", "/dev/full",  "10.3.0.1", "10.3.0.3"}
    }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ConsoleRun run = runTandril(dir.path(), args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "Can't write: Cannot write file: /dev/full\n"
                                      "tandril: /dev/full: No space left on device\n"))
            << run.err;
    }
}

TEST_F(ConsoleTest, EmptyValuesAndRefusedRangeTextsSayWhy)
{
    settings();
    dir.write("in.txt", "10.3.0.1\n");
    const struct
    {
        std::vector<std::string> args;
        std::string reason;
    } rows[] = {
        {{"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile="},
         "tandril: /revbatchoutfile: the file name is empty"},
        {{"/probe", "/probestartaddr=192.0.2.0/24", "/probeendaddr=192.0.3.0",
          "/probenetlog=n.log"},
         "tandril: /probestartaddr: '192.0.2.0/24' is a CIDR block; give the first address and the "
         "end address, or run tandril probe CIDR"           },
        {{"/probe", "/probestartaddr=10.3.0.1", "/probeendaddr=10.3.0.1234", "/probenetlog=n.log"},
         "tandril: /probeendaddr: '10.3.0.1234' is not an address: a group has more than three "
         "digits"                                           },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ConsoleRun run = runTandril(dir.path(), row.args);
        // A bad value in the slash form ends with 1, while the typos further down end with 2.
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, row.reason + "\n")) << run.err;
        // A refused probe must not have created its log.
        EXPECT_FALSE(fs::exists(dir.path() / "n.log"));
    }
}

// ---- typos ----------------------------------------------------------------------------------

TEST_F(ConsoleTest, ValuesInTheNextArgumentAndPathsWithBlanksRun)
{
    settings();
    fs::create_directory(dir.path() / "my logs");
    dir.write("my logs/access 1.log", "10.3.0.1\n");
    // The rows vary how a value is joined to its option: in the next argument, after a lone "=",
    // and with blanks around "=" inside one argument. Option names ignore case but values keep
    // theirs, so B.txt is the file to read. After a slash option "-" and "-x" are ordinary file
    // names, and a value that begins with a slash is still a value and not the next option.
    const struct
    {
        std::vector<std::string> args;
        std::string output;
    } rows[] = {
        {{"/revbatch", "/revbatchinfile", "my logs/access 1.log", "/revbatchoutfile", "=", "a.txt"},
         "a.txt"                                                                                            },
        {{"/REVBATCH", "/revbatchinfile=my logs/access 1.log", "/RevBatchOutFile=B.txt"},            "B.txt"},
        {{"/revbatchinfile = my logs/access 1.log", "/revbatchoutfile=-"},                           "-"    },
        {{"/revbatch", "/revbatchinfile", "/tmp/.." + dir.file("my logs/access 1.log"),
          "/revbatchoutfile", "-x"},
         "-x"                                                                                               },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ConsoleRun run = runTandril(dir.path(), row.args);
        EXPECT_EQ(run.status, 0) << run.err;
        // With a single input address the file must hold just the header and one line. An option
        // read wrongly would show as a missing file or as other content.
        EXPECT_EQ(
            splitLines(dir.read(row.output), "\r\n", 1),
            (std::vector<std::string>{kHeader, "0a030001,10.3.0.1,ok.test,test.ok,ok.test,OK,1"}));
    }
}

TEST_F(ConsoleTest, TyposAreRefusedBeforeAnythingRuns)
{
    settings();
    dir.write("in.txt", "10.3.0.1\n");
    // The rows go from misspelt names, where a near match is suggested, through forms that do not
    // mix, to values out of range or not in the list. The last row's options are each valid alone
    // and are refused only together.
    const struct
    {
        std::vector<std::string> args;
        std::string reason;
    } rows[] = {
        {{"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfle=o.txt"},
         "tandril: unknown option '/revbatchoutfle=o.txt' (did you mean /revbatchoutfile?)"                                     },
        {{"/revbatch", "-"},
         "tandril: unknown option '-' (standard input is read by tandril reverse|forward "
         "[OPTIONS] -)"                                                                                                         },
        {{"reverse", "--server=127.0.0.1", "in.txt"},
         "tandril: unknown option '--server=127.0.0.1' (did you mean --servers?)"                                               },
        {{"reverse", "/revbatchinfile=in.txt"},
         "tandril: reverse takes no slash options: '/revbatchinfile=in.txt' (use INPUT)"                                        },
        {{"reverse", "--tries=0", "in.txt"},                               "tandril: --tries: '0' is not a number from 1 to 100"},
        {{"reverse", "--qps=-1", "in.txt"},
         "tandril: --qps: '-1' is not a number from 0 to 1000000"                                                               },
        {{"forward", "--delimiter=semicolon"},
         "tandril: --delimiter: 'semicolon' is not comma, space or tab"                                                         },
        {{"reverse", "--format=json", "in.txt"},
         "tandril: --format: 'json' is not jsonl or delimited"                                                                  },
        {{"probe", "--format=jsonl", "--header", "10.3.0.0/30"},
         "tandril: --header: JSON lines have no header line"                                                                    },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ConsoleRun run = runTandril(dir.path(), row.args);
        EXPECT_EQ(run.status, 2);
        // Equality and not a search: the reason and the hint must be all that is printed, with no
        // progress or summary line around them.
        EXPECT_EQ(run.err, row.reason + "\n" + kTryHelp + "\n");
        EXPECT_FALSE(fs::exists(dir.path() / "o.txt"));
        // The absent cache file shows, beside the absent output, that the refusal came before the
        // run did any work.
        EXPECT_FALSE(fs::exists(dir.path() / "~cache2.ini"));
    }
}

TEST_F(ConsoleTest, TheWindowAskedForWithoutADisplayIsAUsageError)
{
    settings();
    dir.write("in.txt", "10.3.0.1\n");
    const ConsoleRun run = runTandril(dir.path(), {"reverse", "--window", "in.txt"});
    EXPECT_EQ(run.status, 2);
    // Only the one word is looked for, so the rest of the message may change without breaking this
    // test.
    EXPECT_TRUE(contains(run.err, "display")) << run.err;
    EXPECT_FALSE(fs::exists(dir.path() / "~cache2.ini"));
}

// ---- the conventional form beside the slash form -------------------------------------------

struct FormRow
{
    // Most rows name just the first three members and take the defaults of the others, so a longer
    // row shows where its case departs: no server in the settings, no header, or another line end.
    std::vector<std::string> options; // of the conventional form, before -o and INPUT
    std::string slashSettings;        // what the slash run's tandril.ini adds
    std::string conventionalSettings; // what the conventional run's tandril.ini adds
    bool conventionalServer = true;   // the conventional run's tandril.ini names the server
    bool dropHeader = false;          // the conventional output has no header line
    std::string lineEnd = "\r\n";     // of both outputs
};

TEST_F(ConsoleTest, EveryLongOptionGivesTheSlashFormsOutput)
{
    // A row sets the option against the setting it stands for. Either the slash run gets that
    // setting and the conventional run only the option, or the conventional settings say the
    // opposite and the option must win, as for --verify and --qps. The FORMAT numbers are places
    // in the full header, counted from 1: Hostname,DecimalAddress,Status is 3, 2, 6, and the zeros
    // leave the other places unused.
    const FormRow rows[] = {
        {{"--servers=" + dns.address()}, "",            "",                                              false},
        {{"--timeout=200", "--tries=1"},                              "",              ""                             },
        {{"--no-verify"},                              "[OPTION01]\r\nverify_result_validity=0\r\n",                             ""},
        {{"--verify"},                              "",                                "[OPTION01]\r\nverify_result_validity=0\r\n"                                                                          },
        {{"--include-invalid"},                              "",                       "[OPTION01]\r\ninclude_invalid_results=0\r\n"},
        {{"--only-found"},                              "[OPTION01]\r\nlist_only_found=1\r\n",                            ""                                            },
        {{"--fixed-length"},                              "[OPTION01]\r\nfixed_length_output=1\r\n",                          ""},
        {{"--fields=Hostname,DecimalAddress,Status"},
         "[OPTION01]\r\nFORMAT00=3\r\nFORMAT01=2\r\nFORMAT02=6\r\nFORMAT03=0\r\nFORMAT04=0\r\n"
         "FORMAT05=0\r\nFORMAT06=0\r\n", ""                                                                },
        {{"--delimiter=tab"},                              "[OPTION01]\r\nwhich_delimiter=2\r\n",                         ""},
        {{"--delimiter", "space"},                              "[OPTION01]\r\nwhich_delimiter=1\r\n",                    ""                                                           },
        {{"--lf"},                              "line_end_lf=1\r\n",                                    "",true, false, "\n"},
        {{"--header"},                          "",                                  ""                                                                                                     },
        {{"--no-header"},                   "",     "",                 true, true},
        {{"--cache-minutes=5"},                "cache_duration_minutes=5\r\n",         ""                                                 },
        {{"--no-cache"},                          "",                                       ""                                                                 },
        {{"--in-flight=2"},                            "",                                 ""                 },
        {{"--qps=1000"},                            "",   "queries_per_second=0\r\n"},
        {{"--qps=0"},                            "",         "queries_per_second=5000\r\n"                         },
        {{"-q"},    "",               ""                                                                                   },
        {{"--settings=other.ini"}, "[OPTION01]\r\nverify_result_validity=0\r\n",      ""                      },
        {{"--format=delimited"},                            "",                           "output_jsonl=1\r\n"},
    };
    for (const FormRow& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.options));
        // Two new directories for each row, so that neither run can take answers from the other's
        // cache and no row sees what an earlier one left.
        TempDir slashDir;
        TempDir conventionalDir;
        settings(row.slashSettings, &slashDir);
        // The row with --servers leaves the server out of this file, so its run can only match if
        // the option supplied it.
        conventionalDir.write("tandril.ini",
                              row.conventionalServer
                                  ? generalSection(dns.address(), row.conventionalSettings)
                                  : generalSection("", row.conventionalSettings));
        slashDir.write("in.txt", kMixed);
        conventionalDir.write("in.txt", kMixed);
        // Written for every row but named by the --settings row alone. It carries the slash run's
        // settings, so the outputs match there only if this file was read in place of tandril.ini.
        conventionalDir.write("other.ini", generalSection(dns.address(), row.slashSettings));

        const ConsoleRun slash = runTandril(
            slashDir.path(), {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=out.txt"});
        std::vector<std::string> args = {"reverse"};
        // The order of the arguments is the subcommand, the row's options, then the output and the
        // input.
        args.insert(args.end(), row.options.begin(), row.options.end());
        args.insert(args.end(), {"-o", "out.txt", "in.txt"});
        const ConsoleRun conventional = runTandril(conventionalDir.path(), args);
        // The two forms are compared with one another, so the exit status has to agree as well as
        // the output.
        EXPECT_EQ(conventional.status, slash.status) << conventional.err;

        // Sorting starts at index 1, which keeps the header in front; the lines after it may come
        // in any order, as the answers arrive.
        std::vector<std::string> expected = splitLines(slashDir.read("out.txt"), row.lineEnd, 1);
        if (row.dropHeader) {
            expected.erase(expected.begin());
        }
        // Without a header the first line is a result like the others, so sorting has to start at
        // 0. The expected lines were sorted before their header was erased and are already in that
        // order.
        EXPECT_EQ(splitLines(conventionalDir.read("out.txt"), row.lineEnd, row.dropHeader ? 0 : 1),
                  expected);
        // Two empty or nearly empty outputs would also be equal; this makes sure that there was
        // something to compare.
        EXPECT_GE(expected.size(), 4u);
        // The options never reach the saved settings.
        EXPECT_EQ(conventionalDir.read("tandril.ini"),
                  row.conventionalServer ? generalSection(dns.address(), row.conventionalSettings)
                                         : generalSection("", row.conventionalSettings));
        // For this option and for --no-cache equal output proves little, since the output is the
        // same without them. Their effect is looked for where it shows, on stderr and in the cache
        // file.
        if (row.options[0] == "-q") {
            EXPECT_EQ(conventional.err, "");
        }
        if (row.options[0] == "--no-cache") {
            EXPECT_FALSE(contains(conventionalDir.read("~cache2.ini"), "ok.test"));
        }
    }
}

TEST_F(ConsoleTest, ForwardAndProbeGiveTheSlashFormsOutput)
{
    const struct
    {
        std::vector<std::string> slash;
        std::vector<std::string> conventional;
    } rows[] = {
        {{"/fwdbatch", "/fwdbatchinfile=in.txt", "/fwdbatchoutfile=out.txt"},
         {"forward", "-o", "out.txt", "in.txt"}            },
        {{"/probe", "/probestartaddr=10.3.0.1", "/probeendaddr=10.3.0.4", "/probenetlog=out.txt"},
         {"probe", "-o", "out.txt", "10.3.0.1", "10.3.0.4"}},
        {{"/probe", "/probestartaddr=10.3.0.0", "/probeendaddr=10.3.0.4", "/probenetlog=out.txt"},
         {"probe", "--output=out.txt", "10.3.0.2/30"}      },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.conventional));
        TempDir slashDir;
        TempDir conventionalDir;
        for (const TempDir* d : {&slashDir, &conventionalDir}) {
            settings({}, d);
            // Only the forward row reads this file. It mixes two names that have an address with
            // one that has none, and repeats ok.test, so that one item occurs twice.
            d->write("in.txt", "ok.test\nfwd.test\nnothing.test\nok.test\n");
        }
        const ConsoleRun slash = runTandril(slashDir.path(), row.slash);
        const ConsoleRun conventional = runTandril(conventionalDir.path(), row.conventional);
        EXPECT_EQ(slash.status, 0) << slash.err;
        EXPECT_EQ(conventional.status, 0) << conventional.err;
        const auto expected = splitLines(slashDir.read("out.txt"), "\r\n", 1);
        // Guards against two empty outputs. The smallest cases have three items, which with the
        // header make four lines.
        EXPECT_GE(expected.size(), 4u);
        EXPECT_EQ(splitLines(conventionalDir.read("out.txt"), "\r\n", 1), expected);
    }
}

// ---- pipes and line ends ------------------------------------------------------------------

TEST_F(ConsoleTest, StandardInputToStandardOutputHoldsOnlyResultLines)
{
    settings();
    const std::string input = "GET 10.3.0.1 x\nGET 10.3.0.3 y\nGET 10.3.0.1 z\n";
    const std::vector<std::string> results = {"0a030001,10.3.0.1,ok.test,test.ok,ok.test,OK,2",
                                              "0a030003,10.3.0.3,NotFound,NotFound,NotFound,,1"};
    // Four spellings of one behaviour: input and output both default to the standard streams, "-"
    // names them outright, and --no-header asks for what standard output does anyway.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"reverse"},
             {    "reverse",      "-"},
             {    "reverse",     "-o", "-", "-"},
             { "reverse",         "--no-header"}
    }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ConsoleOptions piped;
        piped.input = input;
        const ConsoleRun run = runTandril(dir.path(), args, piped);
        EXPECT_EQ(run.status, 0) << run.err;
        // splitLines sorts from the first line here, so the order in which the two answers arrive
        // does not matter. A header would show as a third line.
        EXPECT_EQ(splitLines(run.out, "\n"), results) << run.out;
        // Results on standard output end in a bare LF, unlike those in a named file.
        EXPECT_FALSE(contains(run.out, "\r"));
        // Progress and summary go to stderr and the results do not, so a pipeline can read
        // standard output without filtering it.
        EXPECT_FALSE(contains(run.err, "ok.test")) << run.err;
        EXPECT_TRUE(contains(run.err, "tandril: 2 items: 1 OK,")) << run.err;
    }
    ConsoleOptions piped;
    piped.input = input;
    const ConsoleRun withHeader = runTandril(dir.path(), {"reverse", "--header"}, piped);
    // The sort leaves out the first line. Sorted along with the others the header would come last,
    // because 'H' is greater than '0'.
    EXPECT_EQ(splitLines(withHeader.out, "\n", 1),
              (std::vector<std::string>{kHeader, results[0], results[1]}));
}

// Standard output's reader gone before the first line, as `| head` leaves it: the run ends
// by SIGPIPE as a pipeline's programs do, without a box, its work files removed and its
// answers cached. Started with SIGPIPE ignored, it reports the failed write instead.
TEST_F(ConsoleTest, AReaderThatLeftEndsTheRunBySigpipeWithItsAnswersCached)
{
    settings();
    dir.write("in.txt", "10.3.0.1\n10.3.0.3\n");
    ConsoleOptions gone;
    gone.outputReaderGone = true;
    const ConsoleRun run = runTandril(dir.path(), {"reverse", "--no-verify", "in.txt"}, gone);
    // A run killed by a signal is reported as 128 plus its number, so this tells an end by SIGPIPE
    // from an ordinary exit.
    EXPECT_EQ(run.status, 128 + SIGPIPE) << run.err;
    EXPECT_FALSE(contains(run.err, "Cannot write")) << run.err;
    // The reader left, yet the summary is complete: the lookups were finished and counted before
    // the process ended.
    EXPECT_TRUE(contains(run.err, "tandril: 2 items: 1 OK, 0 not confirmed, 1 not found,"))
        << run.err;
    // rfind with position 0 finds the prefix only at the very start of a name, so this passes when
    // no file's name begins with "~td-".
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().filename().string().rfind("~td-", 0), 0u) << entry.path();
    }
    const ConsoleRun again = runTandril(dir.path(), {"reverse", "--no-verify", "in.txt"});
    // The second run has a working output and finds an answer in the cache, which the killed run
    // must therefore have saved before it died.
    EXPECT_TRUE(contains(again.err, "; 1 from cache\n")) << again.err;

    // An ignored signal stays ignored in a program that is started, so the write no longer kills
    // the run but fails with EPIPE. That is why the status is 1 here and the text says "Broken
    // pipe". The output's reader is still gone, as set above.
    gone.ignoredSignals = {SIGPIPE};
    const ConsoleRun told = runTandril(dir.path(), {"reverse", "in.txt"}, gone);
    EXPECT_EQ(told.status, 1) << told.err;
    EXPECT_TRUE(contains(told.err, "Can't write: Cannot write file: -\ntandril: -: Broken pipe\n"))
        << told.err;
}

// On a terminal the progress is one line redrawn in place ("\r", the line, erase to its
// end), never wider than the terminal: a wrapped line would leave a row behind at every
// redraw. Fields that do not fit are left out from the end. It ends counting every item,
// as the summary does, also those that wrote no line (verification on: only "OK" is
// written).
TEST_F(ConsoleTest, OnATerminalTheProgressLineIsRedrawnWithinItsWidth)
{
    settings();
    dir.write("in.txt", kMixed);
    // The full line has 44 characters and fits 80 columns. At 40 the time is left out, which
    // leaves 34. At 12 not even the first field fits, with its 14 characters, so it is cut to 11,
    // one less than the width.
    const struct
    {
        int columns;
        std::string last;
    } rows[] = {
        {80, "100 % Complete  6 items  - items/s  00:00:00"},
        {40, "100 % Complete  6 items  - items/s"          },
        {12, "100 % Compl"                                 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.columns);
        ConsoleOptions terminal;
        terminal.terminalColumns = row.columns;
        const ConsoleRun run =
            runTandril(dir.path(), {"reverse", "-o", "o.txt", "in.txt"}, terminal);
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<std::string> drawn;
        // Each "\r" begins a redraw, and the text up to the next erase sequence is what was drawn.
        // All the redraws are collected, because a single one that is too wide would already leave
        // a row behind.
        for (std::size_t at = run.err.find('\r'); at != std::string::npos;
             at = run.err.find('\r', at + 1)) {
            const std::size_t erase = run.err.find("\x1b[K", at);
            ASSERT_NE(erase, std::string::npos) << run.err;
            drawn.push_back(run.err.substr(at + 1, erase - at - 1));
            // Strictly less: the last column stays free as well.
            EXPECT_LT(drawn.back().size(), static_cast<std::size_t>(row.columns)) << drawn.back();
        }
        ASSERT_FALSE(drawn.empty()) << run.err;
        EXPECT_EQ(drawn.back(), row.last);
        // After the last redraw comes a line feed, so the closing message starts on a row of its
        // own and does not overwrite the progress.
        EXPECT_TRUE(contains(run.err, "\x1b[K\nDONE - Checked:\n")) << run.err;
    }
}

// Results on the same terminal: each comes at once on a row of its own, and the progress
// comes as plain lines between them, not as an updating line that would share their row.
TEST_F(ConsoleTest, ResultsOnTheTerminalShareNoRowWithTheProgress)
{
    settings();
    dir.write("in.txt", kMixed);
    ConsoleOptions terminal;
    terminal.terminalColumns = 80;
    // With both streams on the terminal the results are looked for in run.err, among the progress
    // lines.
    terminal.outputOnTerminal = true;
    const ConsoleRun run = runTandril(dir.path(), {"reverse", "--no-verify", "in.txt"}, terminal);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "\r")) << run.err;
    EXPECT_FALSE(contains(run.err, "\x1b[K")) << run.err;
    std::size_t results = 0;
    for (const std::string& line : splitLines(run.err, "\n")) {
        // Picks out the result rows by their hexadecimal address: 0a03 begins those of the
        // 10.3.0.x addresses, and ffffffff is 255.255.255.255.
        if (contains(line, ",0a03") || line.rfind("0a03", 0) == 0
            || line.rfind("ffffffff", 0) == 0) {
            // Seven fields have six commas. Together with the next check this shows that the row
            // holds one result and no progress text.
            EXPECT_EQ(std::count(line.begin(), line.end(), ','), 6) << line;
            EXPECT_FALSE(contains(line, "Complete")) << line;
            ++results;
        }
    }
    // Verification is off, so each of the six different addresses has its row, five beginning with
    // 0a03 and one with ffffffff.
    EXPECT_EQ(results, 6u) << run.err;
    EXPECT_TRUE(contains(run.err, "\n100 % Complete  6 items  - items/s  00:00:00\n")) << run.err;
}

TEST_F(ConsoleTest, NamedFilesKeepCrLfAndTheHeaderUnlessAsked)
{
    const std::string input = "10.3.0.1\n";
    const std::string line = "0a030001,10.3.0.1,ok.test,test.ok,ok.test,OK,1";
    // The line end and the header follow from the output being a named file, not from where the
    // input comes from. The option --lf and the setting line_end_lf=1 must give the same bytes,
    // and the setting must act in both forms.
    const struct
    {
        std::vector<std::string> args;
        std::string settings;
        std::string bytes;
    } rows[] = {
        {{"reverse", "-o", "out.txt"},                                        "", std::string(kHeader) + "\r\n" + line + "\r\n"},
        {{"reverse", "--lf", "-o", "out.txt"},                                "", std::string(kHeader) + "\n" + line + "\n"    },
        {{"reverse", "-o", "out.txt"},
         "line_end_lf=1\r\n",                                                     std::string(kHeader) + "\n" + line + "\n"    },
        {{"reverse", "--no-header", "-o", "out.txt"},                         "", line + "\r\n"                                },
        {{"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=out.txt"},
         "line_end_lf=1\r\n",                                                     std::string(kHeader) + "\n" + line + "\n"    },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args) + row.settings);
        TempDir here;
        settings(row.settings, &here);
        // The same address is put in a file and on standard input, since the slash row names
        // in.txt while the others give no INPUT and so read the pipe.
        here.write("in.txt", input);
        ConsoleOptions piped;
        piped.input = input;
        const ConsoleRun run = runTandril(here.path(), row.args, piped);
        EXPECT_EQ(run.status, 0) << run.err;
        // Whole files are compared here instead of split lines, because the line ends and the
        // header are what is being tested.
        EXPECT_EQ(here.read("out.txt"), row.bytes);
        EXPECT_EQ(run.out, "");
    }
}

// ---- wrapping probe ranges ------------------------------------------------------------------

TEST_F(ConsoleTest, AProbeRangeThatWrapsIsRefusedWithItsAddressCount)
{
    settings();
    const struct
    {
        std::vector<std::string> args;
        std::string reason;
    } rows[] = {
        {{"/probe", "/probestartaddr=127.0.0.20", "/probeendaddr=127.0.0.0", "/probenetlog=n.log"},
         "tandril: the probe from 127.0.0.20 to 127.0.0.0 would pass 255.255.255.255 and walk "
         "4294967276 addresses; the end (itself not probed) must lie above the start"},
        {{"/probe", "/probestartaddr=127.0.0.300", "/probeendaddr=127.0.0.7", "/probenetlog=n.log"},
         "tandril: the probe from 127.0.0.300 (read as 127.0.0.255) to 127.0.0.7 would pass "
         "255.255.255.255 and walk 4294967048 addresses; the end (itself not probed) must lie "
         "above the start"                                                           },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ConsoleRun run = runTandril(dir.path(), row.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_TRUE(contains(run.err, row.reason + "\n")) << run.err;
        EXPECT_FALSE(fs::exists(dir.path() / "n.log"));
        // The refusal must come before the walk begins: with no log created and no query at the
        // server, nothing was probed.
        EXPECT_EQ(dns.queryCount(), 0u);
    }
}

// ---- the program's own files -----------------------------------------------------------------

TEST_F(ConsoleTest, TheSettingsFileInUseIsNeverOverwritten)
{
    const std::string other = generalSection(dns.address());
    dir.write("q.ini", other);
    dir.write("in.txt", "10.3.0.1\n");
    // The folder has to exist for sub/../q.ini to lead anywhere; its only use is to make that path
    // valid.
    fs::create_directory(dir.path() / "sub");
    fs::create_symlink(dir.path() / "q.ini", dir.path() / "link.ini");
    // Three ways to write one file: its own name, a symbolic link to it and a detour through a
    // folder. Comparing the names as text would catch only the first, so the run has to recognise
    // the file behind the path.
    for (const std::string output : {"q.ini", "link.ini", "sub/../q.ini"}) {
        SCOPED_TRACE(output);
        const ConsoleRun run =
            runTandril(dir.path(), {"/inifile=q.ini", "/revbatch", "/revbatchinfile=in.txt",
                                    "/revbatchoutfile=" + output});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_TRUE(contains(run.err, "Can't open: Cannot open file: " + output)) << run.err;
        // Compared after each attempt, so a run that reported the error but had already emptied
        // the file would still fail here.
        EXPECT_EQ(dir.read("q.ini"), other);
    }
    // The same rule holds when the settings file is named by --settings and the output by -o.
    const ConsoleRun conventional =
        runTandril(dir.path(), {"reverse", "--settings=q.ini", "-o", "q.ini", "in.txt"});
    EXPECT_EQ(conventional.status, 1) << conventional.err;
    EXPECT_EQ(dir.read("q.ini"), other);
}

// As a user other than the files' owner: root reads every file whatever its mode.
class OtherUserConsoleTest : public ConsoleTest
{
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        // GTEST_SKIP returns only from the function it stands in. After a skip in the base SetUp
        // control comes back here, so it has to be asked for and passed on by returning.
        if (IsSkipped()) {
            return;
        }
        // Only root can start the child under another user id. Run by root, the files made by the
        // test belong to root, which is what makes them foreign to the child.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run as another user";
        }
        ::chmod(dir.path().c_str(), 0777);
        asNobody.user = 65534;
    }

    ConsoleOptions asNobody;
};

TEST_F(OtherUserConsoleTest, AnUnreadableSettingsFileStopsAnUnattendedRun)
{
    // The file is then given mode 0600, so only its owner can read it, while the directory itself
    // stays open to the child.
    settings();
    ::chmod(dir.file("tandril.ini").c_str(), 0600);
    dir.write("in.txt", "10.3.0.1\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=o.txt"},
             { "reverse",       "-o",                  "o.txt",                 "in.txt"}
    }) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ConsoleRun run = runTandril(dir.path(), args, asNobody);
        EXPECT_EQ(run.status, 1) << run.err;
        // The message gives the full path although the command line never mentioned the file, so
        // the user can tell which settings were meant.
        EXPECT_TRUE(contains(run.err, "Can't open: Cannot open file: " + dir.file("tandril.ini")
                                          + "\ntandril: " + dir.file("tandril.ini")
                                          + ": Permission denied\n"))
            << run.err;
        // The run must not go on with default settings: neither an output file nor a query may
        // follow from a file that could not be read.
        EXPECT_FALSE(fs::exists(dir.path() / "o.txt"));
        EXPECT_EQ(dns.queryCount(), 0u);
    }
}

// In a directory where others may create files but not replace ours (the sticky bit), the
// cache of another user can be read but not written: the run's new entries cannot be kept.
TEST_F(OtherUserConsoleTest, ACacheThatCannotBeWrittenFailsTheRun)
{
    settings();
    // This address has no name. The first run, made as the tests' own user, is there to create the
    // cache file that the second must not be able to replace.
    dir.write("in.txt", "10.3.0.3\n");
    const ConsoleRun first =
        runTandril(dir.path(), {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=o.txt"});
    ASSERT_EQ(first.status, 0) << first.err;
    dir.write("in.txt", "10.3.0.1\n"); // a confirmed answer to keep
    // Kept for the comparison at the end. It is read after the first run and before the
    // directory's mode is changed.
    const std::string cache = dir.read("~cache2.ini");
    ::chmod(dir.path().c_str(), 01777);
    // The second run writes to a new name, because o.txt belongs to the user of the first run.
    // With its output writable, the cache is the only file left that can fail.
    const ConsoleRun run = runTandril(
        dir.path(), {"/revbatch", "/revbatchinfile=in.txt", "/revbatchoutfile=o2.txt"}, asNobody);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(contains(run.err, "Can't write: Cannot write file: " + dir.file("~cache2.ini")))
        << run.err;
    // The lookups themselves went through, but a run that could not keep its answers must not
    // announce that it is done.
    EXPECT_FALSE(contains(run.err, "DONE - Checked:")) << run.err;
    // The old cache must come through whole, not emptied or half written by the failed attempt.
    EXPECT_EQ(dir.read("~cache2.ini"), cache);
}

} // namespace
} // namespace tandril::test
