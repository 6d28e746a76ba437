// The c-ares backend against real servers on loopback: dnsmasq for the plain cases, the
// scripted fixture server where letter case, hostile bytes or failures must be served.
#include "nameservice/cares_name_service.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <thread>

namespace tandril {
namespace {

using test::FixtureDnsServer;
using Behaviour = FixtureDnsServer::Behaviour;

// Long enough for any completion the tests expect; a lookup stuck on c-ares's own 75 s
// default would overrun it.
constexpr auto kCompletionWait = std::chrono::seconds(15);

struct Completion
{
    unsigned message;
    std::uintptr_t handle;
    int error;
    ReplyOutcome outcome;
};

class Collector final : public MessageTarget
{
public:
    void post(unsigned message, std::uintptr_t wParam, long lParam) override
    {
        std::lock_guard lock(m_mutex);
        m_completions.push_back(
            {message, wParam, completionError(lParam), completionOutcome(lParam)});
        m_cv.notify_all();
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, kCompletionWait, [&] { return m_completions.size() >= count; });
    }
    std::vector<Completion> completions()
    {
        std::lock_guard lock(m_mutex);
        return m_completions;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Completion> m_completions;
};

struct Result
{
    bool completed = false;
    int error = -1;
    ReplyOutcome outcome = ReplyOutcome::NotAsked;
    std::string name;
    std::string address;
};

std::uint32_t addr(const char* text)
{
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

std::string text(std::uint32_t address)
{
    char out[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, out, sizeof out);
    return out;
}

// Asks for the names of prefix + (1 + i % 250) for i below count in one batch, into buffers;
// the batch is left open when end is false.
template <std::size_t N>
void askInOneBatch(NameService& service,
                   Collector& collector,
                   const std::string& prefix,
                   unsigned char (&buffers)[N][kReplyBufferSize],
                   bool end = true)
{
    service.beginBatch();
    for (std::size_t i = 0; i < N; ++i) {
        const std::string address = prefix + std::to_string(1 + i % 250);
        EXPECT_NE(service.asyncGetHostByAddr(&collector,
                                             kCompletionMessageBase + static_cast<unsigned>(i),
                                             addr(address.c_str()), buffers[i], kReplyBufferLength),
                  0u);
    }
    if (end) {
        service.endBatch();
    }
}

// The queries the server has had since before, once the count has stopped rising: with its
// answers held, the window of the service asking it.
std::size_t settledQueryCount(const FixtureDnsServer& dns, std::size_t before = 0)
{
    std::size_t held = 0;
    for (int quiet = 0; quiet < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::size_t now = dns.queryCount() - before;
        quiet = now == held ? quiet + 1 : 0;
        held = now;
    }
    return held;
}

struct Row
{
    bool forward;
    const char* query;
    int error;
    const char* name;    // expected official name (nullptr: not checked)
    const char* address; // expected first address (nullptr: not checked)
    std::optional<ReplyOutcome> outcome = std::nullopt; // expected outcome (absent: not checked)
};

class CaresTest : public ::testing::Test
{
protected:
    CaresTest()
    {
        m_dir.write("resolv.conf", "search test example\n");
        m_dir.write("hosts", "");
    }
    ~CaresTest() override
    {
        if (m_service) {
            m_service->cleanup();
        }
    }

    ResolverConfig
    config(const std::vector<std::string>& servers, int timeoutMs = 2000, int tries = 2)
    {
        ResolverConfig c;
        c.servers = servers;
        c.timeoutMs = timeoutMs;
        c.tries = tries;
        c.resolvConfPath = m_dir.file("resolv.conf");
        c.hostsPath = m_dir.file("hosts");
        return c;
    }
    NameService& start(const ResolverConfig& c)
    {
        m_service = makeCaresNameService(c);
        SocketsInfo info;
        EXPECT_EQ(m_service->startup(info), 0);
        m_info = info;
        return *m_service;
    }
    Result finish(std::uintptr_t handle, Collector& collector)
    {
        Result r;
        if (handle == 0 || !collector.waitFor(1)) {
            return r;
        }
        Completion c = collector.completions().at(0);
        EXPECT_EQ(c.handle, handle);
        EXPECT_EQ(c.message, kCompletionMessageBase + 3);
        r.completed = true;
        r.error = c.error;
        r.outcome = c.outcome;
        if (const char* name = hostEntryName(m_buffer, kReplyBufferSize)) {
            r.name = name;
        }
        std::uint32_t first = 0;
        if (hostEntryFirstAddress(m_buffer, kReplyBufferSize, &first)) {
            r.address = text(first);
        }
        return r;
    }
    Result reverse(const char* address)
    {
        Collector collector;
        auto h = m_service->asyncGetHostByAddr(&collector, kCompletionMessageBase + 3,
                                               addr(address), m_buffer, kReplyBufferLength);
        return finish(h, collector);
    }
    Result forward(const char* name)
    {
        Collector collector;
        auto h = m_service->asyncGetHostByName(&collector, kCompletionMessageBase + 3, name,
                                               m_buffer, kReplyBufferLength);
        return finish(h, collector);
    }

    void expectRows(const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.forward ? "forward " : "reverse ") + row.query);
            Result r = row.forward ? forward(row.query) : reverse(row.query);
            ASSERT_TRUE(r.completed);
            EXPECT_EQ(r.error, row.error);
            if (row.name) {
                EXPECT_EQ(r.name, row.name);
            }
            if (row.address) {
                EXPECT_EQ(r.address, row.address);
            }
            if (row.outcome) {
                EXPECT_EQ(r.outcome, *row.outcome);
            }
        }
    }

    test::TempDir m_dir;
    std::unique_ptr<NameService> m_service;
    SocketsInfo m_info;
    unsigned char m_buffer[kReplyBufferSize] = {};
};

TEST_F(CaresTest, FoundNotFoundNoDataRefused)
{
    TANDRIL_SKIP_WITHOUT_DNSMASQ();
    test::DnsmasqServer dns("10.1.2.3 host.test\n10.1.2.4 other.test alias.test\n::1 v6only.test\n",
                            {"--txt-record=5.2.1.10.in-addr.arpa,nothing"});
    ASSERT_TRUE(dns.start());
    start(config({dns.address()}));
    const std::vector<Row> rows = {
        {false, "10.1.2.3",          0,                nullptr,     nullptr   },
        {false, "10.9.9.9",          kErrHostNotFound, nullptr,     nullptr   },
        {false, "10.1.2.5",          kErrNoData,       nullptr,     nullptr   },
        {true,  "host.test",         0,                "host.test", "10.1.2.3"},
        {true,  "alias.test",        0,                nullptr,     "10.1.2.4"},
        {true,  "missing.test",      kErrHostNotFound, nullptr,     nullptr   },
        {true,  "v6only.test",       kErrNoData,       nullptr,     nullptr   },
        {true,  "elsewhere.example", kErrNoRecovery,   nullptr,     nullptr   }, // REFUSED
        {true,  "host",              0,                "host.test", "10.1.2.3"}, // search list
        {true,  "10.7.7.7",          0,                "10.7.7.7",  "10.7.7.7"}, // numeric
    };
    expectRows(rows);
    Result r = reverse("10.1.2.3");
    EXPECT_EQ(r.name, "host.test");
    EXPECT_EQ(r.address, "10.1.2.3");
}

