// IPv6 end to end, on the built program against the fixture DNS server on loopback: a mixed
// log through the reverse batch with IPv6 on, the IPv4 results of an IPv4-only log unchanged
// by the option, forward batches asking AAAA, the cache keeping the two families apart, and
// the probe over an IPv6 range with its refusals.
#include "tests/e2e/console_run.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace tandril::test {
namespace {

// Whatever comes in extra lands in the same section straight after the last key, so it has to be
// whole lines with their own line ends, as in "ipv6=1\r\n".
std::string generalSection(const std::string& server, const std::string& extra = {})
{
    return "[general]\r\nname_servers=" + server + "\r\nlookup_timeout_ms=300\r\nlookup_tries=1\r\n"
           + extra;
}

// The lines of an output file after its header, sorted: lines are written as answers come.
std::vector<std::string> sortedLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
        // getline splits at the line feed alone, so a CRLF file leaves a carriage return on each
        // line; dropping it lets the expected lines be written without one.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The first line is dropped whatever it says, so an empty file and one holding just a
        // header both give an empty list.
        if (header) {
            header = false;
            continue;
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Lets a test list its expected lines in a readable order and still compare them with sortedLines,
// which sorts the same way. Duplicates stay, so a comparison also checks how often each line
// occurs.
std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

constexpr const char* kFields = "--fields=HexAddress,DecimalAddress,Hostname,Status,Count";

// Each test gets its own fixture object, hence its own name server with fresh query counts and its
// own directory; files and counts build up only between the runs of one test.
class Ipv6Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        // A reverse result verifies as OK when the name's forward record leads back to the same
        // address, so the records come in pairs: PTR from address to name, AAAA or A from name to
        // address.
        dns.addPtr6("2001:db8::1", "one.v6.test");
        dns.addAaaa("one.v6.test", {"2001:db8::1"});
        dns.addPtr6("2001:db8::ff00:42:8329", "full.v6.test");
        dns.addAaaa("full.v6.test", {"2001:db8::ff00:42:8329"});
        // The pair is broken on purpose: ::9 names moved.v6.test, but that name leads to ::99, so
        // a verified reverse lookup ends in FailedFwd.
        dns.addPtr6("2001:db8::9", "moved.v6.test");
        dns.addAaaa("moved.v6.test", {"2001:db8::99"});
        dns.addPtr6("fe80::1", "link.v6.test");
        dns.addAaaa("link.v6.test", {"fe80::1"});
        dns.addPtr("10.6.0.1", "four.test");
        dns.addA("four.test", {"10.6.0.1"});
        dns.addPtr("10.6.0.2", "other.test");
        dns.addA("other.test", {"10.6.0.9"});
        // Forward names: both families, IPv6 only, IPv4 only.
        dns.addA("both.test", {"10.6.0.7"});
        dns.addAaaa("both.test", {"2001:db8::7"});
        dns.addAaaa("only6.test", {"2001:db8::8"});
        dns.addPtr6("2001:db8::8", "only6.test");
        dns.addA("only4.test", {"10.6.0.4"});
        // A test that needs another setting writes the whole file again, so it must pass
        // dns.address() once more or the program loses the fixture server.
        dir.write("tandril.ini", generalSection(dns.address()));
    }

    // The program is started on the test's directory, which is why the tests pass bare file names
    // such as "in.log" and read the results back through dir.
    ConsoleRun run(std::vector<std::string> args) const { return runTandril(dir.path(), args); }

    FixtureDnsServer dns;
    TempDir dir;
};

