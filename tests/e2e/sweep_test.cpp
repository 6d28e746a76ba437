// Sweeps in parts on the built program against dnsmasq on loopback: the four parts of a
// reverse batch, a forward batch and a probe hold together the lines of one run; a run killed
// part-way and resumed ends with the lines of one run; a line cut short is dropped; a file that
// is not the run's output is refused with its reason and left as it is.
#include "tests/e2e/console_run.h"
#include "tests/support/child_program.h"
#include "tests/support/dnsmasq_server.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace tandril::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader =
    "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,Count";

// 10.9.0.1 to 10.9.0.150 have names h1.test to h150.test; the rest of 10.9.0.0/24 has none.
std::string hostsText()
{
    std::string text;
    for (int i = 1; i <= 150; ++i) {
        text += "10.9.0." + std::to_string(i) + " h" + std::to_string(i) + ".test\n";
    }
    return text;
}

// Every address of 10.9.0.0/24 twice, once spelt with a zero group, and some 10.9.1.x: the
// count field is 2 and the key is the normalised text.
std::string reverseInput()
{
    std::string text;
    for (int i = 0; i < 256; ++i) {
        text += "GET 10.9.0." + std::to_string(i) + " x\n";
    }
    for (int i = 255; i >= 0; --i) {
        text += "10.9.000." + std::to_string(i) + ", 10.9.1." + std::to_string(i % 40) + "\n";
    }
    return text;
}

// Names that exist, in two spellings (counted together, one shard), and names that do not.
std::string forwardInput()
{
    std::string text;
    for (int i = 1; i <= 150; ++i) {
        text += "h" + std::to_string(i) + ".test ";
        text += "H" + std::to_string(i) + ".Test\n";
    }
    for (int i = 1; i <= 40; ++i) {
        text += "nx" + std::to_string(i) + ".test\n";
    }
    return text;
}

// The lines after the header, sorted: a run's lines as a multiset.
std::vector<std::string> bodyOf(const std::string& text)
{
    std::vector<std::string> lines = splitLines(text, "\r\n", 1);
    if (!lines.empty()) {
        lines.erase(lines.begin());
    }
    return lines;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

class SweepTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TANDRIL_SKIP_WITHOUT_TANDRIL();
        TANDRIL_SKIP_WITHOUT_DNSMASQ();
        ASSERT_TRUE(dns.start());
        dir.write("rev.txt", reverseInput());
        dir.write("fwd.txt", forwardInput());
        // No settings of the machine reach the runs; the cache is off so that every part
        // asks the server.
        dir.write("tandril.ini", "[general]\r\nlookup_timeout_ms=1000\r\nlookup_tries=2\r\n");
    }

    std::vector<std::string> command(const std::string& mode,
                                     const std::string& output,
                                     std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {
            mode, "--servers=" + dns.address(), "--no-cache", "-q", "-o", output};
        args.insert(args.end(), extra.begin(), extra.end());
        if (mode == "reverse") {
            args.emplace_back("rev.txt");
        } else if (mode == "forward") {
            args.emplace_back("fwd.txt");
        } else {
            args.emplace_back("10.9.0.0/24");
        }
        return args;
    }

    // One run without parts: its output file's bytes.
    std::string wholeRun(const std::string& mode, std::vector<std::string> extra = {})
    {
        const ConsoleRun run = runTandril(dir.path(), command(mode, "whole.txt", extra));
        EXPECT_EQ(run.status, 0) << run.err;
        return dir.read("whole.txt");
    }

    DnsmasqServer dns{hostsText()};
    TempDir dir;
};

TEST_F(SweepTest, FourPartsHoldTheLinesOfOneRunEachOnce)
{
    struct Row
    {
        const char* mode;
        std::size_t lines; // of the whole run
    };
    for (const Row row : {
             Row{"reverse", 296},
             Row{"forward", 190},
             Row{"probe",   256},
    }) {
        SCOPED_TRACE(row.mode);
        const std::string whole = wholeRun(row.mode);
        const std::vector<std::string> expected = bodyOf(whole);
        ASSERT_EQ(expected.size(), row.lines) << whole;
        std::vector<std::string> merged;
        for (int k = 0; k < 4; ++k) {
            const std::string name = "part." + std::to_string(k);
            const ConsoleRun run = runTandril(
                dir.path(), command(row.mode, name, {"--shard=" + std::to_string(k) + "/4"}));
            EXPECT_EQ(run.status, 0) << run.err;
            const std::string text = dir.read(name);
            EXPECT_EQ(firstLine(text), kHeader);
            const std::vector<std::string> part = bodyOf(text);
            // Each part has its share: about a quarter, never all or none.
            EXPECT_GT(part.size(), row.lines / 8);
            EXPECT_LT(part.size(), row.lines / 2);
            merged.insert(merged.end(), part.begin(), part.end());
        }
        std::sort(merged.begin(), merged.end());
        EXPECT_EQ(merged, expected);
    }
    // The counts are the whole input's in every part: the reverse lines' last field.
    for (const std::string& line : bodyOf(wholeRun("reverse"))) {
        const std::size_t at = line.find(",10.9.1.");
        const std::string count = line.substr(line.rfind(',') + 1);
        if (at == std::string::npos) {
            EXPECT_EQ(count, "2") << line;
        } else {
            const int last = std::stoi(line.substr(at + 8));
            EXPECT_EQ(count, last < 16 ? "7" : "6") << line;
        }
    }
}