TEST_F(CaresTest, FailuresKeepTheirOwnCodes)
{
    FixtureDnsServer dns;
    // The error codes lump failures together; the outcome tells them apart again.
    struct Case
    {
        const char* address;
        Behaviour behaviour;
        int error;
        ReplyOutcome outcome;
    };
    const Case cases[] = {
        {"10.0.1.1", Behaviour::NxDomain,     kErrHostNotFound, ReplyOutcome::NxDomain},
        {"10.0.1.2", Behaviour::NoData,       kErrNoData,       ReplyOutcome::NoData  },
        {"10.0.1.3", Behaviour::ServFail,     kErrTryAgain,     ReplyOutcome::ServFail},
        {"10.0.1.4", Behaviour::Refused,      kErrNoRecovery,   ReplyOutcome::Refused },
        {"10.0.1.5", Behaviour::FormErr,      kErrNoRecovery,   ReplyOutcome::ServFail},
        {"10.0.1.6", Behaviour::Garbage,      kErrNoRecovery,   ReplyOutcome::ServFail},
        {"10.0.1.7", Behaviour::TruncatedUdp, 0,                ReplyOutcome::NoError }, // TCP
        {"10.0.1.8", Behaviour::Drop,         kErrTryAgain,     ReplyOutcome::Timeout },
    };
    std::vector<Row> rows;
    std::vector<std::string> names;
    for (const Case& c : cases) {
        dns.setBehaviour(FixtureDnsServer::reverseName(c.address), c.behaviour);
        names.push_back("n" + std::to_string(names.size()) + ".example");
        dns.setBehaviour(names.back(), c.behaviour);
    }
    dns.addPtr("10.0.1.7", "tcp.example");
    dns.addA(names[6], {"10.0.1.7"});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        rows.push_back(
            {false, cases[i].address, cases[i].error, nullptr, nullptr, cases[i].outcome});
        rows.push_back(
            {true, names[i].c_str(), cases[i].error, nullptr, nullptr, cases[i].outcome});
    }
    start(config({dns.address()}, 300, 1));
    expectRows(rows);
    EXPECT_EQ(reverse("10.0.1.7").name, "tcp.example");
}

// A forward name walks the search list; its outcome is that of the error it reports, and a
// name no query can carry asks no server.
TEST_F(CaresTest, TheSearchListReportsTheOutcomeOfItsError)
{
    FixtureDnsServer dns;
    dns.setBehaviour("sf.test", Behaviour::ServFail);
    dns.setBehaviour("nd.test", Behaviour::NoData);
    dns.setBehaviour("nd.example", Behaviour::ServFail);
    start(config({dns.address()}, 300, 1));
    const std::string tooLong(1100, 'a');
    const std::string badLabel = std::string(64, 'b') + ".example";
    const std::vector<Row> rows = {
        {true, "sf",             kErrTryAgain,     nullptr, nullptr, ReplyOutcome::ServFail},
        {true, "nd",             kErrNoData,       nullptr, nullptr, ReplyOutcome::NoData  },
        {true, "gone",           kErrHostNotFound, nullptr, nullptr, ReplyOutcome::NxDomain},
        {true, tooLong.c_str(),  kErrNoRecovery,   nullptr, nullptr, ReplyOutcome::NotAsked},
        {true, badLabel.c_str(), kErrNoRecovery,   nullptr, nullptr, ReplyOutcome::NotAsked},
    };
    expectRows(rows);
}

// A service that gives error codes alone (the scripted one) has its outcome read from them.
TEST(CompletionOutcome, ComesFromTheServiceOrElseFromTheErrorCode)
{
    constexpr auto kNone = static_cast<ReplyOutcome>(-1); // the service gives none
    const struct
    {
        int error;
        ReplyOutcome given;
        ReplyOutcome outcome;
    } rows[] = {
        {0,                kNone,                  ReplyOutcome::NoError },
        {kErrHostNotFound, kNone,                  ReplyOutcome::NxDomain},
        {kErrNoData,       kNone,                  ReplyOutcome::NoData  },
        {kErrTryAgain,     kNone,                  ReplyOutcome::Timeout },
        {kErrNoRecovery,   kNone,                  ReplyOutcome::Refused },
        {kErrTryAgain,     ReplyOutcome::ServFail, ReplyOutcome::ServFail},
        {kErrNoRecovery,   ReplyOutcome::NotAsked, ReplyOutcome::NotAsked},
        {kErrNoRecovery,   ReplyOutcome::ServFail, ReplyOutcome::ServFail},
        {0,                ReplyOutcome::NoError,  ReplyOutcome::NoError },
    };
    for (const auto& row : rows) {
        const long lParam = row.given == kNone ? makeCompletionLParam(row.error)
                                               : makeCompletionLParam(row.error, row.given);
        SCOPED_TRACE(lParam);
        EXPECT_EQ(completionOutcome(lParam), row.outcome);
        EXPECT_EQ(completionError(lParam), row.error); // where it always was
    }
}

TEST_F(CaresTest, ServerNotListeningTimesOutWithTryAgain)
{
    const std::uint16_t closed = test::pickFreeLoopbackPort(SOCK_DGRAM);
    ASSERT_NE(closed, 0);
    start(config({"127.0.0.1:" + std::to_string(closed)}, 300, 1));
    const Result reverseResult = reverse("10.0.0.1");
    EXPECT_EQ(reverseResult.error, kErrTryAgain);
    EXPECT_EQ(reverseResult.outcome, ReplyOutcome::Timeout); // nothing answered
    const Result forwardResult = forward("nothing.example");
    EXPECT_EQ(forwardResult.error, kErrTryAgain);
    EXPECT_EQ(forwardResult.outcome, ReplyOutcome::Timeout);
}

TEST_F(CaresTest, NamesKeepTheirCaseAndCanonicalForm)
{
    FixtureDnsServer dns;
    dns.addPtr("10.0.0.1", "host.example");
    dns.addA("host.example", {"10.0.0.1"});
    dns.addPtr("10.0.0.2", "moved.example");
    dns.addA("moved.example", {"10.0.0.99", "10.0.0.98"});
    dns.addPtr("10.0.0.3", "Mixed.Example");
    dns.addA("mixed.example", {"10.0.0.3"});
    dns.addCname("www.example", "Canon.Example");
    dns.addA("canon.example", {"10.0.0.4"});
    start(config({dns.address()}));
    const std::vector<Row> rows = {
        {false, "10.0.0.1",      0, "host.example",  "10.0.0.1" }, // agree
        {true,  "host.example",  0, "host.example",  "10.0.0.1" },
        {false, "10.0.0.2",      0, "moved.example", "10.0.0.2" }, // disagree
        {true,  "moved.example", 0, "moved.example", "10.0.0.99"},
        {false, "10.0.0.3",      0, "Mixed.Example", "10.0.0.3" }, // case as served
        {true,  "MIXED.example", 0, "MIXED.example", "10.0.0.3" },
        {true,  "www.example",   0, "Canon.Example", "10.0.0.4" }, // canonical name
    };
    expectRows(rows);
}