TEST_F(Ipv6Test, AMixedLogGivesOneLinePerAddressOfEitherFamily)
{
    dir.write("in.log", "client 2001:db8::1 port 22\n"
                        "2001:0db8:0000:0000:0000:ff00:0042:8329 full form\n"
                        "GET [2001:db8::9]:443 bracketed, 10.6.0.1 too\n"
                        "fe80::1%eth0 up; again 2001:DB8::1.\n"
                        "peer 00:1a:2b:3c:4d:5e at 12:30:45 and dead:beef std::vector\n"
                        "mapped ::ffff:10.6.0.1 and 10.6.0.1:8080\n");
    const ConsoleRun r = run(
        {"reverse", "--ipv6", "--verify", "--include-invalid", kFields, "-o", "out.txt", "in.log"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sortedLines(dir.read("out.txt")),
              sorted({
                  "0a060001,10.6.0.1,four.test,OK,3,",
                  "20010db8000000000000000000000001,2001:db8::1,one.v6.test,OK,2,",
                  "20010db8000000000000000000000009,2001:db8::9,moved.v6.test,FailedFwd,1,",
                  "20010db8000000000000ff0000428329,2001:db8::ff00:42:8329,full.v6.test,OK,1,",
                  "fe800000000000000000000000000001,fe80::1,link.v6.test,OK,1,",
              }));
    // Every IPv6 item was asked through ip6.arpa, and confirmed through AAAA.
    EXPECT_EQ(dns.queryCount(FixtureDnsServer::reverseName6("2001:db8::1")), 1U);
    // One query although the log holds the address twice: repeats are merged before the lookup.
    // The counts are read before the second run below, which could add to them.
    EXPECT_EQ(dns.queryCount("one.v6.test"), 1U);
    // Fixed-length output writes every IPv6 address in its full form, 39 characters.
    const ConsoleRun fixed = run({"reverse", "--ipv6", "--no-verify", "--fixed-length",
                                  "--fields=DecimalAddress,Hostname", "-o", "fixed.txt", "in.log"});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    const std::vector<std::string> lines = sortedLines(dir.read("fixed.txt"));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "2001:0db8:0000:0000:0000:ff00:0042:8329,full.v6.test,"),
              lines.end())
        << ::testing::PrintToString(lines);
    // The log has this address only as fe80::1, so this line shows the zeros being filled in,
    // while the one above is already written out in full in the log.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "fe80:0000:0000:0000:0000:0000:0000:0001,link.v6.test,"),
              lines.end())
        << ::testing::PrintToString(lines);
}

// With the option on, an input without IPv6 addresses gives the same bytes as with it off,
// hex fields, counts and failure words alike; one lookup in flight keeps the line order.
TEST_F(Ipv6Test, AnIpv4OnlyLogGivesTheSameBytesWithTheOptionOnAndOff)
{
    // Near misses are mixed in: a time with colons, leading zeros, an empty part, a part above 255
    // and five parts. No result is spelled out for them; what counts is that both runs treat them
    // alike.
    dir.write("in.log", "GET 10.6.0.1 a\n10.6.0.2:443 b 12:30:45\n10.6.0.3 c\n"
                        "010.006.000.001 d 10.0..1 e\n999.1.2.3 f 1.2.3.4.5 g\n10.6.0.1\n");
    // "-o" must stay last here, because the output name is appended right after it.
    const std::vector<std::string> common = {"--verify", "--include-invalid", "--in-flight=1",
                                             "-o"};
    std::vector<std::string> off = {"reverse"};
    off.insert(off.end(), common.begin(), common.end());
    // Copied before the file names are added, so the two command lines differ only in --ipv6, put
    // behind the subcommand, and in the output name.
    std::vector<std::string> on = off;
    on.insert(on.begin() + 1, "--ipv6");
    off.insert(off.end(), {"off.txt", "in.log"});
    on.insert(on.end(), {"on.txt", "in.log"});
    const ConsoleRun a = run(off);
    const ConsoleRun b = run(on);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // Two empty files would also be equal, so the comparison below means something only once this
    // holds.
    ASSERT_FALSE(dir.read("off.txt").empty());
    EXPECT_EQ(dir.read("on.txt"), dir.read("off.txt"));
    // The settings file's key does the same as the option.
    dir.write("tandril.ini", generalSection(dns.address(), "ipv6=1\r\n"));
    const ConsoleRun c = run({"/revbatch", "/revbatchinfile=in.log", "/revbatchoutfile=ini.txt"});
    // Back to the settings without the key, so that the fourth run is the plain one to compare
    // with. These two runs set no in-flight limit, hence the sorted comparison.
    dir.write("tandril.ini", generalSection(dns.address()));
    const ConsoleRun d = run({"/revbatch", "/revbatchinfile=in.log", "/revbatchoutfile=plain.txt"});
    ASSERT_EQ(c.status, d.status) << c.err;
    EXPECT_EQ(sortedLines(dir.read("ini.txt")), sortedLines(dir.read("plain.txt")));
}

