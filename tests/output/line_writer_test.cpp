#include "engine/task_table.h"
#include "output/line_writer.h"
#include "output/output_options.h"
#include "shell/status_display.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tandril {
namespace {

using test::RecordingHost;
using test::TempDir;

// A claimed slot with the texts of a confirmed reverse result, writing to one file.
class LineWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetOutputOptions();
        clearAllTasks();
        completedCount = 0;
        ASSERT_TRUE(file.open(dir.file("out.txt").c_str()));
        slot = claimTask();
        ASSERT_EQ(slot, 0);
        fill(slot, "0a000001", "10.0.0.1", "alpha.beta.gamma", "alpha.beta.gamma", "OK", "2");
    }
    void TearDown() override
    {
        clearAllTasks();
        resetOutputOptions();
    }

    void fill(int s,
              const char* hex,
              const char* address,
              const char* host,
              const char* reverse,
              const char* status,
              const char* count)
    {
        LookupTask& t = task(s);
        t.optionSet = RunReverseBatch;
        t.window = &host_;
        t.outputFile = &file;
        std::strcpy(t.hexText, hex);
        std::strcpy(t.addressText, address);
        std::strcpy(t.hostName, host);
        std::strcpy(t.reverseName, reverse);
        std::strcpy(t.statusText, status);
        std::strcpy(t.countText, count);
    }

    std::string written()
    {
        EXPECT_TRUE(file.close());
        return dir.read("out.txt");
    }

    OutputOptions& options() { return outputOptionSets[RunReverseBatch]; }

    TempDir dir;
    OutputFile file;
    RecordingHost host_;
    int slot = -1;
};

TEST_F(LineWriterTest, DefaultLineMatchesTheWorkedExample)
{
    writeHeaderLine(&file, options());
    writeResultLine(slot);
    EXPECT_EQ(written(), "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,"
                         "Count\r\n"
                         "0a000001,10.0.0.1,alpha.beta.gamma,gamma.beta.alpha,alpha.beta.gamma,OK,"
                         "2\r\n");
}

TEST_F(LineWriterTest, LayoutsFollowTheFieldPositions)
{
    struct Row
    {
        const char* text;
        std::int32_t fields[7];
        std::int32_t delimiter;
        const char* header;
        const char* line;
    };
    const Row rows[] = {
        {"all None",            {0, 0, 0, 0, 0, 0, 0},   Comma, "",                        ""         },
        {"positions 1-3 only",  {7, 6, 3, 0, 0, 0, 0},   Comma, "Count,Status,Hostname,",  "2,OK,n.x,"},
        {"position 7 only",     {0, 0, 0, 0, 0, 0, 7},   Comma, "Count",                   "2"        },
        {"None between two",    {3, 0, 7, 0, 0, 0, 0},   Comma, "Hostname,Count,",         "n.x,2,"   },
        {"one kind twice",      {6, 6, 0, 0, 0, 0, 0},   Comma, "Status,Status,",          "OK,OK,"   },
        {"tab",                 {3, 1, 0, 0, 0, 0, 0},   Tab,   "Hostname\tHexAddress\t",  "n.x\th\t" },
        {"space",               {4, 7, 0, 0, 0, 0, 0},   Space, "RevOrderHostname Count ", "x.n 2 "   },
        {"kinds out of range",  {8, -1, 6, 99, 0, 0, 0}, Comma, "Status,",                 "OK,"      },
        {"delimiter 3: comma",  {6, 7, 0, 0, 0, 0, 0},   3,     "Status,Count,",           "OK,2,"    },
        {"delimiter -1: comma", {6, 2, 0, 0, 0, 0, 0},   -1,    "Status,DecimalAddress,",  "OK,d,"    },
    };
    fill(slot, "h", "d", "n.x", "r", "OK", "2");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        TempDir rowDir;
        OutputFile out;
        ASSERT_TRUE(out.open(rowDir.file("o").c_str()));
        std::memcpy(options().fields, row.fields, sizeof row.fields);
        options().whichDelimiter = row.delimiter;
        task(slot).outputFile = &out;
        writeHeaderLine(&out, options());
        writeResultLine(slot);
        ASSERT_TRUE(out.close());
        EXPECT_EQ(rowDir.read("o"), std::string(row.header) + "\r\n" + row.line + "\r\n");
        EXPECT_EQ(options().whichDelimiter, row.delimiter); // kept as stored
    }
}