TEST_F(CaresTest, HostileNamesArriveEscaped)
{
    FixtureDnsServer dns;
    dns.addPtrLabels("10.0.0.5", {"a,b c\r\nd", "x.y", std::string("\x01\xff", 2), "Test"});
    dns.addPtrLabels("10.0.0.6", {"[OPTION01]\n", "example"});
    start(config({dns.address()}));
    Result r = reverse("10.0.0.5");
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.name, "a\\044b\\032c\\013\\010d.x\\046y.\\001\\255.Test");
    EXPECT_EQ(reverse("10.0.0.6").name, "\\091OPTION01\\093\\010.example");
    // A blocking lookup cut to its capacity ends between escapes ("a\\044b\\032" needs 11).
    char small[10];
    ASSERT_TRUE(m_service->getHostByAddr(addr("10.0.0.5"), small, sizeof small));
    EXPECT_STREQ(small, "a\\044b");
}

TEST_F(CaresTest, APtrToTheRootIsNoOfficialName)
{
    FixtureDnsServer dns;
    dns.addPtrLabels("10.0.0.9", {});
    start(config({dns.address()}));
    Result r = reverse("10.0.0.9");
    ASSERT_TRUE(r.completed);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(hostEntryName(m_buffer, kReplyBufferSize), nullptr);
    EXPECT_EQ(r.address, "10.0.0.9");
    char name[600] = "untouched";
    EXPECT_FALSE(m_service->getHostByAddr(addr("10.0.0.9"), name, sizeof name));
}

TEST_F(CaresTest, EscapedNamesAreAskedForTheirOwnBytes)
{
    using Labels = std::vector<std::string>;
    FixtureDnsServer dns;
    const Labels hostile = {"a,b c\r\nd", "x.y", std::string("\x01\xff", 2), "Test"};
    dns.addPtrLabels("10.0.0.5", hostile);
    dns.addALabels(hostile, {"10.0.0.5"});
    // What an encoder that drops the backslashes would ask for instead.
    dns.addA("evil044name010x.example.test", {"10.0.0.7"});
    dns.addALabels({"dot", "inside", "test"}, {"10.0.0.8"});
    start(config({dns.address()}));

    // The name as it arrived from the PTR answer, handed back for the confirming lookup.
    const std::string escaped = reverse("10.0.0.5").name;
    ASSERT_EQ(escaped, "a\\044b\\032c\\013\\010d.x\\046y.\\001\\255.Test");
    struct Case
    {
        std::string name;
        Labels asked; // the first question's labels
        int error;
        const char* address;
    };
    const Case cases[] = {
        {escaped,                            hostile,                   0,                "10.0.0.5"},
        {"evil\\044name\\010x.example.test",
         {"evil,name\nx", "example", "test"},
         kErrHostNotFound,                                                                nullptr   },
        {"dot\\046inside.test",              {"dot.inside", "test"},    kErrHostNotFound, nullptr   },
        {"dot\\.inside.test",                {"dot.inside", "test"},    kErrHostNotFound, nullptr   },
        {"d\\111t.inside.test",              {"dot", "inside", "test"}, 0,                "10.0.0.8"},
    };
    std::set<std::uint16_t> ids;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = dns.questions().size();
        Result r = forward(c.name.c_str());
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(r.error, c.error);
        if (c.address) {
            EXPECT_EQ(r.address, c.address);
        }
        const auto questions = dns.questions();
        ASSERT_GT(questions.size(), before);
        EXPECT_EQ(questions[before].labels, c.asked);
        EXPECT_EQ(questions[before].type, 1);
        for (std::size_t i = before; i < questions.size(); ++i) {
            EXPECT_NE(questions[i].labels, (Labels{"evil044name010x", "example", "test"}));
            ids.insert(questions[i].id);
        }
    }
    // The queries carry IDs of their own, not one a spoofer could guess.
    EXPECT_GT(ids.size(), 1u);
}

TEST_F(CaresTest, AConfirmedAddressAsksForItsNameAtOnceAndCompletesOnce)
{
    using Labels = std::vector<std::string>;
    FixtureDnsServer dns;
    dns.addPtr("10.0.0.1", "Both.Example");
    dns.addA("Both.Example", {"10.0.0.1"});
    dns.addPtr("10.0.0.2", "elsewhere.example");
    dns.addA("elsewhere.example", {"10.9.9.9", "10.0.0.2"});
    dns.addPtr("10.0.0.3", "nowhere.example"); // no A record: NXDOMAIN
    const Labels hostile = {"a,b c", "x.y", "example"};
    dns.addPtrLabels("10.0.0.5", hostile);
    dns.addALabels(hostile, {"10.0.0.5"});
    dns.addPtr("10.0.0.6", "a-name-longer-than-the-capacity.example");
    NameService& service = start(config({dns.address()}));

    struct Case
    {
        const char* address;
        std::size_t nameCapacity;
        int error;           // the completion's: the address's own
        const char* name;    // its host entry's
        std::uint32_t asked; // the confirmation's
        int confirmError;
        const char* first;   // its first address
        Labels confirmation; // what the server was asked after the PTR, if anything
    };
    const Case cases[] = {
        {"10.0.0.1", 600, 0,                "Both.Example",                            1, 0, "10.0.0.1", {"Both", "Example"}     },
        {"10.0.0.2", 600, 0,                "elsewhere.example",                       1, 0, "10.9.9.9", {"elsewhere", "example"}},
        {"10.0.0.3",
         600,             0,
         "nowhere.example",                                                            1,
         kErrHostNotFound,                                                                   nullptr,
         {"nowhere", "example"}                                                                                                  },
        {"10.0.0.4", 600, kErrHostNotFound, nullptr,                                   0, 0, nullptr,    {}                      },
        {"10.0.0.5", 600, 0,                "a\\044b\\032c.x\\046y.example",           1, 0, "10.0.0.5", hostile                 },
 // A name the caller could not hold whole is not confirmed.
        {"10.0.0.6", 20,  0,                "a-name-longer-than-the-capacity.example", 0, 0, nullptr,    {}                      },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const ServerQueryCounts before = service.serverQueryCounts();
        const std::size_t asked = dns.questions().size();
        Collector collector;
        std::memset(m_buffer, 0xee, sizeof m_buffer);
        const auto handle = service.asyncGetHostByAddrConfirmed(
            &collector, kCompletionMessageBase + 3, addr(c.address), m_buffer, kReplyBufferLength,
            c.nameCapacity);
        ASSERT_NE(handle, 0u);
        ASSERT_TRUE(collector.waitFor(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // a second would show now
        const auto completions = collector.completions();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].handle, handle);
        EXPECT_EQ(completions[0].error, c.error);
        const char* name = hostEntryName(m_buffer, confirmedEntryLength(kReplyBufferLength));
        EXPECT_EQ(name ? std::string(name) : "(none)", c.name ? c.name : "(none)");
        ConfirmingResult confirmed;
        ASSERT_TRUE(readConfirmingResult(m_buffer, kReplyBufferLength, &confirmed));
        EXPECT_EQ(confirmed.asked, c.asked);
        EXPECT_EQ(confirmed.error, c.confirmError);
        EXPECT_EQ(confirmed.addressCount, c.first ? 1u : 0u);
        if (c.first) {
            EXPECT_EQ(text(confirmed.firstAddress), c.first);
        }
        const auto questions = dns.questions();
        ASSERT_GT(questions.size(), asked);
        EXPECT_EQ(questions[asked].type, 12);
        if (c.confirmation.empty()) {
            EXPECT_EQ(questions.size(), asked + 1);
        } else {
            ASSERT_GT(questions.size(), asked + 1);
            EXPECT_EQ(questions[asked + 1].labels, c.confirmation);
            EXPECT_EQ(questions[asked + 1].type, 1);
        }
        // Each of the two requests counts as one a server answered.
        EXPECT_EQ(service.serverQueryCounts().completed - before.completed, 1 + long{c.asked});
        EXPECT_EQ(service.serverQueryCounts().unanswered, before.unanswered);
    }
}

