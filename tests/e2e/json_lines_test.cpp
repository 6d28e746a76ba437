// JSON lines from the built program against the fixture DNS server on loopback: every line read
// by Python's strict UTF-8 decoder and JSON parser and held against the delimited line of the
// same item, hostile names as their own bytes, the DNS outcome of each item's own lookup in the
// reverse batch, the forward batch and the probe, and delimited output untouched while JSON
// lines are off.
#include "tests/e2e/console_run.h"
#include "tests/support/fixture_dns_server.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace tandril::test {
namespace {

namespace fs = std::filesystem;
using Behaviour = FixtureDnsServer::Behaviour;

// A PTR target with a quote, a backslash, a control byte, UTF-8, a lone Latin-1 byte and a dot
// inside a label; its A record confirms it.
const std::vector<std::string> kHostileLabels = {"q\"b\\s", "c\x01t", "caf\xc3\xa9",
                                                 "l1\xe9",  "a.b",    "x"};
// The name as the delimited line shows it, and as JSON has it back.
constexpr const char* kHostileEscaped = "q\\034b\\092s.c\\001t.caf\\195\\169.l1\\233.a\\046b.x";
constexpr const char* kHostileReversed = "x.a\\046b.l1\\233.caf\\195\\169.c\\001t.q\\034b\\092s";
constexpr const char* kHostileJson = "q\\\"b\\\\s.c\\u0001t.caf\xc3\xa9.l1\xc3\xa9.a.b.x";
constexpr const char* kHostileReversedJson = "x.a.b.l1\xc3\xa9.caf\xc3\xa9.c\\u0001t.q\\\"b\\\\s";

constexpr const char* kReverseInput = "GET 10.4.0.1 a\n10.4.0.2 b\n10.4.0.3 c\n10.4.0.4 d\n"
                                      "10.4.0.5 e\n10.4.0.6 f\n10.4.0.7 g\n255.255.255.255 h\n"
                                      "10.4.0.1 again\n";

// The outcome each reverse item's own lookup ends in ("null": no lookup was made).
const std::map<std::string, std::string> kReverseOutcomes = {
    {"10.4.0.1",        "NOERROR" },
    {"10.4.0.2",        "NXDOMAIN"},
    {"10.4.0.3",        "NODATA"  },
    {"10.4.0.4",        "SERVFAIL"},
    {"10.4.0.5",        "REFUSED" },
    {"10.4.0.6",        "TIMEOUT" },
    {"10.4.0.7",        "NOERROR" },
    {"255.255.255.255", "null"    },
};

const std::map<std::string, std::string> kForwardOutcomes = {
    {"ok.test", "NOERROR" },
    {"nx.test", "NXDOMAIN"},
    {"nd.test", "NODATA"  },
    {"sf.test", "SERVFAIL"},
    {"rf.test", "REFUSED" },
    {"to.test", "TIMEOUT" },
};

std::string hex(const std::string& bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += kDigits[static_cast<unsigned char>(c) >> 4];
        out += kDigits[static_cast<unsigned char>(c) & 0xf];
    }
    return out;
}