long long fileSize(const fs::path& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Killed without warning part-way through, then resumed: the file ends with the lines of one
// run, the same lines as a multiset (the order is the lookups' completion order, so it differs).
// The resumed run looks up only the items the file did not list. A shard goes on alike, as a
// job array's task that is run again does.
TEST_F(SweepTest, ARunKilledPartWayAndResumedEndsWithTheLinesOfOneRun)
{
    struct Row
    {
        const char* mode;
        std::vector<std::string> extra;
    };
    for (const Row& row : {
             Row{"reverse", {}             },
             Row{"forward", {}             },
             Row{"probe",   {}             },
             Row{"reverse", {"--shard=1/2"}},
    }) {
        const std::string mode = row.mode;
        SCOPED_TRACE(mode + (row.extra.empty() ? "" : " " + row.extra[0]));
        const std::vector<std::string> expected = bodyOf(wholeRun(mode, row.extra));
        const fs::path out = dir.path() / "killed.txt";
        fs::remove(out);
        // Slowed down to 150 queries a second so that the kill lands in the middle.
        std::vector<std::string> slowed = row.extra;
        slowed.emplace_back("--qps=150");
        ChildProgram killed(dir.path(), command(mode, "killed.txt", slowed));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fileSize(out) < 2000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        killed.signal(SIGKILL);
        ASSERT_EQ(killed.wait(std::chrono::seconds(30)), 128 + SIGKILL)
            << "the run ended before the kill";
        const std::size_t before = bodyOf(dir.read("killed.txt")).size();
        ASSERT_GT(before, 0U);
        ASSERT_LT(before, expected.size());

        std::vector<std::string> again = row.extra;
        again.emplace_back("--resume");
        std::vector<std::string> args = command(mode, "killed.txt", again);
        args.erase(std::find(args.begin(), args.end(), "-q")); // the summary counts the items
        const ConsoleRun resumed = runTandril(dir.path(), args);
        EXPECT_EQ(resumed.status, 0) << resumed.err;
        const std::string text = dir.read("killed.txt");
        EXPECT_EQ(text.find(kHeader, 1), std::string::npos) << "a second header";
        EXPECT_EQ(firstLine(text), kHeader);
        EXPECT_EQ(bodyOf(text), expected);
        const std::string summary = lastLines(resumed.err, 1).at(0);
        EXPECT_EQ(
            summary.rfind("tandril: " + std::to_string(expected.size() - before) + " items:", 0),
            0U)
            << summary;
    }
}

TEST_F(SweepTest, ALineCutShortIsDroppedAndAHeaderAloneResumesFromTheStart)
{
    const std::string whole = wholeRun("reverse");
    const std::vector<std::string> expected = bodyOf(whole);
    const std::size_t third = whole.find("\r\n", whole.size() / 3) + 2;
    const std::string cut = whole.substr(0, third) + whole.substr(third, 20);
    struct Row
    {
        const char* what;
        std::string bytes;
        bool exists;
    };
    for (const Row& row : {
             Row{"a line cut short", cut,                           true },
             Row{"the header alone", std::string(kHeader) + "\r\n", true },
             Row{"an empty file",    "",                            true },
             Row{"no file",          "",                            false},
    }) {
        SCOPED_TRACE(row.what);
        fs::remove(dir.path() / "goon.txt");
        if (row.exists) {
            dir.write("goon.txt", row.bytes);
        }
        const ConsoleRun run = runTandril(dir.path(), command("reverse", "goon.txt", {"--resume"}));
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string text = dir.read("goon.txt");
        EXPECT_EQ(firstLine(text), kHeader);
        EXPECT_EQ(bodyOf(text), expected);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        // The whole lines before the cut are kept as they were.
        if (row.bytes == cut) {
            EXPECT_EQ(text.substr(0, third), whole.substr(0, third));
        }
    }
}

// JSON lines have no header: a file of them goes on by each line's item member, a line cut
// short is dropped, and a line that is not one of this run's objects is refused.
TEST_F(SweepTest, JsonLinesGoOnByTheirItemMember)
{
    for (const std::string mode : {"reverse", "forward"}) {
        SCOPED_TRACE(mode);
        const std::string whole = wholeRun(mode, {"--format=jsonl"});
        const std::vector<std::string> expected = splitLines(whole, "\n");
        ASSERT_GT(expected.size(), 10U);
        const std::size_t third = whole.find('\n', whole.size() / 3) + 1;
        dir.write("goon.jsonl", whole.substr(0, third) + whole.substr(third, 25));
        const ConsoleRun run =
            runTandril(dir.path(), command(mode, "goon.jsonl", {"--format=jsonl", "--resume"}));
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string text = dir.read("goon.jsonl");
        EXPECT_EQ(text.substr(0, third), whole.substr(0, third));
        EXPECT_EQ(splitLines(text, "\n"), expected);
    }

    const std::string foreign = "HexAddress,DecimalAddress\n0a090001,10.9.0.1\n";
    dir.write("foreign.jsonl", foreign);
    const ConsoleRun refused =
        runTandril(dir.path(), command("reverse", "foreign.jsonl", {"--format=jsonl", "--resume"}));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("its line 1 is not a JSON object with a DecimalAddress text"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(dir.read("foreign.jsonl"), foreign);
}

TEST_F(SweepTest, AFileThatIsNotThisRunsOutputIsRefusedAndLeftAsItIs)
{
    const std::string begun =
        std::string(kHeader) + "\r\n0a090001,10.9.0.1,h1.test,test.h1,h1.test,OK,2\r\n";
    const std::string refusal = "tandril: --resume: out.txt: ";
    struct Row
    {
        const char* what;
        std::vector<std::string> extra;
        std::string err;
    };
    const Row rows[] = {
        {"other fields",
         {"--fields=DecimalAddress,Hostname"},
         refusal + "its header line '" + kHeader
             + "' is not this run's 'DecimalAddress,Hostname,'; resume with the options that "
               "began the file\n"                                                         },
        {"other delimiter",
         {"--delimiter=space"},
         refusal + "its header line '" + kHeader
             + "' is not this run's 'HexAddress DecimalAddress Hostname RevOrderHostname "
               "RevHostName Status Count'; resume with the options that began the file\n" },
        {"other line ends",
         {"--lf"},
         refusal + "its lines end in CR LF and this run's in LF (--lf or line_end_lf=1)\n"},
        {"no item field",
         {"--fields=Hostname,Status"},
         refusal
             + "this run's lines hold no DecimalAddress field, so the items done cannot be "
               "told; add it to --fields\n"                                               },
        {"no header",
         {"--no-header"},
         "tandril: --resume: the header line tells whether a file is this run's; --no-header "
         "leaves it out\nTry 'tandril --help' for more information.\n"                    },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        dir.write("out.txt", begun);
        std::vector<std::string> extra = row.extra;
        extra.emplace_back("--resume");
        const ConsoleRun run = runTandril(dir.path(), command("reverse", "out.txt", extra));
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(dir.read("out.txt"), begun);
    }
    const ConsoleRun toStdout = runTandril(dir.path(), {"reverse", "-q", "--resume", "rev.txt"});
    EXPECT_EQ(toStdout.status, 2);
    EXPECT_EQ(toStdout.err, "tandril: --resume: standard output cannot be resumed; name the output "
                            "file with -o FILE\nTry 'tandril --help' for more information.\n");
    EXPECT_TRUE(toStdout.out.empty());
    const ConsoleRun forward = runTandril(
        dir.path(), command("forward", "out.txt", {"--fields=DecimalAddress", "--resume"}));
    EXPECT_EQ(forward.status, 2);
    EXPECT_EQ(forward.err,
              "tandril: --resume: out.txt: this run's lines hold no Hostname field, so "
              "the items done cannot be told; add it to --fields\n");
}

TEST_F(SweepTest, AShardValueIsRefusedWithItsReason)
{
    struct Row
    {
        const char* value;
        const char* reason;
    };
    const Row rows[] = {
        {"",                       "no value; give K/N, this run's part K (0 to N-1) of N parts"      },
        {"4",                      "not K/N: two whole numbers with a slash between them, such as 0/4"},
        {"-1/4",                   "not K/N: two whole numbers with a slash between them, such as 0/4"},
        {"0/0",                    "N is 0; a sweep has at least one part"                            },
        {"4/4",                    "K must be below N: the parts are numbered from 0 to N-1"          },
        {"0/18446744073709551616", "a number above 18446744073709551615"                              },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const ConsoleRun run =
            runTandril(dir.path(), {"probe", "-o", "p.txt", std::string("--shard=") + row.value,
                                    "10.9.0.0/30"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, std::string("tandril: --shard=") + row.value + ": " + row.reason
                               + "\nTry 'tandril --help' for more information.\n");
        EXPECT_FALSE(fs::exists(dir.path() / "p.txt"));
    }
}

} // namespace
} // namespace tandril::test