TEST_F(LineWriterTest, FixedLengthPadsOnlyDottedAddresses)
{
    struct Row
    {
        const char* address;
        const char* field;
    };
    const Row rows[] = {
        {"10.0.0.1",        "10.0.0.1       "},
        {"192.168.100.200", "192.168.100.200"},
        {"",                ""               },
        {"NotAnAddr",       "NotAnAddr"      },
    };
    options().fixedLengthOutput = 1;
    const std::int32_t fields[7] = {DecimalAddress, Status, 0, 0, 0, 0, 0};
    std::memcpy(options().fields, fields, sizeof fields);
    std::string expected;
    for (const Row& row : rows) {
        std::strcpy(task(slot).addressText, row.address);
        writeResultLine(slot);
        expected += std::string(row.field) + ",OK,\r\n";
    }
    EXPECT_EQ(written(), expected);
}

TEST_F(LineWriterTest, DropRuleIsAnExactCaseSensitiveOk)
{
    struct Row
    {
        int verify;
        int include;
        const char* status;
        bool written;
    };
    const Row rows[] = {
        {1, 0, "OK",        true },
        {1, 0, "ok",        false},
        {1, 0, "Ok",        false},
        {1, 0, "OK ",       false},
        {1, 0, "",          false},
        {1, 0, "FailedFwd", false},
        {1, 1, "FailedFwd", true },
        {0, 0, "FailedFwd", true },
        {0, 0, "",          true },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.status) + " verify " + std::to_string(row.verify) + " include "
                     + std::to_string(row.include));
        TempDir rowDir;
        OutputFile out;
        ASSERT_TRUE(out.open(rowDir.file("o").c_str()));
        options().verifyResultValidity = row.verify;
        options().includeInvalidResults = row.include;
        std::strcpy(task(slot).statusText, row.status);
        task(slot).outputFile = &out;
        host_.clearRecords();
        writeResultLine(slot);
        ASSERT_TRUE(out.close());
        EXPECT_EQ(!rowDir.read("o").empty(), row.written);
        // A dropped line leaves the result fields alone.
        EXPECT_EQ(host_.hasText(kIdLastAddress), row.written);
        EXPECT_EQ(host_.hasText(kIdLastHostName), row.written);
        EXPECT_EQ(host_.hasText(kIdCompletedCount), row.written);
    }
}

TEST_F(LineWriterTest, WithoutAFileNoLineButTheControlsAreRefreshed)
{
    task(slot).outputFile = nullptr;
    completedCount = 41;
    writeResultLine(slot);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(host_.text(kIdLastAddress), "10.0.0.1");
    EXPECT_EQ(host_.text(kIdLastHostName), "alpha.beta.gamma");
    EXPECT_EQ(host_.text(kIdCompletedCount), "41");
}

TEST_F(LineWriterTest, StatusWordInHostNameIsReversedAsAWord)
{
    std::strcpy(task(slot).hostName, "NotFound");
    const std::int32_t fields[7] = {Hostname, RevOrderHostname, 0, 0, 0, 0, 0};
    std::memcpy(options().fields, fields, sizeof fields);
    writeResultLine(slot);
    EXPECT_EQ(written(), "NotFound,NotFound,\r\n");
}

TEST_F(LineWriterTest, LongestFieldsFitTheLine)
{
    LookupTask& t = task(slot);
    std::memset(t.hostName, 'h', kNameCapacity - 1);
    std::memset(t.reverseName, 'r', kNameCapacity - 1);
    std::memset(t.hexText, 'x', kHexTextCapacity - 1);
    const std::int32_t fields[7] = {Hostname, Hostname,   RevHostName, RevOrderHostname,
                                    Hostname, HexAddress, RevHostName};
    std::memcpy(options().fields, fields, sizeof fields);
    writeResultLine(slot);
    const std::string h(599, 'h'), r(599, 'r'), x(299, 'x');
    EXPECT_EQ(written(), h + "," + h + "," + r + "," + h + "," + h + "," + x + "," + r + "\r\n");
}