TEST_F(CaresTest, HostsFileIsConsultedFirst)
{
    FixtureDnsServer dns;
    dns.addPtr("10.5.5.5", "dns.example");
    dns.addA("local-alias", {"10.9.9.9"});
    m_dir.write("hosts", "# comment\n10.5.5.5 local.one Local-Alias  # trailing\n"
                         "10.5.5.6 local.one\n::1 ip6-localhost\n");
    start(config({dns.address()}));
    const std::vector<Row> rows = {
        {false, "10.5.5.5",    0, "local.one", "10.5.5.5", ReplyOutcome::NoError},
        {true,  "LOCAL-ALIAS", 0, "local.one", "10.5.5.5", ReplyOutcome::NoError},
        {true,  "local.one.",  0, "local.one", "10.5.5.5", ReplyOutcome::NoError},
        {false, "10.5.5.6",    0, "local.one", "10.5.5.6", ReplyOutcome::NoError},
    };
    expectRows(rows);
    EXPECT_EQ(dns.queryCount(), 0u);
}

// The names of this process's threads, as top -H and ps -L show them.
std::multiset<std::string> threadNames()
{
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    return names;
}

TEST_F(CaresTest, TheEventThreadIsNamedWhileItRuns)
{
    EXPECT_EQ(threadNames().count("tandril-dns"), 0u);
    NameService& service = start(config({"127.0.0.1:9"}, 300, 1));
    EXPECT_EQ(threadNames().count("tandril-dns"), 1u);
    service.cleanup();
    EXPECT_EQ(threadNames().count("tandril-dns"), 0u);
}

TEST_F(CaresTest, BlockingLookupsUseTheSameResolver)
{
    FixtureDnsServer dns;
    dns.addPtr("10.0.0.7", "blocking.example");
    dns.addA("blocking.example", {"10.0.0.7"});
    NameService& service = start(config({dns.address()}, 300, 1));
    char name[600];
    ASSERT_TRUE(service.getHostByAddr(addr("10.0.0.7"), name, sizeof name));
    EXPECT_STREQ(name, "blocking.example");
    char small[6];
    ASSERT_TRUE(service.getHostByAddr(addr("10.0.0.7"), small, sizeof small));
    EXPECT_STREQ(small, "block");
    EXPECT_FALSE(service.getHostByAddr(addr("10.0.0.8"), name, sizeof name));

    std::uint32_t found = 0;
    ASSERT_TRUE(service.getHostByName("blocking.example", &found));
    EXPECT_EQ(text(found), "10.0.0.7");
    EXPECT_FALSE(service.getHostByName("missing.example", &found));
}

TEST_F(CaresTest, ConfigureReplacesServers)
{
    FixtureDnsServer first;
    FixtureDnsServer second;
    first.addPtr("10.0.0.1", "first.example");
    second.addPtr("10.0.0.1", "second.example");
    NameService& service = start(config({first.address()}));
    EXPECT_NE(m_info.systemStatus.find(first.address()), std::string::npos) << m_info.systemStatus;
    EXPECT_EQ(m_info.description.rfind("c-ares ", 0), 0u) << m_info.description;
    EXPECT_EQ(m_info.highVersion, 0x0101);
    EXPECT_EQ(reverse("10.0.0.1").name, "first.example");

    EXPECT_FALSE(service.configure(config({"not-an-address"})));
    EXPECT_EQ(reverse("10.0.0.1").name, "first.example");

    ASSERT_TRUE(service.configure(config({second.address(), first.address()})));
    EXPECT_EQ(reverse("10.0.0.1").name, "second.example");
    SocketsInfo info;
    EXPECT_EQ(service.startup(info), 0);
    EXPECT_NE(info.systemStatus.find(second.address()), std::string::npos) << info.systemStatus;
}

TEST_F(CaresTest, OneCompletionPerRequestWithTwentyFiveInFlight)
{
    FixtureDnsServer dns;
    dns.setDelay(std::chrono::milliseconds(30));
    std::map<std::string, int> expected;
    for (int i = 0; i < 25; ++i) {
        std::string address = "10.0.2." + std::to_string(i + 1);
        switch (i % 5) {
        case 0:
            dns.setBehaviour(FixtureDnsServer::reverseName(address), Behaviour::ServFail);
            expected[address] = kErrTryAgain;
            break;
        case 1:
            expected[address] = kErrHostNotFound;
            break;
        default:
            dns.addPtr(address, "h" + std::to_string(i) + ".example");
            expected[address] = 0;
        }
    }
    NameService& service = start(config({dns.address()}, 2000, 1));
    Collector collector;
    static unsigned char buffers[25][kReplyBufferSize];
    std::map<std::uintptr_t, std::string> byHandle;
    int slot = 0;
    for (const auto& [address, error] : expected) {
        auto h =
            service.asyncGetHostByAddr(&collector, kCompletionMessageBase + slot,
                                       addr(address.c_str()), buffers[slot], kReplyBufferLength);
        ASSERT_NE(h, 0u);
        ASSERT_TRUE(byHandle.emplace(h, address).second) << "handle reused";
        ++slot;
    }
    ASSERT_TRUE(collector.waitFor(25));
    service.cleanup(); // anything posted late would show up now
    std::set<std::uintptr_t> seen;
    for (const Completion& c : collector.completions()) {
        ASSERT_TRUE(byHandle.count(c.handle));
        EXPECT_TRUE(seen.insert(c.handle).second) << "second completion for one request";
        const std::string& address = byHandle[c.handle];
        SCOPED_TRACE(address);
        EXPECT_EQ(c.error, expected[address]);
        const unsigned index = c.message - kCompletionMessageBase;
        ASSERT_LT(index, 25u);
        if (c.error == 0) {
            const int number = std::stoi(address.substr(address.rfind('.') + 1)) - 1;
            EXPECT_STREQ(hostEntryName(buffers[index], kReplyBufferSize),
                         ("h" + std::to_string(number) + ".example").c_str());
        }
    }
    EXPECT_EQ(seen.size(), 25u);
}