std::vector<std::string> splitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t tab = line.find('\t'); tab != std::string::npos;
         tab = line.find('\t', start)) {
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// The text of a plain string member ("DecimalAddress":"10.4.0.1") of a JSON line.
std::string member(const std::string& line, const std::string& key)
{
    const std::string head = "\"" + key + "\":\"";
    const std::size_t start = line.find(head);
    if (start == std::string::npos) {
        return "<no " + key + ">";
    }
    const std::size_t from = start + head.size();
    return line.substr(from, line.find('"', from) - from);
}

class JsonLinesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        dns.addPtrLabels("10.4.0.1", kHostileLabels);
        dns.addALabels(kHostileLabels, {"10.4.0.1"});
        const std::pair<const char*, Behaviour> failures[] = {
            {"10.4.0.2", Behaviour::NxDomain},
            {"10.4.0.3", Behaviour::NoData  },
            {"10.4.0.4", Behaviour::ServFail},
            {"10.4.0.5", Behaviour::Refused },
            {"10.4.0.6", Behaviour::Drop    },
        };
        for (const auto& [address, behaviour] : failures) {
            dns.setBehaviour(FixtureDnsServer::reverseName(address), behaviour);
        }
        dns.addPtr("10.4.0.7", "ok.test");
        dns.addA("ok.test", {"10.4.0.7"});
        dns.setBehaviour("nx.test", Behaviour::NxDomain);
        dns.setBehaviour("nd.test", Behaviour::NoData);
        dns.setBehaviour("sf.test", Behaviour::ServFail);
        dns.setBehaviour("rf.test", Behaviour::Refused);
        dns.setBehaviour("to.test", Behaviour::Drop);
        dir.write("in.txt", kReverseInput);
        dir.write("names.txt", "ok.test nx.test\nnd.test sf.test rf.test to.test ok.test\n");
        settings();
    }

    void settings(const std::string& extra = {}) const
    {
        dir.write("tandril.ini", "[general]\r\nname_servers=" + dns.address()
                                     + "\r\nlookup_timeout_ms=200\r\nlookup_tries=1\r\n" + extra);
    }

    ConsoleRun run(std::vector<std::string> args) const
    {
        ConsoleRun r = runTandril(dir.path(), std::move(args));
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }

    // The same run twice, without the cache: its delimited lines (tabs, all seven fields) and
    // its JSON lines. Every JSON line must be strict JSON whose members are the delimited
    // line's texts, names unescaped, and whose outcome is the item's. key names the member
    // that tells the items apart.
    void expectJsonMatchesDelimited(const std::vector<std::string>& args,
                                    const std::string& key,
                                    const std::map<std::string, std::string>& outcomes)
    {
        std::vector<std::string> delimitedArgs = args;
        delimitedArgs.insert(delimitedArgs.end(), {"--no-cache", "--delimiter=tab"});
        std::vector<std::string> jsonArgs = args;
        jsonArgs.insert(jsonArgs.end(), {"--no-cache", "--format=jsonl"});
        const ConsoleRun delimited = run(delimitedArgs);
        const ConsoleRun json = run(jsonArgs);
        EXPECT_EQ(json.out.find('\r'), std::string::npos) << "JSON lines end in LF";

        const int keyField = key == "Hostname" ? 2 : 1;
        std::map<std::string, std::vector<std::string>> texts;
        for (const std::string& line : splitLines(delimited.out, "\n")) {
            std::vector<std::string> fields = splitTabs(line);
            ASSERT_EQ(fields.size(), 7u) << line;
            texts[fields[keyField]] = std::move(fields);
        }
        std::map<std::string, std::string> lines;
        for (const std::string& line : splitLines(json.out, "\n")) {
            ASSERT_EQ(line.front(), '{') << "no header line: " << line;
            lines[member(line, key)] = line;
        }
        ASSERT_EQ(lines.size(), outcomes.size()) << json.out;
        ASSERT_EQ(texts.size(), outcomes.size()) << delimited.out;

        std::string cases;
        std::string jsonLines;
        for (const auto& [item, outcome] : outcomes) {
            SCOPED_TRACE(item);
            ASSERT_TRUE(texts.count(item) && lines.count(item));
            cases += outcome + " 1 2 3 4 5 6 7";
            for (const std::string& text : texts[item]) {
                cases += " " + hex(text);
            }
            cases += "\n";
            jsonLines += lines[item] + "\n";
        }
        dir.write("cases", cases);
        dir.write("lines", jsonLines);
        const std::string command = "python3 " TANDRIL_SOURCE_DIR "/tests/output/json_check.py '"
                                    + dir.file("cases") + "' '" + dir.file("lines") + "' >'"
                                    + dir.file("report") + "' 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << dir.read("report");
        EXPECT_EQ(dir.read("report"), std::to_string(outcomes.size()) + " lines checked\n");
        m_lines = std::move(lines);
    }

    FixtureDnsServer dns;
    TempDir dir;
    std::map<std::string, std::string> m_lines; // the last JSON lines, by item
};

TEST_F(JsonLinesTest, TheReverseBatchWritesOneStrictObjectPerItem)
{
    expectJsonMatchesDelimited({"reverse", "in.txt"}, "DecimalAddress", kReverseOutcomes);
    EXPECT_EQ(m_lines["10.4.0.1"], std::string("{\"HexAddress\":\"0a040001\",\"DecimalAddress\":"
                                               "\"10.4.0.1\",\"Hostname\":\"")
                                       + kHostileJson + "\",\"RevOrderHostname\":\""
                                       + kHostileReversedJson + "\",\"RevHostName\":\""
                                       + kHostileJson
                                       + "\",\"Status\":\"OK\",\"Count\":2,\"outcome\":"
                                         "\"NOERROR\"}");
    EXPECT_EQ(m_lines["10.4.0.4"],
              "{\"HexAddress\":\"0a040004\",\"DecimalAddress\":\"10.4.0.4\",\"Hostname\":"
              "\"NotFound\",\"RevOrderHostname\":\"NotFound\",\"RevHostName\":\"NotFound\","
              "\"Status\":\"\",\"Count\":1,\"outcome\":\"SERVFAIL\"}");
}

TEST_F(JsonLinesTest, TheForwardBatchReportsEachOutcomeOfItsOwnLookup)
{
    expectJsonMatchesDelimited({"forward", "names.txt"}, "Hostname", kForwardOutcomes);
}

TEST_F(JsonLinesTest, TheProbeReportsEachOutcome)
{
    std::map<std::string, std::string> outcomes = kReverseOutcomes;
    outcomes.erase("255.255.255.255");
    expectJsonMatchesDelimited({"probe", "10.4.0.1", "10.4.0.8"}, "DecimalAddress", outcomes);
    EXPECT_NE(m_lines["10.4.0.1"].find(",\"Count\":1,"), std::string::npos) << m_lines["10.4.0.1"];
}

