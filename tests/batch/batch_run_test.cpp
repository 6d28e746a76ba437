// Whole batches and probes on the headless host with the scripted name service: output,
// state words, progress, failure reports, cancel, and the slot wait.
#include "nameservice/scripted_name_service.h"
#include "tests/batch/batch_harness.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril::test {
namespace {

// Puts runs into known situations through ScriptedNameService and checks the output file, the
// recorded texts, the message boxes and the outcome. A test scripts its answers and options first,
// calls start, and reads the results after waitDone, which joins the worker and flushes the
// dialog. Moments inside a run are reached in two ways: a setText hook acts in the middle of a
// state change, and manual completion holds requests open until the test lets them finish. Some
// tests start several runs on one harness, so its cache, boxes and files carry over between them.
const std::string kHeader = "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,"
                            "Status,Count";

// Drops the first line without looking at it; the callers check the header themselves. A multiset
// leaves the order free but still catches a line written twice.
std::multiset<std::string> body(const std::vector<std::string>& lines)
{
    return {lines.begin() + (lines.empty() ? 0 : 1), lines.end()};
}

bool contains(const std::vector<std::string>& v, const std::string& s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Percentages shown under a label, in order.
std::vector<int> percents(const std::vector<std::string>& texts, const std::string& label)
{
    std::vector<int> out;
    for (const auto& t : texts) {
        // A progress text reads like 100 % Complete: the number ends at the separator and the
        // label starts three characters after it. Texts without the separator or under another
        // label are passed over.
        const auto at = t.find(" % ");
        if (at != std::string::npos && t.substr(at + 3) == label) {
            out.push_back(std::stoi(t.substr(0, at)));
        }
    }
    return out;
}

TEST(ReverseBatch, WritesOneLinePerAddressWithItsCount)
{
    ScriptedNameService ns;
    ns.addReverse("1.2.3.4", "good.test");
    ns.addForward("good.test", {"1.2.3.4"});
    ns.addReverse("5.6.7.8", "moved.test");
    ns.addForward("moved.test", {"9.9.9.9"});
    ns.addReverseError("10.0.0.1", kErrHostNotFound);
    BatchHarness h(&ns);
    h.dir().write("in.log", "1.2.3.4 - GET /a\n001.002.003.004 x\r\n5.6.7.8;10.0.0.1\n"
                            "host 1.2.3.4/24\n10.0.0.1");
    const std::string out = h.dir().file("out.csv");
    h.start(BatchRun::Reverse, h.dir().file("in.log"), out);
    ASSERT_TRUE(h.waitDone());

    const auto lines = crlfLines(h.dir().read("out.csv"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], kHeader);
    EXPECT_EQ(body(lines), (std::multiset<std::string>{
                               "01020304,1.2.3.4,good.test,test.good,good.test,OK,3",
                               "05060708,5.6.7.8,moved.test,test.moved,moved.test,FailedFwd,1",
                               "0a000001,10.0.0.1,NotFound,NotFound,NotFound,,2",
                           }));
    // The item file holds the forms met first.
    EXPECT_EQ(
        crlfLines(h.dir().read(std::filesystem::path(h.occurrences().itemFilePath()).filename())),
        (std::vector<std::string>{"1.2.3.4", "5.6.7.8", "10.0.0.1"}));

    // The records hold what the run itself showed: start clears them after it has set its own
    // RUNNING word, so SCANNING comes first.
    const auto states = h.window().states();
    EXPECT_EQ(states.front(), "SCANNING");
    EXPECT_TRUE(contains(states, "RUNNING"));
    EXPECT_EQ(states.back(), "DONE - Checked:");
    EXPECT_EQ(h.window().progressTexts().back(), "100 % Complete");
    for (int p : percents(h.window().progressTexts(), "Complete")) {
        EXPECT_GE(p, 0);
        EXPECT_LE(p, 100);
    }
    EXPECT_EQ(h.runs().lastRunOutcome(), RunOutcome::Done);
    EXPECT_EQ(h.run().running.load(), 0);
    EXPECT_GE(h.manualClock().pausedMs(), 1200);
    EXPECT_TRUE(h.system().boxes().empty());
}

TEST(ForwardBatch, CountsNamesWithoutRegardToCaseAndLooksEachUpOnce)
{
    ScriptedNameService ns;
    ns.addForward("alpha.test", {"10.1.1.1"});
    ns.addReverse("10.1.1.1", "alpha.test");
    BatchHarness h(&ns);
    // Three occurrences of one name: the digits in front of 12alpha.test are not part of it. a..b
    // yields no name, so two lines follow the header.
    h.dir().write("in.txt", "Alpha.test, ALPHA.TEST\n12alpha.test a..b\nmissing.test");
    h.start(BatchRun::Forward, h.dir().file("in.txt"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.waitDone());

    const auto lines = crlfLines(h.dir().read("out.csv"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], kHeader);
    ASSERT_EQ(lines.size(), 3u);
    // Looked up in the form met first; the comparison with the reverse name is exact.
    EXPECT_TRUE(body(lines).count("0a010101,10.1.1.1,Alpha.test,test.Alpha,alpha.test,"
                                  "RevFailedMatch,3"));
    std::size_t forwardRequests = 0;
    for (const auto& r : ns.requests()) {
        // A comparison adds 1 or 0, so this counts the forward requests and leaves out the reverse
        // ones made to verify.
        forwardRequests += r.direction == ScriptedNameService::Direction::NameToAddress;
    }
    EXPECT_EQ(forwardRequests, 2u); // Alpha.test and missing.test
    EXPECT_EQ(h.window().states().back(), "DONE - Checked:");
    EXPECT_EQ(h.run().forwardMode.load(), 1);
}

TEST(ReverseBatch, CountsStayExactOverALargeInput)
{
    // 30,000 occurrences of 300 addresses: more items than the scan hands over at once.
    ScriptedNameService ns;
    BatchHarness h(&ns);
    h.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    std::string text;
    std::vector<std::string> firstSeen;
    for (int i = 0; i < 30000; ++i) {
        const int k = (i * 7) % 300;
        const std::string a = "10.9." + std::to_string(k / 100) + "." + std::to_string(k % 100);
        if (i < 300) {
            firstSeen.push_back(a);
        }
        // The page number and the trailing 1.1 look like parts of an address and must not be
        // counted.
        text += "GET " + a + " /page-" + std::to_string(i) + ".html 1.1\n";
    }
    h.dir().write("big.log", text);
    h.start(BatchRun::Reverse, h.dir().file("big.log"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.waitDone());
    const auto lines = crlfLines(h.dir().read("out.csv"));
    ASSERT_EQ(lines.size(), 301u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].substr(lines[i].rfind(',') + 1), "100") << lines[i];
    }
    EXPECT_EQ(
        crlfLines(h.dir().read(std::filesystem::path(h.occurrences().itemFilePath()).filename())),
        firstSeen);
}

TEST(Batch, EmptyInputGivesTheHeaderAndEndsDone)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    for (BatchRun run : {BatchRun::Reverse, BatchRun::Forward}) {
        h.dir().write("empty.txt", "");
        h.start(run, h.dir().file("empty.txt"), h.dir().file("out.csv"));
        ASSERT_TRUE(h.waitDone());
        EXPECT_EQ(h.dir().read("out.csv"), kHeader + "\r\n");
        EXPECT_EQ(h.window().states().back(), "DONE - Checked:");
        EXPECT_EQ(h.window().progressTexts().back(), "100 % Complete");
        EXPECT_EQ(ns.requestCount(), 0u);
    }
}

struct FailureRow
{
    const char* name;
    std::string input;  // relative to the test directory
    std::string output; // relative, or absolute when it starts with '/'
    std::string box;    // the box text's path part ("" for the input, "=" for the output)
    const char* prefix;
    const char* caption;
};

TEST(Batch, FailuresAreReportedAndEndTheRunAsFailed)
{
    ScriptedNameService ns;
    ns.addReverse("1.2.3.4", "a.test");
    ns.addForward("a.test", {"1.2.3.4"});
    BatchHarness h(&ns);
    const std::string logText = "1.2.3.4 x\n";
    // /proc/self/mem can be opened but not read from its start, so it fails at the first read, and
    // /dev/full opens but refuses writes with a full-disk error. The refused outputs include files
    // the run itself reads or keeps, one of them reached through a second hard link, which a
    // comparison of path texts would miss.
    const std::vector<FailureRow> rows = {
        {"missing input",                 "nothere.log",    "out.csv",                      "",  "Cannot open file: ",  "Can't open" },
        {"input is a directory",          "adir",           "out.csv",                      "",  "Cannot open file: ",  "Can't open" },
        {"input fails to read",           "/proc/self/mem", "out.csv",                      "",
         "Cannot open file: ",                                                                                          "Can't open" },
        {"output directory missing",      "in.log",         "no/such/dir/out.csv",          "=",
         "Cannot open file: ",                                                                                          "Can't open" },
        {"output is the input",           "in.log",         "in.log",                       "=", "Cannot open file: ",  "Can't open" },
        {"output is a link to the input", "in.log",         "link.log",                     "=",
         "Cannot open file: ",                                                                                          "Can't open" },
        {"output is the cache file",      "in.log",         "~cache2.ini",                  "=",
         "Cannot open file: ",                                                                                          "Can't open" },
        {"output is the item file",       "in.log",         h.occurrences().itemFilePath(), "=",
         "Cannot open file: ",                                                                                          "Can't open" },
        {"output is a full disk",         "in.log",         "/dev/full",                    "=", "Cannot write file: ", "Can't write"},
    };
    std::filesystem::create_directory(h.dir().path() / "adir");
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Written anew for each row, so that damage done in one row cannot show up as a failure of
        // the next.
        h.dir().write("in.log", logText);
        // create_hard_link throws when the name is taken, so the link of the previous row goes
        // first; remove accepts a missing file.
        std::filesystem::remove(h.dir().path() / "link.log");
        std::filesystem::create_hard_link(h.dir().path() / "in.log", h.dir().path() / "link.log");
        const std::string cacheBefore = h.dir().read("~cache2.ini");
        const auto path = [&](const std::string& p) {
            return p.front() == '/' ? p : h.dir().file(p);
        };
        const std::string input = path(row.input), output = path(row.output);
        const std::size_t boxesBefore = h.system().boxes().size();

        h.start(BatchRun::Reverse, input, output);
        ASSERT_TRUE(h.waitDone());

        const auto boxes = h.system().boxes();
        // The boxes add up over the rows, so one more than before means that this run showed
        // exactly one.
        ASSERT_EQ(boxes.size(), boxesBefore + 1);
        const BoxRecord& box = boxes.back();
        EXPECT_EQ(box.text, row.prefix + (row.box.empty() ? input : output));
        EXPECT_EQ(box.caption, row.caption);
        EXPECT_EQ(box.icon, BoxIcon::Warning);
        EXPECT_EQ(h.state(), "IDLE");
        EXPECT_EQ(h.runs().lastRunOutcome(), RunOutcome::Failed);
        EXPECT_EQ(h.run().running.load(), 0);
        EXPECT_FALSE(contains(h.window().states(), "DONE - Checked:"));
        // Nothing of the program's or the user's was overwritten.
        EXPECT_EQ(h.dir().read("in.log"), logText);
        if (row.output == "~cache2.ini") {
            EXPECT_EQ(h.dir().read("~cache2.ini"), cacheBefore);
        }
    }
    // The rows that name out.csv all fail on their input, so the output file must not be created
    // before the input has been opened and read.
    EXPECT_FALSE(std::filesystem::exists(h.dir().path() / "out.csv"));
}