// Every request first goes to a server whose port is closed; the refusal must move it on to
// the next server at once, also when it arrives while queries are still being sent. The
// per-try timeout is far beyond the completion wait, so a refusal that got lost shows.
TEST_F(CaresTest, RefusingServerIsPassedOverAtOnce)
{
    FixtureDnsServer dns;
    for (int i = 0; i < 25; ++i) {
        dns.addPtr("10.0.5." + std::to_string(i + 1), "r" + std::to_string(i) + ".example");
    }
    const std::uint16_t closed = test::pickFreeLoopbackPort(SOCK_DGRAM);
    ASSERT_NE(closed, 0);
    NameService& service =
        start(config({"127.0.0.1:" + std::to_string(closed), dns.address()}, 60000, 1));
    static unsigned char buffers[25][kReplyBufferSize];
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Collector collector;
        for (int i = 0; i < 25; ++i) {
            const std::string address = "10.0.5." + std::to_string(i + 1);
            ASSERT_NE(service.asyncGetHostByAddr(&collector, kCompletionMessageBase + i,
                                                 addr(address.c_str()), buffers[i],
                                                 kReplyBufferLength),
                      0u);
        }
        ASSERT_TRUE(collector.waitFor(25));
        for (const Completion& c : collector.completions()) {
            const unsigned index = c.message - kCompletionMessageBase;
            ASSERT_LT(index, 25u);
            EXPECT_EQ(c.error, 0);
            EXPECT_STREQ(hostEntryName(buffers[index], kReplyBufferSize),
                         ("r" + std::to_string(index) + ".example").c_str());
        }
    }
}

// The engine may start the next lookup from inside a completion; when that runs on the
// resolver's own thread the request must still start.
TEST_F(CaresTest, CompletionMayStartTheNextRequest)
{
    FixtureDnsServer dns;
    dns.addPtr("10.0.4.1", "chain.example");
    m_dir.write("hosts", "10.0.4.2 local.chain\n");
    NameService& service = start(config({dns.address()}));
    struct Chain final : MessageTarget
    {
        NameService* service = nullptr;
        unsigned char buffer[kReplyBufferSize];
        Collector done;
        int left = 6;
        void post(unsigned message, std::uintptr_t handle, long lParam) override
        {
            if (--left == 0 || completionError(lParam) != 0) {
                done.post(message, handle, lParam);
                return;
            }
            // Alternate between a DNS answer and an answer from the hosts file.
            const char* next = left % 2 ? "10.0.4.1" : "10.0.4.2";
            if (!service->asyncGetHostByAddr(this, message, addr(next), buffer,
                                             kReplyBufferLength)) {
                done.post(message, 0, makeCompletionLParam(kErrNoRecovery));
            }
        }
    } chain;
    chain.service = &service;
    ASSERT_NE(service.asyncGetHostByAddr(&chain, kCompletionMessageBase, addr("10.0.4.1"),
                                         chain.buffer, kReplyBufferLength),
              0u);
    ASSERT_TRUE(chain.done.waitFor(1));
    EXPECT_EQ(chain.done.completions().at(0).error, 0);
    EXPECT_EQ(chain.left, 0);
}

TEST_F(CaresTest, CleanupEndsOutstandingRequests)
{
    FixtureDnsServer dns;
    dns.setDefaultBehaviour(Behaviour::Drop);
    NameService& service = start(config({dns.address()}, 5000, 2));
    Collector collector;
    unsigned char buffers[3][kReplyBufferSize];
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(service.asyncGetHostByAddr(&collector, kCompletionMessageBase, addr("10.0.3.1"),
                                             buffers[i], kReplyBufferLength),
                  0u);
    }
    // On the wire, not only queued: ending them is the channels' work.
    const auto until = std::chrono::steady_clock::now() + kCompletionWait;
    while (dns.queryCount() < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(dns.queryCount(), 3u);
    service.cleanup();
    auto completions = collector.completions();
    ASSERT_EQ(completions.size(), 3u);
    for (const Completion& c : completions) {
        EXPECT_EQ(c.error, kErrTryAgain);
    }
    EXPECT_EQ(service.asyncGetHostByAddr(&collector, kCompletionMessageBase, addr("10.0.3.1"),
                                         buffers[0], kReplyBufferLength),
              0u);
}