// The chosen fields alone, in their order, and an answer from the cache (kept by a run without
// verification): the cache keeps only what was found, so such an item reports NOERROR; what was
// not found is asked again.
TEST_F(JsonLinesTest, ChosenFieldsAndCachedAnswers)
{
    const std::vector<std::string> args = {
        "reverse", "--format=jsonl", "--no-verify", "--fields=Status,Hostname",
        "-o",      "out.jsonl",      "in.txt"};
    run(args);
    const std::string first = dir.read("out.jsonl");
    const std::string hostile = std::string("{\"Status\":\"OK\",\"Hostname\":\"") + kHostileJson
                                + "\",\"outcome\":\"NOERROR\"}\n";
    EXPECT_NE(first.find(hostile), std::string::npos) << first;
    EXPECT_EQ(first.find('\r'), std::string::npos) << "LF in a named file too";
    EXPECT_EQ(first.rfind("{", 0), 0u) << "no header line";
    const std::size_t queries = dns.queryCount(FixtureDnsServer::reverseName("10.4.0.1"));

    const ConsoleRun second = run(args);
    EXPECT_NE(second.err.find("2 from cache"), std::string::npos) << second.err;
    EXPECT_EQ(dns.queryCount(FixtureDnsServer::reverseName("10.4.0.1")), queries);
    const std::string again = dir.read("out.jsonl");
    EXPECT_NE(again.find(hostile), std::string::npos) << again;
    EXPECT_NE(again.find("{\"Status\":\"OK\",\"Hostname\":\"ok.test\",\"outcome\":\"NOERROR\"}\n"),
              std::string::npos)
        << again;
    EXPECT_NE(again.find("{\"Status\":\"\",\"Hostname\":\"NotFound\",\"outcome\":\"NXDOMAIN\"}\n"),
              std::string::npos)
        << again;
    EXPECT_EQ(splitLines(again, "\n", 0), splitLines(first, "\n", 0));
}

// The setting turns JSON lines on for every run, the slash form's too; --format=delimited
// turns them off for one run; off, the output is the delimited file it always was.
TEST_F(JsonLinesTest, TheSettingAndTheDelimitedLinesItLeavesAlone)
{
    const std::vector<std::string> expected = {
        "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count",
        "0a040001,10.4.0.1," + std::string(kHostileEscaped) + "," + kHostileReversed + ","
            + kHostileEscaped + ",OK,2",
        "0a040002,10.4.0.2,NotFound,NotFound,NotFound,,1",
        "0a040003,10.4.0.3,NotFound,NotFound,NotFound,,1",
        "0a040004,10.4.0.4,NotFound,NotFound,NotFound,,1",
        "0a040005,10.4.0.5,NotFound,NotFound,NotFound,,1",
        "0a040006,10.4.0.6,NotFound,NotFound,NotFound,,1",
        "0a040007,10.4.0.7,ok.test,test.ok,ok.test,OK,1",
        "ffffffff,255.255.255.255,BadFormat,BadFormat,BadFormat,,1",
    };
    const std::vector<std::string> slash = {"/revbatch", "/revbatchinfile=in.txt",
                                            "/revbatchoutfile=out.txt"};
    const struct
    {
        std::string setting;
        std::vector<std::string> args;
        bool json;
    } rows[] = {
        {"",                   slash,                                                false},
        {"output_jsonl=0\r\n", slash,                                                false},
        {"output_jsonl=1\r\n",
         {"reverse", "--format=delimited", "--no-cache", "-o", "out.txt", "in.txt"},
         false                                                                            },
        {"output_jsonl=1\r\n", slash,                                                true },
        {"output_jsonl=1\r\n", {"reverse", "--no-cache", "-o", "out.txt", "in.txt"}, true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.setting + ::testing::PrintToString(row.args));
        fs::remove(dir.path() / "~cache2.ini");
        settings(row.setting);
        run(row.args);
        const std::string out = dir.read("out.txt");
        if (!row.json) {
            EXPECT_EQ(splitLines(out, "\r\n", 1), expected);
            continue;
        }
        const std::vector<std::string> lines = splitLines(out, "\n", 0);
        ASSERT_EQ(lines.size(), expected.size() - 1) << out;
        for (const std::string& line : lines) {
            EXPECT_EQ(line.rfind("{\"HexAddress\":", 0), 0u) << line;
            EXPECT_EQ(line.back(), '}') << line;
        }
    }
    // An unattended run never saves the settings: the file keeps its bytes.
    EXPECT_EQ(dir.read("tandril.ini"), "[general]\r\nname_servers=" + dns.address()
                                           + "\r\nlookup_timeout_ms=200\r\nlookup_tries=1\r\n"
                                             "output_jsonl=1\r\n");
}

} // namespace
} // namespace tandril::test