TEST_F(LineWriterTest, TwoThreadsWriteWholeLines)
{
    const int second = claimTask();
    ASSERT_EQ(second, 1);
    fill(second, "c0a80108", "192.168.1.8", "b.example", "b.example", "OK", "7");
    const std::string lineA =
        "0a000001,10.0.0.1,alpha.beta.gamma,gamma.beta.alpha,alpha.beta.gamma,OK,2";
    const std::string lineB = "c0a80108,192.168.1.8,b.example,example.b,b.example,OK,7";
    constexpr int kLines = 2000;
    auto writer = [](int s) {
        for (int i = 0; i < kLines; ++i) {
            writeResultLine(s);
        }
    };
    std::thread a(writer, slot);
    std::thread b(writer, second);
    a.join();
    b.join();

    std::istringstream in(written());
    std::string line;
    int countA = 0, countB = 0;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r');
        line.pop_back();
        if (line == lineA) {
            ++countA;
        } else {
            ASSERT_EQ(line, lineB);
            ++countB;
        }
    }
    EXPECT_EQ(countA, kLines);
    EXPECT_EQ(countB, kLines);
}

TEST(OutputFile, RemembersAFailedWrite)
{
    OutputFile out;
    ASSERT_TRUE(out.open("/dev/full"));
    const std::string text(10000, 'a'); // more than stdio buffers, so the write itself fails
    out.writeLine(text.data(), text.size());
    out.writeLine("b", 1);
    EXPECT_FALSE(out.close());
    EXPECT_TRUE(out.failed());
}

TEST(OutputFile, FailedFlushAtCloseIsReported)
{
    OutputFile out;
    ASSERT_TRUE(out.open("/dev/full"));
    out.writeLine("short", 5); // stays in the stream buffer until the flush
    EXPECT_FALSE(out.close());
}

TEST(OutputFile, WithoutAnOpenFileNothingHappens)
{
    OutputFile out;
    EXPECT_FALSE(out.isOpen());
    out.writeLine("x", 1);
    writeHeaderLine(nullptr, OutputOptions{});
    EXPECT_TRUE(out.close());
}

TEST(ReverseLabelOrder, ReversesLabelsKeepingDots)
{
    struct Row
    {
        const char* source;
        const char* reversed;
    };
    const Row rows[] = {
        {"alpha.beta.gamma", "gamma.beta.alpha"},
        {"localhost",        "localhost"       },
        {"",                 ""                },
        {"alpha.beta.",      ".beta.alpha"     },
        {".alpha",           "alpha."          },
        {"a..b",             "b..a"            },
        {".",                "."               },
        {"NotFound",         "NotFound"        },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source);
        char out[kNameCapacity];
        std::memset(out, 'z', sizeof out);
        reverseLabelOrder(row.source, out, sizeof out);
        EXPECT_STREQ(out, row.reversed);
    }
}

TEST(ReverseLabelOrder, LongestNameReversedInFullAndNeverPastCapacity)
{
    const std::string a(100, 'a'), b(200, 'b'), c(297, 'c');
    const std::string name = a + "." + b + "." + c;
    ASSERT_EQ(name.size(), 599u);
    const std::string expected = c + "." + b + "." + a;

    char out[kNameCapacity + 8];
    std::memset(out, 'z', sizeof out);
    reverseLabelOrder(name.c_str(), out, kNameCapacity);
    EXPECT_EQ(std::string(out), expected);
    for (std::size_t i = kNameCapacity; i < sizeof out; ++i) {
        EXPECT_EQ(out[i], 'z') << "written past capacity at " << i;
    }

    // A small destination is cut, terminated, and never overrun.
    char small[8];
    std::memset(small, 'z', sizeof small);
    reverseLabelOrder("alpha.beta.gamma", small, 6);
    EXPECT_STREQ(small, "gamma");
    EXPECT_EQ(small[6], 'z');
    EXPECT_EQ(small[7], 'z');
}

} // namespace
} // namespace tandril