// Requests beyond the default pool, started as one batch: every one starts and completes
// once, with its own name in its own buffer, against several servers that share the load.
TEST_F(CaresTest, ThousandsInFlightOverSeveralServers)
{
    constexpr int kCount = 3000;
    constexpr std::size_t kSmallReply = 512;
    FixtureDnsServer first;
    FixtureDnsServer second;
    for (FixtureDnsServer* dns : {&first, &second}) {
        for (int i = 0; i < kCount; ++i) {
            dns->addPtr("10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                        "m" + std::to_string(i) + ".example");
        }
    }
    ResolverConfig c = config({first.address(), second.address()}, 5000, 2);
    c.lookupsInFlight = kCount;
    NameService& service = start(c);
    Collector collector;
    static unsigned char buffers[kCount][kSmallReply];
    std::set<std::uintptr_t> handles;
    // Started as one batch: the service is woken once, at its end.
    service.beginBatch();
    for (int i = 0; i < kCount; ++i) {
        const std::string address =
            "10.8." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        const auto h = service.asyncGetHostByAddr(&collector, kCompletionMessageBase + i,
                                                  addr(address.c_str()), buffers[i], kSmallReply);
        ASSERT_NE(h, 0u) << i;
        handles.insert(h);
    }
    service.endBatch();
    ASSERT_TRUE(collector.waitFor(kCount));
    service.cleanup();
    const auto completions = collector.completions();
    ASSERT_EQ(completions.size(), static_cast<std::size_t>(kCount));
    std::set<unsigned> slots;
    for (const Completion& done : completions) {
        EXPECT_TRUE(handles.count(done.handle));
        const unsigned index = done.message - kCompletionMessageBase;
        ASSERT_LT(index, static_cast<unsigned>(kCount));
        EXPECT_TRUE(slots.insert(index).second) << "second completion for " << index;
        EXPECT_EQ(done.error, 0) << index;
        EXPECT_STREQ(hostEntryName(buffers[index], kSmallReply),
                     ("m" + std::to_string(index) + ".example").c_str());
    }
    // Both servers took part; a query asked twice (a retry) would show in the sum.
    EXPECT_GT(first.queryCount(), static_cast<std::size_t>(kCount / 10));
    EXPECT_GT(second.queryCount(), static_cast<std::size_t>(kCount / 10));
    EXPECT_EQ(first.queryCount() + second.queryCount(), static_cast<std::size_t>(kCount));
}

// The requests taken beyond the lookups in flight wait in the service: however many servers
// have room, no more than the setting are asked at once, each waiting one goes out as an
// answer makes room, asked once, and a cancel withdraws the waiting ones.
TEST_F(CaresTest, RequestsTakenAheadWaitForRoomWithinTheSettingUnlessWithdrawn)
{
    constexpr int kInFlight = 10;
    FixtureDnsServer first;
    FixtureDnsServer second;
    ResolverConfig c = config({first.address(), second.address()}, 5000, 1);
    c.lookupsInFlight = kInFlight;
    NameService& service = start(c);
    const int total = kInFlight + service.requestsAhead(kInFlight);
    ASSERT_GT(total, kInFlight);
    EXPECT_EQ(service.requestsAhead(1), 0); // one at a time keeps the input's order
    ASSERT_LE(total, 256);
    for (FixtureDnsServer* dns : {&first, &second}) {
        for (int i = 0; i < total; ++i) {
            dns->addPtr("10.0.10." + std::to_string(i + 1), "a" + std::to_string(i) + ".example");
        }
        dns->holdAnswers(true);
    }
    static unsigned char buffers[256][kReplyBufferSize];
    auto askAll = [&](Collector& into) {
        service.beginBatch();
        for (int i = 0; i < total; ++i) {
            const std::string address = "10.0.10." + std::to_string(i + 1);
            EXPECT_NE(service.asyncGetHostByAddr(&into, kCompletionMessageBase + i,
                                                 addr(address.c_str()), buffers[i],
                                                 kReplyBufferLength),
                      0u);
        }
        service.endBatch();
    };
    auto asked = [&] { return first.queryCount() + second.queryCount(); };
    auto waitAsked = [&](int count) {
        for (int i = 0; i < 100 && asked() < static_cast<std::size_t>(count); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    Collector collector;
    askAll(collector);
    waitAsked(kInFlight);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(asked(), static_cast<std::size_t>(kInFlight));
    EXPECT_EQ(service.requestsWaiting(), total - kInFlight);
    first.holdAnswers(false);
    second.holdAnswers(false);
    ASSERT_TRUE(collector.waitFor(static_cast<std::size_t>(total)));
    for (const Completion& done : collector.completions()) {
        const unsigned index = done.message - kCompletionMessageBase;
        EXPECT_EQ(done.error, 0) << index;
        EXPECT_STREQ(hostEntryName(buffers[index], kReplyBufferSize),
                     ("a" + std::to_string(index) + ".example").c_str());
    }
    EXPECT_EQ(asked(), static_cast<std::size_t>(total));
    EXPECT_EQ(service.requestsWaiting(), 0);

    // A cancel withdraws those still waiting: they end at once, never asked, while the ones
    // the servers hold are answered as usual.
    Collector afterCancel;
    first.holdAnswers(true);
    second.holdAnswers(true);
    askAll(afterCancel);
    waitAsked(total + kInFlight);
    service.withdrawWaiting();
    ASSERT_TRUE(afterCancel.waitFor(static_cast<std::size_t>(total - kInFlight)));
    for (const Completion& done : afterCancel.completions()) {
        EXPECT_EQ(done.error, kErrWithdrawn);
    }
    EXPECT_EQ(service.requestsWaiting(), 0);
    first.holdAnswers(false);
    second.holdAnswers(false);
    ASSERT_TRUE(afterCancel.waitFor(static_cast<std::size_t>(total)));
    const auto all = afterCancel.completions();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const Completion& done) { return done.error == 0; }),
              kInFlight);
    EXPECT_EQ(asked(), static_cast<std::size_t>(total + kInFlight));
}

// A request started after sendNextFirst() (a confirming lookup) is asked as soon as an answer
// makes room, before the requests that were already waiting.
TEST_F(CaresTest, ARequestThatGoesFirstPassesThoseWaiting)
{
    constexpr int kInFlight = 4;
    constexpr int kWaiting = 6;
    FixtureDnsServer dns;
    for (int i = 0; i < kInFlight + kWaiting; ++i) {
        dns.addPtr("10.0.11." + std::to_string(i + 1), "w" + std::to_string(i) + ".example");
    }
    dns.addA("urgent.example", {"10.0.11.99"});
    ResolverConfig c = config({dns.address()}, 5000, 1);
    c.lookupsInFlight = kInFlight;
    NameService& service = start(c);
    static unsigned char buffers[kInFlight + kWaiting + 1][kReplyBufferSize];
    Collector collector;
    dns.holdAnswers(true);
    for (int i = 0; i < kInFlight + kWaiting; ++i) {
        const std::string address = "10.0.11." + std::to_string(i + 1);
        ASSERT_NE(service.asyncGetHostByAddr(&collector, kCompletionMessageBase + i,
                                             addr(address.c_str()), buffers[i], kReplyBufferLength),
                  0u);
    }
    for (int i = 0; i < 100 && dns.queryCount() < kInFlight; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    service.sendNextFirst();
    ASSERT_NE(service.asyncGetHostByName(&collector, kCompletionMessageBase + 20, "urgent.example",
                                         buffers[kInFlight + kWaiting], kReplyBufferLength),
              0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dns.holdAnswers(false);
    ASSERT_TRUE(collector.waitFor(kInFlight + kWaiting + 1));
    const auto questions = dns.questions();
    ASSERT_EQ(questions.size(), static_cast<std::size_t>(kInFlight + kWaiting + 1));
    // The A question right after the first answers, then the waiting PTR questions.
    for (std::size_t i = 0; i < questions.size(); ++i) {
        EXPECT_EQ(questions[i].type, i == kInFlight ? 1 : 12) << i;
    }
}

// Allowing 10,000 in flight makes many sockets, but a window far smaller than that asks from
// as few as the smallest setting uses: more would only cost system calls per answer.
TEST_F(CaresTest, ASmallWindowAsksFromFewSockets)
{
    constexpr int kCount = 300;
    FixtureDnsServer dns;
    for (int i = 0; i < kCount; ++i) {
        dns.addPtr("10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                   "s" + std::to_string(i) + ".example");
    }
    ResolverConfig c = config({dns.address()}, 5000, 1);
    c.lookupsInFlight = kMaxLookupsInFlight;
    NameService& service = start(c);
    static unsigned char buffers[kCount][512];
    Collector collector;
    service.beginBatch();
    for (int i = 0; i < kCount; ++i) {
        const std::string address =
            "10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        ASSERT_NE(service.asyncGetHostByAddr(&collector, kCompletionMessageBase + i,
                                             addr(address.c_str()), buffers[i], 512),
                  0u);
    }
    service.endBatch();
    ASSERT_TRUE(collector.waitFor(kCount));
    for (const Completion& done : collector.completions()) {
        EXPECT_EQ(done.error, 0);
    }
    EXPECT_GE(dns.udpPortCount(), 1u);
    EXPECT_LE(dns.udpPortCount(), 4u);
}

// A server that answers nothing costs each request sent to it one timeout: the next try goes
// to the server that answers, and once it has been silent a few times it is passed over.
TEST_F(CaresTest, SilentServerIsPassedOver)
{
    FixtureDnsServer silent;
    silent.setDefaultBehaviour(Behaviour::Drop);
    FixtureDnsServer dns;
    for (int i = 0; i < 25; ++i) {
        dns.addPtr("10.0.6." + std::to_string(i + 1), "s" + std::to_string(i) + ".example");
    }
    NameService& service = start(config({silent.address(), dns.address()}, 1000, 1));
    static unsigned char buffers[25][kReplyBufferSize];
    std::size_t silentBefore = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Collector collector;
        for (int i = 0; i < 25; ++i) {
            const std::string address = "10.0.6." + std::to_string(i + 1);
            ASSERT_NE(service.asyncGetHostByAddr(&collector, kCompletionMessageBase + i,
                                                 addr(address.c_str()), buffers[i],
                                                 kReplyBufferLength),
                      0u);
        }
        ASSERT_TRUE(collector.waitFor(25));
        for (const Completion& c : collector.completions()) {
            const unsigned index = c.message - kCompletionMessageBase;
            ASSERT_LT(index, 25u);
            EXPECT_EQ(c.error, 0) << index;
            EXPECT_STREQ(hostEntryName(buffers[index], kReplyBufferSize),
                         ("s" + std::to_string(index) + ".example").c_str());
        }
        if (round == 0) {
            EXPECT_GT(silent.queryCount(), 0u);
            silentBefore = silent.queryCount();
        }
    }
    // The second round went to the answering server, but for one query that asks again.
    EXPECT_LE(silent.queryCount() - silentBefore, 1u);
}

