// The percentages a batch shows on its way: "Scanned" over an input of many read blocks and
// "Complete" over the lookup pass, each value strictly between 0 and 100 on the way, rising,
// and exactly k * 100 / total for a count k the run has reached.
#include "nameservice/scripted_name_service.h"
#include "tests/batch/batch_harness.h"

#include <gtest/gtest.h>
#include <set>

namespace tandril::test {
namespace {

// The values shown under a label, in order.
std::vector<long long> shownUnder(const std::vector<std::string>& texts, const std::string& label)
{
    std::vector<long long> out;
    for (const auto& t : texts) {
        const auto at = t.find(" % ");
        if (at != std::string::npos && t.substr(at + 3) == label) {
            out.push_back(std::stoll(t.substr(0, at)));
        }
    }
    return out;
}

// 0 first, 100 last, everything between strictly inside and strictly rising, each one of
// the fractions allowed, and enough of them to show the way.
void expectWayFromZeroToHundred(const std::vector<long long>& shown,
                                const std::set<long long>& allowed,
                                std::size_t atLeast)
{
    ASSERT_GE(shown.size(), atLeast + 2) << ::testing::PrintToString(shown);
    EXPECT_EQ(shown.front(), 0);
    EXPECT_EQ(shown.back(), 100);
    for (std::size_t i = 1; i + 1 < shown.size(); ++i) {
        SCOPED_TRACE("value " + std::to_string(i) + ": " + std::to_string(shown[i]));
        EXPECT_GT(shown[i], 0);
        EXPECT_LT(shown[i], 100);
        EXPECT_GT(shown[i], shown[i - 1]);
        EXPECT_TRUE(allowed.count(shown[i])) << "not k * 100 / total for any k reached";
    }
}

// Every line 20 characters, the address at its end: the scan ends an item at every 20th
// character, where the percentage is shown (a multiple of 5), over more than 64 KiB.
TEST(BatchProgress, TheScanShowsEachFractionOfTheInputRead)
{
    ScriptedNameService ns;
    BatchHarness h(&ns);
    h.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    constexpr int kLines = 7777; // 155,540 bytes: three read blocks
    std::string text;
    for (int i = 0; i < kLines; ++i) {
        const std::string address = "10.1." + std::to_string(i % 100) + "." + std::to_string(i % 7);
        text += std::string(19 - address.size(), 'x') + address + "\n";
    }
    ASSERT_EQ(text.size(), 20u * kLines);
    h.dir().write("in.log", text);
    h.start(BatchRun::Reverse, h.dir().file("in.log"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.waitDone());
    std::set<long long> allowed;
    for (long long k = 1; k <= kLines; ++k) {
        allowed.insert(20 * k * 100 / static_cast<long long>(text.size()));
    }
    expectWayFromZeroToHundred(shownUnder(h.window().progressTexts(), "Scanned"), allowed, 90);
}

// 300 distinct addresses answered a little later each: the lookup pass shows completed
// items out of the distinct ones (while draining, out of one more), from 0 to 100.
TEST(BatchProgress, TheLookupPassShowsEachFractionOfTheItemsCompleted)
{
    ScriptedNameService ns;
    constexpr long long kItems = 300;
    std::string text;
    for (int i = 0; i < kItems; ++i) {
        const std::string address =
            "10.2." + std::to_string(i / 100) + "." + std::to_string(i % 100);
        ns.addReverse(address, "h" + std::to_string(i) + ".test", 1 + i % 3);
        text += "GET " + address + " 200\n";
    }
    BatchHarness h(&ns);
    h.options(RunKind::RunReverseBatch).verifyResultValidity = 0;
    h.dir().write("in.log", text);
    h.start(BatchRun::Reverse, h.dir().file("in.log"), h.dir().file("out.csv"));
    ASSERT_TRUE(h.waitDone());
    EXPECT_EQ(crlfLines(h.dir().read("out.csv")).size(), static_cast<std::size_t>(kItems) + 1);
    std::set<long long> allowed;
    for (long long k = 1; k <= kItems; ++k) {
        allowed.insert(k * 100 / kItems);
        allowed.insert(k * 100 / (kItems + 1));
    }
    // How many values are shown depends on how the completions arrive; a few between 0 and
    // 100 are always there, which a percentage computed as part / whole * 100 never shows.
    const std::vector<long long> shown = shownUnder(h.window().progressTexts(), "Complete");
    expectWayFromZeroToHundred(shown, allowed, 3);
}

} // namespace
} // namespace tandril::test
