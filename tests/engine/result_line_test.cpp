// A finished slot's result line: the drop rule, fixed length, the line in its option set
// and the status controls it refreshes.
#include "engine/result_line.h"
#include "engine/task_table.h"
#include "output/line_writer.h"
#include "output/output_options.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"
#include "window/status_display.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace tandril {
namespace {

using test::RecordingHost;
using test::TempDir;

// A claimed slot with the texts of a confirmed reverse result, writing to one file.
class ResultLineTest : public ::testing::Test
{
protected:
    // The output file is opened before the slot is claimed, and a failed ASSERT here keeps the
    // test body from running, so each test starts with an open file and slot 0 filled.
    void SetUp() override
    {
        ASSERT_TRUE(file.open(dir.file("out.txt").c_str()));
        slot = table.claimTask();
        ASSERT_EQ(slot, 0);
        fill(slot, "0a000001", "10.0.0.1", "alpha.beta.gamma", "alpha.beta.gamma", "OK", "2");
    }

    // Points the slot at the fixture's own options, host and file, so a test that changes
    // options() after SetUp changes what the next writeLine() does. The texts are copied with no
    // length check, so each must fit its buffer with its terminator.
    void fill(int s,
              const char* hex,
              const char* address,
              const char* host,
              const char* reverse,
              const char* status,
              const char* count)
    {
        LookupTask& t = table.task(s);
        t.options = &m_options;
        t.window = &host_;
        t.outputFile = &file;
        std::strcpy(t.hexText, hex);
        std::strcpy(t.addressText, address);
        std::strcpy(t.hostName, host);
        std::strcpy(t.reverseName, reverse);
        std::strcpy(t.statusText, status);
        std::strcpy(t.countText, count);
    }

    // Closes the file before reading it back, so it belongs after the last writeLine() of a test.
    std::string written()
    {
        EXPECT_TRUE(file.close());
        return dir.read("out.txt");
    }

    // The slot's line as the engine writes it, with the table's count.
    void writeLine() { writeResultLine(table.task(slot), table.completedCount.load()); }

    OutputOptions& options() { return m_options; }

    // Declared ahead of file, and so destroyed after it: the file object is gone before the
    // directory its path lies in.
    TempDir dir;
    TaskTable table;
    OutputFile file;
    RecordingHost host_;
    int slot = -1;

private:
    OutputOptions m_options;
};

// fill() never sets the reversed-order name, so gamma.beta.alpha has to be worked out from
// hostName while the line is written.
TEST_F(ResultLineTest, DefaultOptionsWriteEveryFieldInOrder)
{
    writeHeaderLine(&file, options());
    writeLine();
    EXPECT_EQ(written(), "HexAddress,DecimalAddress,Hostname,RevOrderHostname,RevHostName,Status,"
                         "Count\r\n"
                         "0a000001,10.0.0.1,alpha.beta.gamma,gamma.beta.alpha,alpha.beta.gamma,OK,"
                         "2\r\n");
}

TEST_F(ResultLineTest, FixedLengthPadsOnlyDottedAddresses)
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
    using enum FieldKind;
    // None entries add no text, but the comma after Status stays, which is why each expected line
    // ends in ",OK," before the line break.
    const FieldKind fields[7] = {DecimalAddress, Status, None, None, None, None, None};
    std::memcpy(options().fields, fields, sizeof fields);
    std::string expected;
    for (const Row& row : rows) {
        std::strcpy(table.task(slot).addressText, row.address);
        writeLine();
        expected += std::string(row.field) + ",OK,\r\n";
    }
    EXPECT_EQ(written(), expected);
}

TEST_F(ResultLineTest, DropRuleIsAnExactCaseSensitiveOk)
{
    struct Row
    {
        int verify;
        int include;
        const char* status;
        bool written;
    };
    // A line is dropped when verify is set, include is clear and the status differs from "OK" in
    // any way, even by one trailing space. Setting include or clearing verify lets every status
    // through.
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
        // Each row gets a new directory and file, so a non-empty file can only come from this
        // row's writeLine().
        TempDir rowDir;
        OutputFile out;
        ASSERT_TRUE(out.open(rowDir.file("o").c_str()));
        options().verifyResultValidity = row.verify;
        options().includeInvalidResults = row.include;
        std::strcpy(table.task(slot).statusText, row.status);
        // out lives for one pass of the loop, so the slot is pointed at the new file before each
        // write.
        table.task(slot).outputFile = &out;
        // Forgets the controls set by earlier rows; otherwise hasText() could answer for a line
        // that was written before.
        host_.clearRecords();
        writeLine();
        ASSERT_TRUE(out.close());
        EXPECT_EQ(!rowDir.read("o").empty(), row.written);
        // A dropped line leaves the result fields alone.
        EXPECT_EQ(host_.hasText(kIdLastAddress), row.written);
        EXPECT_EQ(host_.hasText(kIdLastHostName), row.written);
        EXPECT_EQ(host_.hasText(kIdCompletedCount), row.written);
    }
}

TEST_F(ResultLineTest, WithoutAFileNoLineButTheControlsAreRefreshed)
{
    table.task(slot).outputFile = nullptr;
    // Differs from the slot's own countText of "2", so the 41 expected below shows that the
    // control takes the count passed in.
    table.completedCount = 41;
    writeLine();
    EXPECT_EQ(written(), "");
    EXPECT_EQ(host_.text(kIdLastAddress), "10.0.0.1");
    EXPECT_EQ(host_.text(kIdLastHostName), "alpha.beta.gamma");
    EXPECT_EQ(host_.text(kIdCompletedCount), "41");
}

TEST_F(ResultLineTest, StatusWordInHostNameIsReversedAsAWord)
{
    // With no dot there is a single label, so reversing the order gives the same word back.
    std::strcpy(table.task(slot).hostName, "NotFound");
    using enum FieldKind;
    const FieldKind fields[7] = {Hostname, RevOrderHostname, None, None, None, None, None};
    std::memcpy(options().fields, fields, sizeof fields);
    writeLine();
    EXPECT_EQ(written(), "NotFound,NotFound,\r\n");
}

TEST_F(ResultLineTest, LongestFieldsFitTheLine)
{
    LookupTask& t = table.task(slot);
    // Fills all but the last byte, which is still zero from the claim and ends the string. The
    // same holds for the two buffers below.
    std::memset(t.hostName, 'h', kNameCapacity - 1);
    std::memset(t.reverseName, 'r', kNameCapacity - 1);
    std::memset(t.hexText, 'x', kHexTextCapacity - 1);
    using enum FieldKind;
    const FieldKind fields[7] = {Hostname, Hostname,   RevHostName, RevOrderHostname,
                                 Hostname, HexAddress, RevHostName};
    std::memcpy(options().fields, fields, sizeof fields);
    writeLine();
    // Six names of 599, one hex text of 299, six commas and the line break make 3901 characters,
    // all of which must come out uncut.
    const std::string h(599, 'h'), r(599, 'r'), x(299, 'x');
    EXPECT_EQ(written(), h + "," + h + "," + r + "," + h + "," + h + "," + x + "," + r + "\r\n");
}

} // namespace
} // namespace tandril