// Asking one query at a time is for a server that another one stands in for. Alone (or with
// every other server silent too) a silent server keeps its window: the next tries of requests
// that timed out together are sent together, so they end after a timeout per try and not one
// after another (a cancel against a dead server used to drain one slot per timeout).
TEST_F(CaresTest, AServerSilentWithNoneToStandInKeepsItsWindow)
{
    for (int servers : {1, 2}) {
        SCOPED_TRACE(servers);
        FixtureDnsServer silent[2];
        std::vector<std::string> addresses;
        for (int i = 0; i < servers; ++i) {
            silent[i].setDefaultBehaviour(Behaviour::Drop);
            addresses.push_back(silent[i].address());
        }
        NameService& service = start(config(addresses, 400, 2));
        static unsigned char buffers[25][kReplyBufferSize];
        Collector collector;
        askInOneBatch(service, collector, "10.0.7.", buffers);
        // By the first request's end (its last try timed out) every last try was asked.
        ASSERT_TRUE(collector.waitFor(1));
        std::size_t asked = 0;
        for (const FixtureDnsServer& s : silent) {
            asked += s.queryCount();
        }
        EXPECT_EQ(asked, 50u * static_cast<unsigned>(servers)); // each try asks every server
        ASSERT_TRUE(collector.waitFor(25));
        for (const Completion& c : collector.completions()) {
            EXPECT_EQ(c.error, kErrTryAgain) << c.message - kCompletionMessageBase;
        }
    }
}

// With a cap on queries per second the queries are spread out; without one they all leave
// at once (which the other tests rely on).
TEST_F(CaresTest, QueriesPerSecondCapsTheRate)
{
    FixtureDnsServer dns;
    for (int i = 0; i < 30; ++i) {
        dns.addPtr("10.0.7." + std::to_string(i + 1), "q" + std::to_string(i) + ".example");
    }
    ResolverConfig c = config({dns.address()});
    c.queriesPerSecond = 40;
    NameService& service = start(c);
    static unsigned char buffers[30][kReplyBufferSize];
    Collector collector;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
        const std::string address = "10.0.7." + std::to_string(i + 1);
        ASSERT_NE(service.asyncGetHostByAddr(&collector, kCompletionMessageBase + i,
                                             addr(address.c_str()), buffers[i], kReplyBufferLength),
                  0u);
    }
    ASSERT_TRUE(collector.waitFor(30));
    // 30 queries at 40 a second, two of them in the first burst: at least 0.7 s.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(650));
    for (const Completion& done : collector.completions()) {
        EXPECT_EQ(done.error, 0);
    }
}

// A truncated UDP answer says the server was asked too much at once: its window shrinks as
// after a timeout (never below the default of 25), and the answer still comes over TCP. The
// window shows as the queries the server holds unanswered while more are waiting.
TEST_F(CaresTest, ATruncatedAnswerShrinksTheServersWindow)
{
    constexpr int kWaiting = 100;
    static unsigned char buffers[kWaiting][kReplyBufferSize];
    auto heldAfter = [&](bool truncated) -> std::size_t {
        FixtureDnsServer dns;
        dns.addPtr("10.0.8.1", "first.example");
        if (truncated) {
            dns.setBehaviour(FixtureDnsServer::reverseName("10.0.8.1"), Behaviour::TruncatedUdp);
        }
        for (int i = 0; i < kWaiting; ++i) {
            dns.addPtr("10.0.9." + std::to_string(i + 1), "w" + std::to_string(i) + ".example");
        }
        ResolverConfig c = config({dns.address()}, 5000, 1);
        c.lookupsInFlight = 1000;
        NameService& service = start(c);
        {
            Collector first;
            EXPECT_NE(service.asyncGetHostByAddr(&first, kCompletionMessageBase, addr("10.0.8.1"),
                                                 buffers[0], kReplyBufferLength),
                      0u);
            if (!first.waitFor(1)) {
                ADD_FAILURE() << "no completion";
                return 0;
            }
            EXPECT_EQ(first.completions()[0].error, 0);
            EXPECT_STREQ(hostEntryName(buffers[0], kReplyBufferSize), "first.example");
        }
        const std::size_t before = dns.queryCount();
        dns.holdAnswers(true);
        Collector collector;
        askInOneBatch(service, collector, "10.0.9.", buffers);
        const std::size_t held = settledQueryCount(dns, before);
        dns.holdAnswers(false);
        EXPECT_TRUE(collector.waitFor(kWaiting));
        for (const Completion& done : collector.completions()) {
            EXPECT_EQ(done.error, 0);
        }
        service.cleanup();
        return held;
    };
    const std::size_t plain = heldAfter(false);
    const std::size_t truncated = heldAfter(true);
    EXPECT_LT(truncated, plain);
    EXPECT_GE(truncated, 25u);
    EXPECT_LT(plain, static_cast<std::size_t>(kWaiting));
}

