// Batches and probes end to end: the c-ares backend against a real DNS server on loopback
// (dnsmasq for plain records, the fixture server where letter case and hostile names matter).
#include "nameservice/cares_name_service.h"
#include "tests/batch/batch_harness.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/fixture_dns_server.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <set>

namespace tandril::test {
namespace {

using Lines = std::multiset<std::string>;

// Runs whole batches over real sockets and compares the files they leave with the expected lines.
// A test fills a DNS server with records, lets ResolverFiles start a resolver that asks that
// server, puts it in a ServiceSlot and gives the slot to a BatchHarness, whose start and waitDone
// bracket a run. The output is read after waitDone has returned true, since by then the worker is
// joined. Lines are compared as a multiset because lookups in flight together may finish in any
// order.
const std::string kHeader = "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,"
                            "Status,Count";

// Gives the resolver an empty resolv.conf and an empty hosts file of its own, so that answers come
// from the server named in start and not from the machine's settings. The tests declare it before
// the slot, so it outlives the service pointed at its files.
class ResolverFiles
{
public:
    ResolverFiles()
    {
        m_dir.write("resolv.conf", "");
        m_dir.write("hosts", "");
    }
    std::unique_ptr<NameService> start(const std::string& server)
    {
        ResolverConfig c;
        c.servers = {server};
        c.timeoutMs = 300;
        c.tries = 1;
        c.resolvConfPath = m_dir.file("resolv.conf");
        c.hostsPath = m_dir.file("hosts");
        auto service = makeCaresNameService(c);
        SocketsInfo info;
        // A non-fatal check, because the ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_EQ(service->startup(info), 0);
        return service;
    }

private:
    TempDir m_dir;
};

// The name service behind the harness: set once, the backend swapped in by the test.
class ServiceSlot final : public NameService
{
public:
    // Has to be filled before the first lookup: the forwarding methods use it without a null
    // check.
    std::unique_ptr<NameService> service;
    ~ServiceSlot() override
    {
        if (service) {
            service->cleanup();
        }
    }
    int startup(SocketsInfo& info) override { return service->startup(info); }
    // Does nothing, so that a cleanup arriving through the interface cannot end the backend early;
    // the destructor does it once.
    void cleanup() override {}
    bool configure(const ResolverConfig& c) override { return service->configure(c); }
    std::uintptr_t asyncGetHostByAddr(
        MessageTarget* t, unsigned m, std::uint32_t a, unsigned char* b, int l) override
    {
        return service->asyncGetHostByAddr(t, m, a, b, l);
    }
    std::uintptr_t asyncGetHostByName(
        MessageTarget* t, unsigned m, const char* n, unsigned char* b, int l) override
    {
        return service->asyncGetHostByName(t, m, n, b, l);
    }
    bool getHostByAddr(std::uint32_t a, char* n, std::size_t c) override
    {
        return service->getHostByAddr(a, n, c);
    }
    bool getHostByName(const char* n, std::uint32_t* a) override
    {
        return service->getHostByName(n, a);
    }
};

// Checks the header and returns the rest without regard to order. Duplicates still count, so an
// address written twice fails the comparison. A last line without CR LF comes from crlfLines with
// a marker in front and matches no expected line.
Lines body(const std::string& bytes)
{
    auto lines = crlfLines(bytes);
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.empty() ? "" : lines[0], kHeader);
    return {lines.begin() + (lines.empty() ? 0 : 1), lines.end()};
}

TEST(BatchEndToEnd, ReverseBatchVerifiedThenUnverifiedThenFromTheCache)
{
    ResolverFiles files;
    auto server = std::make_unique<FixtureDnsServer>();
    server->addPtr("10.1.0.1", "agree.test");
    server->addA("agree.test", {"10.1.0.1"});
    server->addPtr("10.1.0.2", "other.test");
    server->addA("other.test", {"10.9.9.9"});
    server->addPtr("10.1.0.3", "Case.Test");
    // The A record is entered in lower case while the PTR says Case.Test: the pair still has to
    // confirm, and the output keeps the letters of the PTR.
    server->addA("case.test", {"10.1.0.3"});
    // A comma and a line end inside a label would split the CSV line if written raw. The name has
    // no A record, so verification ends in FailedNameLookup.
    server->addPtrLabels("10.1.0.5", {"evil,name\r\n", "test"});
    // Declared before the harness and so destroyed after it: the harness joins its worker first,
    // then the slot shuts the backend down.
    ServiceSlot slot;
    slot.service = files.start(server->address());
    BatchHarness h(&slot);
    h.dir().write("access.log", "10.1.0.1 - - [20/Dec/2026:10:00:00] \"GET /\" 200\n"
                                "10.1.0.2 - - \"GET /x.html HTTP/1.1\"\n"
                                "10.001.000.001 again\n10.1.0.3\n10.1.0.4\n10.1.0.5");
    const std::string log = h.dir().file("access.log"), out = h.dir().file("out.csv");

    h.start(BatchRun::Reverse, log, out);
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(h.window().states().back(), "DONE - Checked:");
    EXPECT_EQ(body(h.dir().read("out.csv")),
              (Lines{
                  "0a010001,10.1.0.1,agree.test,test.agree,agree.test,OK,2",
                  "0a010002,10.1.0.2,other.test,test.other,other.test,FailedFwd,1",
                  "0a010003,10.1.0.3,Case.Test,Test.Case,Case.Test,OK,1",
                  "0a010004,10.1.0.4,NotFound,NotFound,NotFound,,1",
                  "0a010005,10.1.0.5,evil\\044name\\013\\010.test,test.evil\\044name\\013\\010,"
                  "evil\\044name\\013\\010.test,FailedNameLookup,1",
              }));

    // Without verification, with the server up: the verified run stored only name-to-address
    // entries, so every address is asked again.
    h.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    const std::size_t before = server->queryCount(FixtureDnsServer::reverseName("10.1.0.1"));
    h.start(BatchRun::Reverse, log, out);
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(server->queryCount(FixtureDnsServer::reverseName("10.1.0.1")), before + 1);
    const Lines unverified{
        "0a010001,10.1.0.1,agree.test,test.agree,agree.test,OK,2",
        "0a010002,10.1.0.2,other.test,test.other,other.test,OK,1",
        "0a010003,10.1.0.3,Case.Test,Test.Case,Case.Test,OK,1",
        "0a010004,10.1.0.4,NotFound,NotFound,NotFound,,1",
        "0a010005,10.1.0.5,evil\\044name\\013\\010.test,test.evil\\044name\\013\\010,"
        "evil\\044name\\013\\010.test,OK,1",
    };
    EXPECT_EQ(body(h.dir().read("out.csv")), unverified);

    // The server stopped: the names come from the cache, the unnamed address fails again.
    server.reset();
    h.start(BatchRun::Reverse, log, out);
    ASSERT_TRUE(h.waitDone());
    // The same lines without a server show that the unverified run did store its address-to-name
    // answers.
    EXPECT_EQ(body(h.dir().read("out.csv")), unverified);
    EXPECT_EQ(h.window().states().back(), "DONE - Checked:");
}

// Names that only a hostile server sends, verified: the confirming query asks for the
// name's own bytes (no false "OK", no false "FailedNameLookup"), a name longer than its field
// is cut between escapes and never confirmed, a PTR to the root is no name at all.
TEST(BatchEndToEnd, VerifiedReverseBatchOfHostileNames)
{
    using Labels = std::vector<std::string>;
    ResolverFiles files;
    FixtureDnsServer server;
    const Labels evil = {"evil,name\nx", "example", "test"};
    server.addPtrLabels("10.4.0.1", evil);
    server.addALabels(evil, {"10.4.0.1"});
    server.addPtrLabels("10.4.0.2", {"bad,name\nx", "example", "test"});
    // Would answer a query made from the escaped text with its backslashes lost, and give a false
    // OK. The expected FailedNameLookup rules that query out.
    server.addA("bad044name010x.example.test", {"10.4.0.2"}); // the backslashes dropped
    // Three labels of 63 bytes and one of 61, each with its length byte, make 3 * 64 + 62 = 254,
    // and the root byte brings it to 255, the longest name DNS allows. As four-character escapes
    // it needs 1003 characters.
    Labels control(4, std::string(63, '\x01'));               // 255 wire bytes
    control[3].resize(61);
    server.addPtrLabels("10.4.0.3", control);
    server.addPtrLabels("10.4.0.4", {});
    ServiceSlot slot;
    slot.service = files.start(server.address());
    BatchHarness h(&slot);
    h.dir().write("in.log", "10.4.0.1 10.4.0.2 10.4.0.3 10.4.0.4\n");
    h.start(BatchRun::Reverse, h.dir().file("in.log"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.waitDone());

    std::string cut; // 63 escapes, a dot, 63 escapes, a dot, and the 23 escapes that still fit
    for (int i = 0; i < 63 + 63 + 23; ++i) {
        cut += (i == 63 || i == 126 ? "." : "") + std::string("\\001");
    }
    ASSERT_EQ(cut.size(), 598u);
    // The pieces of the cut text are 252, 252 and 92 characters long and start at 0, 253 and 506,
    // just past the dots at 252 and 505.
    const std::string reversed =
        cut.substr(506) + "." + cut.substr(253, 252) + "." + cut.substr(0, 252);
    EXPECT_EQ(body(h.dir().read("out.csv")),
              (Lines{
                  "0a040001,10.4.0.1,evil\\044name\\010x.example.test,"
                  "test.example.evil\\044name\\010x,evil\\044name\\010x.example.test,OK,1",
                  "0a040002,10.4.0.2,bad\\044name\\010x.example.test,"
                  "test.example.bad\\044name\\010x,bad\\044name\\010x.example.test,"
                  "FailedNameLookup,1",
                  "0a040003,10.4.0.3," + cut + "," + reversed + "," + cut + ",NameTooLong,1",
                  "0a040004,10.4.0.4,NotFoundNull,NotFoundNull,NotFoundNull,Failed,1",
              }));
    // One A question per confirmed name, each for the labels the PTR gave; none for the cut one.
    std::vector<Labels> asked;
    for (const auto& q : server.questions()) {
        if (q.type == 1) {
            asked.push_back(q.labels);
        }
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<Labels>{
                         {"bad,name\nx", "example", "test"},
                         evil
    }));
}

TEST(BatchEndToEnd, ForwardBatchAndProbeAgainstDnsmasq)
{
    TANDRIL_SKIP_WITHOUT_DNSMASQ();
    DnsmasqServer dns("10.2.0.1 alpha.test\n10.2.0.2 beta.test\n");
    ASSERT_TRUE(dns.start());
    ResolverFiles files;
    ServiceSlot slot;
    slot.service = files.start(dns.address());
    BatchHarness h(&slot);

    h.dir().write("names.txt", "alpha.test, beta.test\nuser@gamma.test\nALPHA.test");
    h.start(BatchRun::Forward, h.dir().file("names.txt"), h.dir().file("fwd.csv"));
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(body(h.dir().read("fwd.csv")),
              (Lines{
                  "0a020001,10.2.0.1,alpha.test,test.alpha,alpha.test,OK,2",
                  "0a020002,10.2.0.2,beta.test,test.beta,beta.test,OK,1",
                  "00000000,0.0.0.0,user,user,,FailedNameLookup,1",
                  "00000000,0.0.0.0,gamma.test,test.gamma,,FailedNameLookup,1",
              }));

    h.start(BatchRun::Probe, "10.2.0.1", h.dir().file("probe.log"), "10.2.0.4");
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(body(h.dir().read("probe.log")),
              (Lines{
                  "0a020001,10.2.0.1,alpha.test,test.alpha,alpha.test,OK,1",
                  "0a020002,10.2.0.2,beta.test,test.beta,beta.test,OK,1",
                  "0a020003,10.2.0.3,NotFound,NotFound,NotFound,,1",
              }));
    EXPECT_EQ(h.window().states().back(), "DONE - Checked:");
}

TEST(BatchEndToEnd, CancelInTheMiddleLeavesWholeLinesAndEndsDone)
{
    ResolverFiles files;
    FixtureDnsServer server;
    std::string log;
    for (int i = 0; i < 400; ++i) {
        const std::string a = "10.3." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        server.addPtr(a, "host-" + std::to_string(i) + ".test");
        server.addA("host-" + std::to_string(i) + ".test", {a});
        log += a + " - - \"GET /\"\n";
    }
    // Slows the answers so that the cancel arrives well before the 400 addresses are done.
    server.setDelay(std::chrono::milliseconds(5));
    ServiceSlot slot;
    slot.service = files.start(server.address());
    BatchHarness h(&slot);
    h.dir().write("access.log", log);
    h.start(BatchRun::Reverse, h.dir().file("access.log"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.system().waitUntil([&] { return h.tasks().completedCount.load() >= 60; }));
    h.run().cancelRequested = 1;
    ASSERT_TRUE(h.waitDone());

    const auto states = h.window().states();
    EXPECT_EQ(states.back(), "DONE - Checked:");
    EXPECT_TRUE(std::any_of(states.begin(), states.end(),
                            [](const std::string& s) { return s.rfind("CANCELING: ", 0) == 0; }));
    const std::string bytes = h.dir().read("out.csv");
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    const auto lines = crlfLines(bytes);
    // Fewer than the header and 400 lines shows that the cancel cut the run short; at least 61
    // shows that the 60 lookups completed before it kept their lines.
    EXPECT_LT(lines.size(), 401u);
    EXPECT_GE(lines.size(), 61u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 6) << lines[i];
        EXPECT_NE(lines[i].find(",OK,1"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(h.runs().lastRunOutcome(), RunOutcome::Done);
}

} // namespace
} // namespace tandril::test