TEST(Batch, OutputIsCompleteWhenDoneIsShown)
{
    ScriptedNameService ns;
    ns.addReverse("1.2.3.4", "a.test");
    ns.addForward("a.test", {"1.2.3.4"});
    BatchHarness h(&ns);
    h.dir().write("in.log", "1.2.3.4\n");
    const std::string out = h.dir().file("out.csv");
    std::string seenAtDone;
    // The hook runs inside setText, before the control shows the word, and reads the file from
    // disk at that moment. A check after waitDone would miss an output that was completed too
    // late.
    h.window().onSetText([&](int id, const std::string& text) {
        if (id == kIdStateWord && text == "DONE - Checked:") {
            std::ifstream in(out, std::ios::binary);
            seenAtDone.assign(std::istreambuf_iterator<char>(in), {});
        }
    });
    h.start(BatchRun::Reverse, h.dir().file("in.log"), out);
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(seenAtDone, kHeader + "\r\n01020304,1.2.3.4,a.test,test.a,a.test,OK,1\r\n");
}

std::string manyAddresses(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " x\n";
    }
    return text;
}

TEST(Batch, CancelDuringTheScanIssuesNothing)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    h.dir().write("in.log", manyAddresses(200));
    // start resets cancelRequested, so a value set beforehand would be lost. The hook sets it as
    // the run shows its first state word, before the first lookup.
    h.window().onSetText([&h](int id, const std::string& text) {
        if (id == kIdStateWord && text == "SCANNING") {
            h.run().cancelRequested = 1;
        }
    });
    h.start(BatchRun::Reverse, h.dir().file("in.log"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(ns.requestCount(), 0u);
    EXPECT_EQ(h.dir().read("out.csv"), kHeader + "\r\n");
    // Even with nothing in flight the run goes through RUNNING and a drain with the count 0 before
    // it ends.
    EXPECT_EQ(h.window().states(),
              (std::vector<std::string>{"SCANNING", "RUNNING", "CANCELING: 0", "DONE - Checked:"}));
    EXPECT_EQ(h.runs().lastRunOutcome(), RunOutcome::Done);
}

// A clock whose bounded waits last an hour: a run that depends on a bound running out
// instead of being woken hangs, and the test's own bound reports it.
class WakeOnlyClock final : public Clock
{
public:
    // The harness gives this clock to the cache and the status display as well, so time stands
    // still for them too.
    std::int64_t now() override { return 1'700'000'000; }
    void sleepMs(int) override {}
    std::chrono::milliseconds waitBound(int) override { return std::chrono::hours(1); }
};

TEST(Batch, WithEverySlotBusyTheNextItemGoesOutWhenOneCompletes)
{
    ScriptedNameService ns;
    // Requests stay open until the test completes them, so it decides when a slot comes free.
    ns.setManualCompletion(true);
    WakeOnlyClock clock;
    BatchHarness h(&ns, &clock);
    // Without verification an address costs one request, which lets requestCount stand for the
    // items issued.
    h.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    h.dir().write("in.log", manyAddresses(30));
    h.start(BatchRun::Reverse, h.dir().file("in.log"), h.dir().file("out.csv"));

    ASSERT_TRUE(h.system().waitUntil([&] { return ns.pendingCount() == 25; }));
    EXPECT_EQ(h.tasks().countTasksInUse(), 25);
    // With 25 of 30 items out, five remain. A single completion frees one slot, and the count must
    // rise by one before the next completion is given.
    for (std::size_t issued = 26; issued <= 30; ++issued) {
        ASSERT_TRUE(ns.completeNext());
        ASSERT_TRUE(h.system().waitUntil([&] { return ns.requestCount() == issued; }))
            << "item " << issued << " was not issued after a slot came free";
    }
    ns.completeAll();
    ASSERT_TRUE(h.system().waitUntil([&] { return ns.pendingCount() == 0 && h.run().ready == 1; }));
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(crlfLines(h.dir().read("out.csv")).size(), 31u);
}

// The lookups in flight come from the settings as the run starts: a run keeps that many
// requests out, a cancel shows their number and the drain waits for every one.
TEST(Batch, ARunKeepsItsSettingsLookupsInFlightAndACancelDrainsThemAll)
{
    ScriptedNameService ns;
    ns.setManualCompletion(true);
    BatchHarness h(&ns);
    h.settings().setLookupsInFlight(300);
    h.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    // More addresses than lookups in flight, so 100 are still waiting when the cancel comes and
    // must not be issued afterwards.
    h.dir().write("in.log", manyAddresses(400));
    h.start(BatchRun::Reverse, h.dir().file("in.log"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.system().waitUntil([&] { return ns.pendingCount() == 300; }));
    EXPECT_EQ(h.tasks().size(), 300);
    EXPECT_EQ(h.tasks().countTasksInUse(), 300);
    h.run().cancelRequested = 1;
    ASSERT_TRUE(
        h.system().waitUntil([&] { return contains(h.window().states(), "CANCELING: 300"); }));
    EXPECT_EQ(ns.withdrawals(), 1); // only those a server works on are waited for
    ns.completeAll();
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(ns.requestCount(), 300u);
    EXPECT_EQ(h.tasks().countTasksInUse(), 0);
    EXPECT_EQ(h.window().states().back(), "DONE - Checked:");
    // Every completed lookup wrote its line: the header and 300.
    EXPECT_EQ(crlfLines(h.dir().read("out.csv")).size(), 301u);
}

TEST(Batch, CancelWhileWaitingForASlotDrainsAndCountsDown)
{
    ScriptedNameService ns;
    ns.setManualCompletion(true);
    BatchHarness h(&ns);
    h.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    h.dir().write("in.log", manyAddresses(400));
    h.start(BatchRun::Reverse, h.dir().file("in.log"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.system().waitUntil([&] { return ns.pendingCount() == 25; }));
    h.run().cancelRequested = 1;
    ASSERT_TRUE(
        h.system().waitUntil([&] { return contains(h.window().states(), "CANCELING: 25"); }));
    // One completion at a time, so that the drain can show numbers on the way down; the loop ends
    // because a cancelled run issues nothing new.
    while (ns.pendingCount() > 0) {
        ns.completeNext();
    }
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(ns.requestCount(), 25u);

    const auto states = h.window().states();
    EXPECT_EQ(states.back(), "DONE - Checked:");
    // The count only goes down.
    int previous = 26;
    for (const auto& s : states) {
        if (s.rfind("CANCELING: ", 0) == 0) {
            // The number starts after the 11 characters of the prefix. Equal neighbours are
            // allowed, because the same count may be shown twice.
            const int n = std::stoi(s.substr(11));
            EXPECT_LE(n, previous);
            previous = n;
        }
    }
    // Whole lines only.
    const std::string bytes = h.dir().read("out.csv");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    for (const auto& line : crlfLines(bytes)) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 6) << line;
    }
}

struct WalkRow
{
    const char* start;
    const char* end;
    std::vector<std::string> probed;
    const char* shownStart; // field 121 afterwards
};

TEST(RangeProbe, WalksFromStartUpToTheEnd)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    const std::vector<WalkRow> rows = {
        {"10.0.0.1",        "10.0.0.4", {"10.0.0.1", "10.0.0.2", "10.0.0.3"},                         "10.0.0.1"  },
        {"10.0.0.250",
         "10.0.1.2",                    {"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254", "10.0.0.255",
          "10.0.1.0", "10.0.1.1"},
         "10.0.0.250"                                                                                             },
        {"10.0.0.7",        "10.0.0.7", {},                                                           "10.0.0.7"  },
        {"010.0.0.1",       "8.0.0.3",  {"8.0.0.1", "8.0.0.2"},                                       "8.0.0.1"   },
        {"10.0.0.300",      "10.0.1.1", {"10.0.0.255", "10.0.1.0"},                                   "10.0.0.300"},
        {"1.2.3.4.5",       "1.2.3.6",  {"1.2.3.4", "1.2.3.5"},                                       "1.2.3.4.5" },
        {"255.255.255.254",
         "0.0.0.2",                     {"255.255.255.254", "255.255.255.255", "0.0.0.0", "0.0.0.1"},
         "255.255.255.254"                                                                                        },
    };
    for (const WalkRow& row : rows) {
        SCOPED_TRACE(row.start);
        h.start(BatchRun::Probe, row.start, h.dir().file("probe.log"), row.end);
        ASSERT_TRUE(h.waitDone());
        const auto lines = crlfLines(h.dir().read("probe.log"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], kHeader);
        std::multiset<std::string> probed;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const auto a = lines[i].find(',') + 1;
            probed.insert(lines[i].substr(a, lines[i].find(',', a) - a));
            EXPECT_EQ(lines[i].substr(lines[i].rfind(',') + 1), "1");
        }
        EXPECT_EQ(probed, std::multiset<std::string>(row.probed.begin(), row.probed.end()));
        EXPECT_EQ(h.dialog().text(kIdProbeStart), row.shownStart);
        const auto states = h.window().states();
        EXPECT_EQ(states.front(), "PROBING");
        EXPECT_EQ(states.back(), "DONE - Checked:");
        const auto shown = percents(h.window().progressTexts(), "Complete");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), 100);
        // Below 100 until the end: the divisor is one more than the addresses probed.
        for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
            // Cross-multiplied to avoid rounding: with three addresses the divisor is 4, so the
            // highest value before the end is 75, and 75 * 4 = 100 * 3. A walk without addresses
            // may show nothing but 0 before its 100.
            EXPECT_LE(shown[i] * static_cast<int>(row.probed.size() + 1),
                      100 * static_cast<int>(row.probed.size()));
        }
    }
}