// A long batch of requests does not wait for its end to be asked: the server has the first
// ones while the rest are still being made.
TEST_F(CaresTest, ALongBatchIsAskedBeforeItEnds)
{
    constexpr int kCount = 100;
    static unsigned char buffers[kCount][kReplyBufferSize];
    FixtureDnsServer dns;
    for (int i = 1; i <= kCount; ++i) {
        dns.addPtr("10.0.11." + std::to_string(i), "l.example");
    }
    ResolverConfig c = config({dns.address()}, 5000, 1);
    c.lookupsInFlight = 1000;
    NameService& service = start(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // until the service sleeps
    Collector collector;
    askInOneBatch(service, collector, "10.0.11.", buffers, false);
    // Under the second after which an idle service looks again of its own accord.
    for (int waited = 0; waited < 30 && dns.queryCount() == 0; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(dns.queryCount(), 0u);
    service.endBatch();
    EXPECT_TRUE(collector.waitFor(kCount));
}

// Before a server has answered at all, its window opens further as time passes: one a
// network away is asked for more than the first 32 while the first answers are on their way,
// but for no more than four times as many, and never more than the setting allows.
TEST_F(CaresTest, AServerThatHasNotAnsweredYetIsAskedMoreAsTimePasses)
{
    constexpr int kWaiting = 300;
    static unsigned char buffers[kWaiting][kReplyBufferSize];
    // The setting, and the queries the server holds before it answers one.
    constexpr std::pair<int, int> kCases[] = {
        {1000, 128},
        {100,  100}
    };
    for (const auto& [allowed, held] : kCases) {
        SCOPED_TRACE(allowed);
        FixtureDnsServer dns;
        for (int i = 1; i <= 250; ++i) {
            dns.addPtr("10.0.10." + std::to_string(i), "b.example");
        }
        ResolverConfig c = config({dns.address()}, 5000, 1);
        c.lookupsInFlight = allowed;
        NameService& service = start(c);
        dns.holdAnswers(true);
        Collector collector;
        askInOneBatch(service, collector, "10.0.10.", buffers);
        EXPECT_EQ(settledQueryCount(dns), static_cast<std::size_t>(held));
        dns.holdAnswers(false);
        EXPECT_TRUE(collector.waitFor(kWaiting));
        service.cleanup();
    }
}

TEST(ResolverTiming, FollowsResolvConfOptions)
{
    test::TempDir dir;
    struct Case
    {
        const char* resolvConf;
        int configTimeoutMs;
        int configTries;
        int timeoutMs;
        int tries;
    };
    const Case cases[] = {
        {"",                                              0,   0, 5000,  2},
        {"options timeout:1 attempts:3\n",                0,   0, 1000,  3},
        {"options timeout:99 attempts:9\n",               0,   0, 30000, 5},
        {"options timeout:0 attempts:0\n",                0,   0, 1000,  1},
        {"options rotate timeout:2\noptions timeout:3\n", 0,   0, 3000,  2},
        {"options timeout:x attempts:\n",                 0,   0, 5000,  2},
        {"options timeout:2 attempts:4\n",                300, 1, 300,   1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resolvConf);
        dir.write("resolv.conf", c.resolvConf);
        ResolverConfig config;
        config.resolvConfPath = dir.file("resolv.conf");
        config.timeoutMs = c.configTimeoutMs;
        config.tries = c.configTries;
        ResolverTiming timing = effectiveTiming(config);
        EXPECT_EQ(timing.timeoutMs, c.timeoutMs);
        EXPECT_EQ(timing.tries, c.tries);
    }
    ResolverConfig missing;
    missing.resolvConfPath = dir.file("absent");
    EXPECT_EQ(effectiveTiming(missing).timeoutMs, 5000);
}

TEST(NameServerList, SplitsAndChecksEntries)
{
    struct Case
    {
        const char* text;
        bool ok;
        std::vector<std::string> servers;
    };
    const Case cases[] = {
        {"",                                   true,  {}                                       },
        {"10.0.0.1",                           true,  {"10.0.0.1"}                             },
        {" 10.0.0.1, 10.0.0.2:5353  [::1]:53", true,  {"10.0.0.1", "10.0.0.2:5353", "[::1]:53"}},
        {"::1",                                true,  {"::1"}                                  },
        {"10.0.0.1:0",                         false, {}                                       },
        {"10.0.0.1:65536",                     false, {}                                       },
        {"10.0.0.1:",                          false, {}                                       },
        {"name.example",                       false, {}                                       },
        {"10.0.0.1;10.0.0.2",                  false, {}                                       },
        {"[::1]x",                             false, {}                                       },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> out = {"untouched"};
        EXPECT_EQ(parseNameServerList(c.text, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out, c.servers);
        } else {
            EXPECT_EQ(out, std::vector<std::string>{"untouched"});
        }
    }
}

// IPv6 requests: the PTR of an address's ip6.arpa name, and a name's AAAA records along the
// search list; their host entries hold IPv6 addresses only. This server refuses ip6.arpa names
// it holds nothing under, and that answer is passed on; a literal is its own answer, its name
// escaped as every name is.
TEST_F(CaresTest, Ipv6RequestsAskIp6ArpaPtrAndAaaa)
{
    TANDRIL_SKIP_WITHOUT_DNSMASQ();
    test::DnsmasqServer dns("10.1.2.3 host.test\n2001:db8::5 six.test\n", {});
    ASSERT_TRUE(dns.start());
    start(config({dns.address()}));
    auto ask = [&](bool forward, const char* query) {
        Collector collector;
        Ipv6Address address;
        std::uintptr_t h = 0;
        if (forward) {
            h = m_service->asyncGetHostByName6(&collector, kCompletionMessageBase + 3, query,
                                               m_buffer, kReplyBufferLength);
        } else if (parseIpv6(query, address)) {
            h = m_service->asyncGetHostByAddr6(&collector, kCompletionMessageBase + 3, address,
                                               m_buffer, kReplyBufferLength);
        }
        Result r = finish(h, collector);
        EXPECT_TRUE(r.address.empty()) << "an IPv4 address in an IPv6 entry";
        Ipv6Address first;
        char firstText[kIpv6TextCapacity] = {};
        if (hostEntryFirstAddress6(m_buffer, kReplyBufferSize, &first)) {
            formatIpv6(first, firstText, sizeof firstText);
        }
        r.address = firstText;
        return r;
    };
    const struct
    {
        bool forward;
        const char* query;
        int error;
        const char* name;
        const char* address;
    } rows[] = {
        {false, "2001:db8::5",   0,              "six.test",                "2001:db8::5"},
        {false, "2001:db8:0::5", 0,              "six.test",                "2001:db8::5"},
        {false, "2001:db8::6",   kErrNoRecovery, "",                        ""           }, // refused here
        {true,  "six.test",      0,              "six.test",                "2001:db8::5"},
        {true,  "six",           0,              "six.test",                "2001:db8::5"}, // search list
        {true,  "host.test",     kErrNoData,     "",                        ""           },
        {true,  "2001:DB8::7",   0,              "2001\\058DB8\\058\\0587", "2001:db8::7"}, // escaped
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.query);
        const Result r = ask(row.forward, row.query);
        ASSERT_TRUE(r.completed);
        EXPECT_EQ(r.error, row.error);
        EXPECT_EQ(r.name, row.name);
        EXPECT_EQ(r.address, row.address);
    }
}

} // namespace
} // namespace tandril