// IPv6 off (the default), IPv6 addresses are not taken: only the dotted address is.
TEST_F(Ipv6Test, WithTheOptionOffIpv6AddressesAreNotTaken)
{
    dir.write("in.log", "2001:db8::1 and 10.6.0.1\n");
    const ConsoleRun r = run({"reverse", kFields, "-o", "out.txt", "in.log"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sortedLines(dir.read("out.txt")),
              std::vector<std::string>{"0a060001,10.6.0.1,four.test,OK,1,"});
}

TEST_F(Ipv6Test, ForwardFamiliesAskTheirRecords)
{
    dir.write("names.txt", "both.test only6.test only4.test\n");
    const std::string fields = "--fields=Hostname,HexAddress,DecimalAddress,Status";
    struct Case
    {
        const char* family;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"4",
         {"both.test,0a060007,10.6.0.7,OK,", "only4.test,0a060004,10.6.0.4,OK,",
          "only6.test,00000000,0.0.0.0,FailedNameLookup,"}              },
        {"6",
         {"both.test,20010db8000000000000000000000007,2001:db8::7,OK,",
          "only4.test,00000000000000000000000000000000,::,FailedNameLookup,",
          "only6.test,20010db8000000000000000000000008,2001:db8::8,OK,"}},
        {"any",
         {"both.test,0a060007,10.6.0.7,OK,", "only4.test,0a060004,10.6.0.4,OK,",
          "only6.test,20010db8000000000000000000000008,2001:db8::8,OK,"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        // The rounds ask for the same names in one directory, so without --no-cache a later round
        // could be answered from what an earlier one stored.
        const ConsoleRun r = run({"forward", std::string("--family=") + c.family, "--no-verify",
                                  "--no-cache", fields, "-o", "out.txt", "names.txt"});
        // Exit status 1 is accepted as well as 0, since a round may hold names that fail; the
        // output lines decide.
        ASSERT_EQ(r.status == 0 || r.status == 1, true) << r.err;
        EXPECT_EQ(sortedLines(dir.read("out.txt")), sorted(c.lines));
    }
}

// A forward result that is an IPv6 address is confirmed through its ip6.arpa name.
TEST_F(Ipv6Test, AnIpv6ForwardResultIsConfirmedThroughIp6Arpa)
{
    // The two names differ in the way back: SetUp gives 2001:db8::8 a PTR record, but none to
    // 2001:db8::7, so only6.test is confirmed and both.test ends in a failed reverse lookup.
    dir.write("names.txt", "only6.test both.test\n");
    const ConsoleRun r =
        run({"forward", "--family=6", "--verify", "--include-invalid", "--no-cache",
             "--fields=Hostname,DecimalAddress,RevHostName,Status", "-o", "out.txt", "names.txt"});
    ASSERT_EQ(r.status == 0 || r.status == 1, true) << r.err;
    EXPECT_EQ(sortedLines(dir.read("out.txt")),
              sorted({"only6.test,2001:db8::8,only6.test,OK,",
                      "both.test,2001:db8::7,NotFound,FailedRev11001,"}));
    EXPECT_EQ(dns.queryCount(FixtureDnsServer::reverseName6("2001:db8::8")), 1U);
}

// The cache keeps a name's AAAA answer apart from its A answer: an IPv4 run after an IPv6
// one asks A and writes the IPv4 address, and the next IPv6 run is answered from the cache.
TEST_F(Ipv6Test, TheCacheNeverAnswersOneFamilyWithTheOther)
{
    dir.write("names.txt", "both.test\n");
    const std::string fields = "--fields=Hostname,DecimalAddress,Status";
    // The order of the three runs matters: this one fills the cache with the AAAA answer, the IPv4
    // run must not use it, and the last run must. None of them may pass --no-cache.
    const ConsoleRun six =
        run({"forward", "--family=6", "--no-verify", fields, "-o", "six.txt", "names.txt"});
    ASSERT_EQ(six.status, 0) << six.err;
    EXPECT_EQ(sortedLines(dir.read("six.txt")),
              std::vector<std::string>{"both.test,2001:db8::7,OK,"});
    // No --family here: IPv4 is the default.
    const ConsoleRun four = run({"forward", "--no-verify", fields, "-o", "four.txt", "names.txt"});
    ASSERT_EQ(four.status, 0) << four.err;
    EXPECT_EQ(sortedLines(dir.read("four.txt")),
              std::vector<std::string>{"both.test,10.6.0.7,OK,"});
    EXPECT_TRUE(contains(four.err, "0 from cache")) << four.err;
    const ConsoleRun again =
        run({"forward", "--family=6", "--no-verify", fields, "-o", "again.txt", "names.txt"});
    EXPECT_EQ(dir.read("again.txt"), dir.read("six.txt"));
    EXPECT_TRUE(contains(again.err, "1 from cache")) << again.err;
}

// The end address is not probed, so ::1 to ::4 gives three lines. The start is typed as
// 2001:DB8::0:1 and comes out in its short lower-case form; addresses without a PTR record are
// written as NotFound.
TEST_F(Ipv6Test, AProbeWalksAnIpv6Range)
{
    const ConsoleRun r = run({"probe", "--ipv6", "--fields=DecimalAddress,Hostname", "-o",
                              "net.log", "2001:DB8::0:1", "2001:db8::4"});
    ASSERT_EQ(r.status == 0 || r.status == 1, true) << r.err;
    EXPECT_EQ(
        sortedLines(dir.read("net.log")),
        sorted({"2001:db8::1,one.v6.test,", "2001:db8::2,NotFound,", "2001:db8::3,NotFound,"}));
}

// IPv6 items are split into parts by their RFC 5952 text and known again by it when a run
// goes on: four parts of a batch and of a probe hold the lines of one run, and a fixed-length
// file (which writes the full form) resumed after its first lines ends with them too.
TEST_F(Ipv6Test, PartsAndResumedRunsKnowIpv6ItemsByTheirText)
{
    std::string log;
    // The decimal digits of i are read as hex in the IPv6 address, so 10 gives ::10, which is
    // sixteen. The 40 addresses are still all different, and with the IPv4 ones the log holds 80.
    for (int i = 1; i <= 40; ++i) {
        log += "from 2001:db8::" + std::to_string(i) + " and 10.6.0." + std::to_string(i) + "\n";
    }
    // Another spelling of 2001:db8::1: it adds to that address's count and gives no line of its
    // own. Splitting by the text as typed could put the two spellings into different parts.
    log += "2001:0DB8::0001 again\n";
    dir.write("in.log", log);
    const std::vector<std::vector<std::string>> jobs = {
        {"reverse", "--ipv6",                           "--fields=DecimalAddress,Hostname,Count", "in.log"      },
        { "probe", "--ipv6", "--fields=DecimalAddress,Hostname",                            "2001:db8::1", "2001:db8::40"},
    };
    for (const std::vector<std::string>& job : jobs) {
        SCOPED_TRACE(job[0]);
        // Works on a copy of the job and inserts behind the subcommand, giving for example
        // "reverse -o part.txt --shard=0/4 --ipv6 ... in.log"; the positional arguments stay at
        // the end.
        auto runTo = [&](const std::string& out, std::vector<std::string> extra) {
            std::vector<std::string> args = job;
            args.insert(args.begin() + 1, extra.begin(), extra.end());
            args.insert(args.begin() + 1, {"-o", out});
            const ConsoleRun r = run(args);
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // this lambda returns the file's bytes.
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
            return dir.read(out);
        };
        const std::vector<std::string> whole = sortedLines(runTo("whole.txt", {}));
        // The log has 80 different addresses and the probe range 63 (::1 up to, not including,
        // ::40, which is 64), so a whole run must give more than 40 lines.
        ASSERT_GT(whole.size(), 40U);
        std::vector<std::string> parts;
        for (int k = 0; k < 4; ++k) {
            const std::vector<std::string> part =
                sortedLines(runTo("part.txt", {"--shard=" + std::to_string(k) + "/4"}));
            // Without this, one part could hold everything and the others nothing, and the joined
            // lines would still match.
            EXPECT_LT(part.size(), whole.size());
            parts.insert(parts.end(), part.begin(), part.end());
        }
        // Equal sorted lists mean that no item is missing from the parts and none was done by two
        // of them.
        EXPECT_EQ(sorted(parts), whole);
    }

    const std::string fixed = "--fixed-length";
    const std::vector<std::string> job = {"reverse", "--ipv6",   fixed,   "--fields=DecimalAddress",
                                          "-o",      "goon.txt", "in.log"};
    ASSERT_EQ(run(job).status, 0);
    const std::string whole = dir.read("goon.txt");
    // Each round moves cut just past the next CRLF, so after eleven rounds the header and ten
    // result lines are kept, and the cut falls on a line boundary.
    std::size_t cut = 0;
    for (int line = 0; line < 11; ++line) {
        cut = whole.find("\r\n", cut) + 2;
    }
    dir.write("goon.txt", whole.substr(0, cut));
    std::vector<std::string> again = job;
    // The same job with the same output name, so the run finds the shortened file and goes on from
    // it.
    again.insert(again.begin() + 1, "--resume");
    const ConsoleRun resumed = run(again);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    // An item not recognised in the kept lines would be written a second time and show up here as
    // a duplicate.
    EXPECT_EQ(sortedLines(dir.read("goon.txt")), sortedLines(whole));
}

TEST_F(Ipv6Test, AProbeRefusesRangesItCannotWalk)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    // The last case is just over the limit: the 1 in the sixth group is worth 2^32 and the final 1
    // adds one, so the range holds 4294967297 addresses with the end left out.
    const Case cases[] = {
        {{"2001:db8::1", "2001:db8::4"},
         "tandril: probe: '2001:db8::1' is an IPv6 address; IPv6 ranges need --ipv6"},
        {{"--ipv6", "2001:db8::1", "10.0.0.1"},
         "tandril: probe: START '2001:db8::1' and END '10.0.0.1' are not of one family: both "
         "IPv4 or both IPv6"                                                        },
        {{"--ipv6", "2001:db8::1", "2001:db8:::4"},
         "tandril: probe: END '2001:db8:::4' is not an IPv6 address"                },
        {{"--ipv6", "2001:db8::4", "2001:db8::1"},
         "tandril: probe: START '2001:db8::4' and END '2001:db8::1': the end (itself not "
         "probed) must lie above the start"                                         },
        {{"--ipv6", "2001:db8::", "2001:db8:0:0:0:1::1"},
         "tandril: probe: START '2001:db8::' and END '2001:db8:0:0:0:1::1' hold more than "
         "4294967296 addresses, the most one probe walks"                           },
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"probe", "-o", "net.log"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ConsoleRun r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        // The added line end makes the message close its line, so extra words after it fail the
        // test too.
        EXPECT_TRUE(contains(r.err, c.message + "\n")) << r.err;
    }
    // The slash form's fields: IPv6 needs the setting there, and is refused alike.
    const ConsoleRun slash = run({"/probe", "/probestartaddr=2001:db8::1",
                                  "/probeendaddr=2001:db8::4", "/probenetlog=n.log"});
    EXPECT_EQ(slash.status, 2) << slash.err;
    EXPECT_TRUE(contains(slash.err, "tandril: /probestartaddr: '2001:db8::1' is an IPv6 address; "
                                    "IPv6 is taken with --ipv6 or ipv6=1 in section [general]\n"))
        << slash.err;
    // The refused start address is now taken through the setting alone; the end is ::3 this time,
    // which leaves ::1 and ::2, the two lines counted below.
    dir.write("tandril.ini", generalSection(dns.address(), "ipv6=1\r\n"));
    const ConsoleRun taken = run({"/probe", "/probestartaddr=2001:db8::1",
                                  "/probeendaddr=2001:db8::3", "/probenetlog=n.log"});
    EXPECT_EQ(taken.status == 0 || taken.status == 1, true) << taken.err;
    EXPECT_EQ(sortedLines(dir.read("n.log")).size(), 2U);
}

} // namespace
} // namespace tandril::test