TEST(RangeProbe, RefusedTextsEndIdleWithoutALogOrABox)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    for (const char* start : {"10.0.0", "", "10.0..1", "10.0.0.1a", " 10.0.0.1"}) {
        SCOPED_TRACE(start);
        // A mark that the run must leave alone: a refused text does not reach the start field.
        h.dialog().setText(kIdProbeStart, "typed");
        h.start(BatchRun::Probe, start, h.dir().file("probe.log"), "10.0.0.9");
        ASSERT_TRUE(h.waitDone());
        EXPECT_EQ(h.state(), "IDLE");
        EXPECT_FALSE(std::filesystem::exists(h.dir().path() / "probe.log"));
        EXPECT_EQ(h.dialog().text(kIdProbeStart), "typed");
        EXPECT_EQ(h.runs().lastRunOutcome(), RunOutcome::Failed);
    }
    EXPECT_TRUE(h.system().boxes().empty());
}

TEST(RangeProbe, EndBelowStartWalksOnUntilCancelledWithPercentagesInRange)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    h.start(BatchRun::Probe, "10.0.0.5", h.dir().file("probe.log"), "10.0.0.1");
    ASSERT_TRUE(h.system().waitUntil([&] { return ns.requestCount() >= 60; }));
    h.run().cancelRequested = 1;
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(h.window().states().back(), "DONE - Checked:");
    for (int p : percents(h.window().progressTexts(), "Complete")) {
        // 0 is the share of so small a part and 100 is allowed for the end. A distance taken as
        // the negative number -4 would give other values.
        EXPECT_TRUE(p == 0 || p == 100) << p; // 60 of about 2^32 addresses
    }
    EXPECT_EQ(h.runs().lastRunOutcome(), RunOutcome::Done);
}

