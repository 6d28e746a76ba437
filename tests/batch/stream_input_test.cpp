// Inputs that are not regular files: a FIFO without a writer waits for one until Cancel, and
// an input of unknown size shows the bytes it has scanned.
#include "nameservice/scripted_name_service.h"
#include "tests/batch/batch_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tandril::test {
namespace {

// Keeps the numbers of those texts that end in " bytes Scanned", in their order. The 14 is the
// length of that ending, so a text with more behind it is passed over.
std::vector<unsigned long long> bytesShown(const std::vector<std::string>& texts)
{
    std::vector<unsigned long long> out;
    for (const auto& t : texts) {
        const auto at = t.find(" bytes Scanned");
        if (at != std::string::npos && at + 14 == t.size()) {
            out.push_back(std::stoull(t.substr(0, at)));
        }
    }
    return out;
}

TEST(StreamInput, AFifoWithoutAWriterWaitsUntilCancel)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    ASSERT_EQ(::mkfifo(h.dir().file("in.fifo").c_str(), 0600), 0);
    h.start(BatchRun::Reverse, h.dir().file("in.fifo"), h.dir().file("out.csv"));
    // Cancelling is only meaningful once the run has reached the scan, so the test waits for that
    // state first.
    ASSERT_TRUE(
        h.system().waitUntil([&] { return h.state() == "SCANNING"; }, std::chrono::seconds(10)));
    EXPECT_FALSE(h.waitDone(std::chrono::milliseconds(300))) << "waits for a writer";
    h.run().cancelRequested = 1;
    ASSERT_TRUE(h.waitDone(std::chrono::seconds(10)));
    EXPECT_EQ(h.state(), "DONE - Checked:");
    // Nothing was ever written to the FIFO, so the output holds a single line.
    EXPECT_EQ(crlfLines(h.dir().read("out.csv")).size(), 1u);
}

TEST(StreamInput, AnInputOfUnknownSizeShowsTheBytesScanned)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    // /dev/zero has no end, so only the cancel can finish this run.
    h.start(BatchRun::Reverse, "/dev/zero", h.dir().file("out.csv"));
    ASSERT_TRUE(
        h.system().waitUntil([&] { return bytesShown(h.window().progressTexts()).size() >= 3; },
                             std::chrono::seconds(10)));
    h.run().cancelRequested = 1;
    ASSERT_TRUE(h.waitDone(std::chrono::seconds(10)));
    const std::vector<unsigned long long> shown = bytesShown(h.window().progressTexts());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    // Sorted order alone would accept the same number repeated; the last must also be greater than
    // the first.
    EXPECT_LT(shown.front(), shown.back());
    for (const std::string& text : h.window().progressTexts()) {
        // A percentage would need a known size.
        EXPECT_NE(text, "100 % Scanned");
    }
}

} // namespace
} // namespace tandril::test