TEST(RangeProbe, LogFileFailures)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    // The first log cannot be created, as its directory is missing; the second opens and fails
    // when written, which gives the other text and caption.
    h.start(BatchRun::Probe, "10.0.0.1", h.dir().file("no/dir/probe.log"), "10.0.0.3");
    ASSERT_TRUE(h.waitDone());
    h.start(BatchRun::Probe, "10.0.0.1", "/dev/full", "10.0.0.3");
    ASSERT_TRUE(h.waitDone());
    const auto boxes = h.system().boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Cannot open file: " + h.dir().file("no/dir/probe.log"));
    EXPECT_EQ(boxes[0].caption, "Can't open");
    EXPECT_EQ(boxes[1].text, "Cannot write file: /dev/full");
    EXPECT_EQ(boxes[1].caption, "Can't write");
    EXPECT_EQ(h.state(), "IDLE");
    // Unlike a refused text, these ranges were accepted, so the start address has reached the
    // field although both runs failed.
    EXPECT_EQ(h.dialog().text(kIdProbeStart), "10.0.0.1");
    EXPECT_EQ(h.runs().lastRunOutcome(), RunOutcome::Failed);
}

TEST(RangeText, GroupsAreReadAsDecimalAndClamped)
{
    struct Row
    {
        const char* text;
        bool accepted;
        std::uint32_t value;
    };
    // A group above 255 becomes 255, even when its digits exceed a 32-bit number, as 99999999999
    // giving ff. An empty group counts as 0; it is accepted at the beginning or the end but not
    // between two dots, and a fifth group is ignored.
    const Row rows[] = {
        {"10.0.0.1",          true,  0x0a000001},
        {"010.0.0.1",         true,  0x0a000001},
        {"10.0.0.300",        true,  0x0a0000ff},
        {"1.2.3.4.5",         true,  0x01020304},
        {"99999999999.2.3.4", true,  0xff020304},
        {".1.2.3",            true,  0x00010203},
        {"1.2.3.",            true,  0x01020300},
        {"10.0.0",            false, 0x0a000000},
        {"",                  false, 0         },
        {"10.0..1",           false, 0x0a000001},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // The two functions are checked separately: a refused text still has a value, 10.0.0
        // giving 0a000000 with the missing group as 0.
        EXPECT_EQ(rangeTextAccepted(row.text), row.accepted);
        EXPECT_EQ(rangeTextValue(row.text), row.value);
    }
}

} // namespace
} // namespace tandril::test
